import { useCallback, useEffect, useRef, useState } from "react";
import { toast } from "sonner";
import { fetchProject, fetchSettings, type SettingsView } from "@/lib/api";
import { apiErrorText } from "@/lib/errors";
import { useTask } from "@/lib/hooks/useTask";
import { isProjectBusy, type Project } from "@/screens/workspace/model";
import type { Action } from "@/screens/workspace/steps";

export const POLL_MS = 2000;

/**
 * The project at `id` as the engine has it, and the studio settings its steps read. The project is loaded
 * on arrival and by `reload`, and polled every POLL_MS while the engine works on it; a failed load shows
 * as `pageError`.
 */
export function useProject(id: string) {
  const [project, setProject] = useState<Project | null>(null);
  const [settings, setSettings] = useState<SettingsView | null>(null);
  const [pageError, setPageError] = useState("");

  // Reloads are numbered: a poll and an action's reload may overlap, and an answer older than the one
  // already shown would put an older project back (and, looking idle, stop the polling early).
  const reloads = useRef({ sent: 0, shown: 0 });

  const reload = useCallback(async () => {
    const counter = reloads.current;
    const number = ++counter.sent;
    const loaded = await fetchProject(id);
    if (counter !== reloads.current || number < counter.shown) return;
    counter.shown = number;
    setProject(loaded);
  }, [id]);

  useEffect(() => {
    reloads.current = { sent: 0, shown: 0 };
    setProject(null);
    setPageError("");
    let gone = false;
    reload().catch((failure) => {
      if (!gone) setPageError(apiErrorText(failure));
    });
    fetchSettings()
      .then((answer) => {
        if (!gone) setSettings(answer);
      })
      .catch((failure) => {
        if (!gone) toast.error(apiErrorText(failure));
      });
    return () => {
      gone = true;
    };
  }, [id, reload]);

  const poll = useCallback(() => reload().catch((failure) => setPageError(apiErrorText(failure))), [reload]);
  usePolling(isProjectBusy(project), POLL_MS, poll);

  return { project, settings, pageError, setPageError, reload };
}

/** Calls `tick` every `everyMs` while `active`. */
function usePolling(active: boolean, everyMs: number, tick: () => unknown) {
  useEffect(() => {
    if (!active) return;
    const timer = setInterval(tick, everyMs);
    return () => clearInterval(timer);
  }, [active, everyMs, tick]);
}

/**
 * The workspace's actions: each clears the page's error, runs, then reloads the project; `running` locks
 * the steps meanwhile.
 */
export function useProjectAction(reload: () => Promise<unknown>, setPageError: (text: string) => void) {
  const { running, run } = useTask();
  const action: Action = useCallback(
    (work, success) =>
      run(async () => {
        setPageError("");
        await work();
        await reload();
      }, success),
    [run, reload, setPageError],
  );
  return { action, running };
}
