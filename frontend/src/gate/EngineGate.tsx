import { useEffect, useState } from "react";
import { BrandMark } from "@/components/BrandMark";
import { desktopInvoke, engineOrigin, inDesktopHost, inDesktopShell, loadEngineToken, openPath } from "@/lib/api";
import { StudioRoutes } from "@/screens/StudioRoutes";

export const ENGINE_WAIT_MS = 40_000;
const PAUSE_MS = 400;
// A port that accepts and never answers must not hold one attempt for ever.
const ATTEMPT_MS = 3_000;

const pause = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

async function engineAnswers(address: string): Promise<boolean> {
  const abandon = new AbortController();
  const timer = setTimeout(() => abandon.abort(), ATTEMPT_MS);
  try {
    const response = await fetch(address, { cache: "no-store", signal: abandon.signal });
    return response.ok;
  } catch {
    return false;
  } finally {
    clearTimeout(timer);
  }
}

/** Probes GET /api/ until it answers 2xx or the limit has passed (tested between attempts only). */
export async function waitForEngine(limitMs = ENGINE_WAIT_MS, dropped: () => boolean = () => false): Promise<boolean> {
  const address = `${engineOrigin()}/api/`;
  const deadline = Date.now() + limitMs;
  while (Date.now() < deadline && !dropped()) {
    if (await engineAnswers(address)) return true;
    await pause(PAUSE_MS);
  }
  return false;
}

export function EngineGate() {
  const [ready, setReady] = useState(() => !inDesktopHost());
  const [failed, setFailed] = useState(false);
  const [attempt, setAttempt] = useState(0);

  useEffect(() => {
    if (ready) return;
    let dropped = false;
    setFailed(false);
    (async () => {
      // Media addresses need the engine token before the screens build them.
      await loadEngineToken();
      const answered = await waitForEngine(ENGINE_WAIT_MS, () => dropped);
      if (dropped) return;
      setReady(answered);
      setFailed(!answered);
    })();
    return () => {
      dropped = true;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [attempt]);

  if (ready) return <StudioRoutes />;
  return <EngineBootScreen failed={failed} retry={() => setAttempt((n) => n + 1)} />;
}

export function EngineBootScreen({ failed, retry }: { failed: boolean; retry: () => void }) {
  const [logPath, setLogPath] = useState("");

  useEffect(() => {
    if (!failed || !inDesktopShell()) return;
    let gone = false;
    desktopInvoke<string>("engine_log_path")
      .then((path) => {
        if (!gone && typeof path === "string") setLogPath(path);
      })
      .catch(() => {});
    return () => {
      gone = true;
    };
  }, [failed]);

  return (
    <div className="flex min-h-screen items-center justify-center p-6">
      <div className="flex animate-fade-up flex-col items-center gap-4 text-center">
        <div className="relative flex h-14 w-14 items-center justify-center">
          <div className="boot-orbit absolute inset-0" />
          <BrandMark decorative className="h-8 w-8" />
        </div>
        <div className="font-heading text-lg font-semibold">Veltrane</div>
        <p className="text-sm text-muted-foreground" role="status">
          {failed ? "The local engine did not start." : "Starting the engine…"}
        </p>
        {failed && (
          <>
            {logPath && (
              <p className="max-w-xl text-xs text-muted-foreground">
                Details were saved to <code className="font-mono" data-testid="engine-log-path">{logPath}</code>
              </p>
            )}
            <div className="flex gap-2">
              <button type="button" className="focusable rounded-md border px-3 py-2 text-sm" onClick={retry}>
                Retry connection
              </button>
              {logPath && (
                <button
                  type="button"
                  className="focusable rounded-md border px-3 py-2 text-sm"
                  onClick={() => void openPath(logPath)}
                >
                  Open log
                </button>
              )}
            </div>
          </>
        )}
      </div>
    </div>
  );
}
