import { useEffect, useRef, useState } from "react";
import { Button } from "@/components/ui/button";
import { getKokoroSetup, startKokoroSetup, type KokoroStatus } from "@/lib/api";
import { apiErrorText } from "@/lib/errors";

export const KOKORO_POLL_MS = 1500;
export const KOKORO_RETRY_MS = 5000;

const WORKING = new Set(["downloading", "checking", "installing"]);

const phaseText = (state: string | undefined) =>
  state === "checking" ? "Checking download" : state === "installing" ? "Installing and testing voices" : "Downloading voice files";

/** Installs the local Kokoro runtime with one click and follows the engine's installation until it is ready. */
export function KokoroSetup({ onReady }: { onReady: () => unknown }) {
  const [status, setStatus] = useState<KokoroStatus | null>(null);
  // A failed status request clears with the next answer; a refused start stays until the user tries again,
  // or the next poll (1.5 s later) would wipe the only sentence that says why nothing happens.
  const [pollError, setPollError] = useState("");
  const [startError, setStartError] = useState("");
  const [starting, setStarting] = useState(false);
  const latestOnReady = useRef(onReady);
  latestOnReady.current = onReady;

  useEffect(() => {
    let gone = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const poll = async () => {
      let wait = KOKORO_POLL_MS;
      try {
        const answer: KokoroStatus = await getKokoroSetup();
        if (gone) return;
        setStatus(answer);
        setPollError("");
        if (answer?.ready) {
          await latestOnReady.current();
          return;
        }
      } catch (failure) {
        if (gone) return;
        setPollError(apiErrorText(failure));
        wait = KOKORO_RETRY_MS;
      }
      if (!gone) timer = setTimeout(() => void poll(), wait);
    };
    void poll();
    return () => {
      gone = true;
      clearTimeout(timer);
    };
  }, []);

  const start = async () => {
    setStarting(true);
    setStartError("");
    try {
      setStatus(await startKokoroSetup());
    } catch (failure) {
      setStartError(apiErrorText(failure));
    } finally {
      setStarting(false);
    }
  };

  const ready = Boolean(status?.ready);
  const working = starting || WORKING.has(status?.state ?? "");
  const progress = status?.progress ?? 0;
  const megabytes = status?.download_bytes ? Math.ceil(status.download_bytes / 1048576) : 0;
  const alert = startError || pollError || status?.error || "";

  return (
    <div className="free-kokoro">
      <strong>{ready ? "Kokoro is ready" : "One-click Kokoro setup"}</strong>
      {ready ? (
        <p>Voices run on this computer with no Kokoro API charges. Load voices, choose one and preview it.</p>
      ) : (
        <p>
          {"Downloads the voice model and everything it needs"}
          {megabytes ? ` (about ${megabytes} MB)` : ""}
          {". Allow 2 GB of free disk space during setup. "}
          {"No Python, API key or graphics card is required. "}
          {"Keep Veltrane open until setup finishes."}
        </p>
      )}
      {!ready && (
        <Button className="free-primary" type="button" disabled={!status || working} onClick={() => void start()}>
          {working ? "Setting up Kokoro\u2026" : status?.state === "error" ? "Retry Kokoro setup" : "Set up Kokoro"}
        </Button>
      )}
      {working && (
        <div role="status">
          <span>{`${phaseText(status?.state)} \u00b7 ${progress}%`}</span>
          <progress aria-label="Kokoro setup progress" max={100} value={progress} />
        </div>
      )}
      {alert && (
        <p className="free-error" role="alert">
          {alert}
        </p>
      )}
    </div>
  );
}
