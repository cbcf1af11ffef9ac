import { useCallback, useEffect, useState } from "react";
import { useGuide } from "@/guide/GuideProvider";
import type { Project, StepKey } from "@/screens/workspace/model";
import type { LeaveGuard } from "@/screens/workspace/useLeaveGuard";

/** A chapter id, "project" for the whole series, or none. */
export type Selection = string | null;

// A chosen chapter that is gone (deleted, or a new one not loaded yet) gives way to the first one.
const keepSelection = (project: Project, chosen: Selection): Selection =>
  chosen === "project" || project.chapters.some((chapter) => chapter.id === chosen)
    ? chosen
    : (project.chapters[0]?.id ?? null);

/**
 * Which chapter (or the whole series) and which step the workspace shows. Moving away asks `guard` first;
 * a new project starts over at its first chapter's panels; the guided tour's step is followed unless that
 * would drop unsaved edits.
 */
export function useChapterSteps(id: string, project: Project | null, guard: LeaveGuard) {
  const { dirty, setDirty, isDirty, leave } = guard;
  const [chosen, setChosen] = useState<Selection>(null);
  const [step, setStepState] = useState<StepKey>("panels");
  const selection = project ? keepSelection(project, chosen) : null;

  useEffect(() => {
    setChosen(null);
    setStepState("panels");
  }, [id]);

  const setStep = useCallback(
    async (next: StepKey, force = false) => {
      if (!force && !(await leave())) return;
      setDirty(false);
      setStepState(next);
    },
    [leave, setDirty],
  );

  const choose = async (next: string) => {
    if (!(await leave())) return;
    setDirty(false);
    setChosen(next);
    setStepState(next === "project" ? "export" : "panels");
  };

  /** Shows a chapter's first step without asking (the caller has asked already). */
  const showChapter = (chapterId: string | undefined) => {
    if (chapterId) setChosen(chapterId);
    setStepState("panels");
  };

  const guide = useGuide();
  const tourStep = guide?.step ?? null;
  const chapterIds = project?.chapters.map((item) => item.id).join(",");
  useEffect(() => {
    if (!tourStep || isDirty()) return;
    setStepState(tourStep);
    setChosen((current) => (current === "project" ? (project?.chapters[0]?.id ?? null) : current));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [tourStep, dirty, chapterIds]);

  return { selection, step, setStep, choose, showChapter };
}
