import { BookOpen, Check, Film, Plus, Trash2 } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { useParams } from "react-router-dom";
import { toast } from "sonner";
import { PageHeader } from "@/components/PageHeader";
import { SponsorCard } from "@/components/SponsorCard";
import { Button } from "@/components/ui/button";
import { useGuide } from "@/guide/GuideProvider";
import { addChapter, deleteChapter, fetchProject, fetchSettings } from "@/lib/api";
import { askConfirm } from "@/lib/confirm";
import { apiErrorText } from "@/lib/errors";
import { cn } from "@/lib/utils";
import { IconButton } from "@/screens/IconButton";
import { PanelsStep } from "@/screens/panels/PanelsStep";
import { ScriptStep } from "@/screens/script/ScriptStep";
import { StoryStep } from "@/screens/story/StoryStep";
import { ExportStep } from "@/screens/export/ExportStep";
import { VoiceStep } from "@/screens/voice/VoiceStep";
import { isNarrated, isProjectBusy, type Project, type StepKey } from "@/screens/workspace/model";
import { ScriptDownloads } from "@/screens/workspace/ScriptDownloads";
import { stepDone, WORKSPACE_STEPS, type Action } from "@/screens/workspace/steps";

export const POLL_MS = 2000;

type Selection = string | null; // a chapter id, "project" for the whole series, or none

const keepSelection = (project: Project, current: Selection): Selection =>
  current === "project" || project.chapters.some((chapter) => chapter.id === current)
    ? current
    : (project.chapters[0]?.id ?? null);

export function ProjectWorkspace() {
  const { id = "" } = useParams();
  const guide = useGuide();
  const [project, setProject] = useState<Project | null>(null);
  const [selection, setSelection] = useState<Selection>(null);
  const [step, setStepState] = useState<StepKey>("panels");
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  const [settings, setSettings] = useState<any>(null);
  const [actionRunning, setActionRunning] = useState(false);
  const [pageError, setPageError] = useState("");
  const [dirty, setDirtyState] = useState(false);
  const dirtyRef = useRef(false);
  const setDirty = useCallback((value: boolean) => {
    dirtyRef.current = value;
    setDirtyState(value);
  }, []);

  // Reloads are numbered: a poll and an action's reload may overlap, and an answer older than the one
  // already shown would put an older project back (and, looking idle, stop the polling early).
  const reloads = useRef({ sent: 0, shown: 0 });

  const reload = useCallback(async () => {
    const counter = reloads.current;
    const number = ++counter.sent;
    const loaded: Project = await fetchProject(id);
    if (counter !== reloads.current || number < counter.shown) return;
    counter.shown = number;
    setProject(loaded);
    setSelection((current) => keepSelection(loaded, current));
  }, [id]);

  useEffect(() => {
    reloads.current = { sent: 0, shown: 0 };
    setProject(null);
    setSelection(null);
    setStepState("panels");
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

  const busy = isProjectBusy(project);
  useEffect(() => {
    if (!busy) return;
    const timer = setInterval(() => {
      reload().catch((failure) => setPageError(apiErrorText(failure)));
    }, POLL_MS);
    return () => clearInterval(timer);
  }, [busy, reload]);

  const action: Action = useCallback(
    async (work, success) => {
      setActionRunning(true);
      setPageError("");
      try {
        await work();
        await reload();
        if (success) toast.success(success);
        return true;
      } catch (failure) {
        toast.error(apiErrorText(failure));
        return false;
      } finally {
        setActionRunning(false);
      }
    },
    [reload],
  );

  const leaveGuard = useCallback(async () => {
    if (!dirtyRef.current) return true;
    const yes = await askConfirm("Discard unsaved narration edits?");
    if (yes) setDirty(false);
    return yes;
  }, [setDirty]);

  const registerGuard = guide?.registerGuard;
  useEffect(() => registerGuard?.(leaveGuard), [registerGuard, leaveGuard, dirty]);

  const setStep = useCallback(
    async (next: StepKey, force = false) => {
      if (!force && !(await leaveGuard())) return;
      setDirty(false);
      setStepState(next);
    },
    [leaveGuard, setDirty],
  );

  const choose = async (next: string) => {
    if (!(await leaveGuard())) return;
    setDirty(false);
    setSelection(next);
    setStepState(next === "project" ? "export" : "panels");
  };

  const add = (guarded: boolean) => async () => {
    if (guarded && !(await leaveGuard())) return;
    setDirty(false);
    await action(async () => {
      const answer: Project = await addChapter(id, {});
      const last = answer.chapters[answer.chapters.length - 1];
      if (last) setSelection(last.id);
      setStepState("panels");
    });
  };

  const chapter = project?.chapters.find((item) => item.id === selection) ?? null;
  const locked = actionRunning || busy;

  const removeChapter = async () => {
    if (!chapter || !(await askConfirm(`Delete chapter ${chapter.number} and its media?`))) return;
    await action(() => deleteChapter(id, chapter.id));
  };

  // The tour shows a chapter step: follow it, unless that would drop unsaved narration.
  const tourStep = guide?.step ?? null;
  const chapterIds = project?.chapters.map((item) => item.id).join(",");
  useEffect(() => {
    if (!tourStep || dirtyRef.current) return;
    setStepState(tourStep);
    setSelection((current) => (current === "project" ? (project?.chapters[0]?.id ?? null) : current));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [tourStep, dirty, chapterIds]);

  const header = <PageHeader title={project?.title || "Veltrane"} onNavigate={leaveGuard} />;

  if (!project) {
    return (
      <div className="free-app">
        {header}
        <main className="free-dashboard">
          {pageError ? (
            <p className="free-error" role="alert">
              {pageError}
            </p>
          ) : (
            <p role="status">Loading series...</p>
          )}
        </main>
      </div>
    );
  }

  const stepProps = { project, settings, locked, action, setStep };
  let stepScreen = null;
  if (selection === "project" || (chapter && step === "export")) {
    stepScreen = <ExportStep {...stepProps} chapter={selection === "project" ? null : chapter} />;
  } else if (chapter) {
    const props = { ...stepProps, chapter };
    if (step === "panels") stepScreen = <PanelsStep {...props} />;
    else if (step === "story") stepScreen = <StoryStep {...props} />;
    else if (step === "script") stepScreen = <ScriptStep {...props} onDirty={setDirty} />;
    else stepScreen = <VoiceStep {...props} />;
  } else {
    stepScreen = (
      <div className="free-empty">
        <BookOpen aria-hidden="true" />
        <h3>No chapters yet</h3>
        <Button className="free-primary" disabled={locked} onClick={add(false)}>
          <Plus aria-hidden="true" />
          Add chapter
        </Button>
      </div>
    );
  }

  return (
    <div className="free-app">
      {header}
      <div className="free-workspace">
        <aside className="free-sidebar">
          <div className="free-sidebar-heading">
            <h2>Chapters</h2>
            <IconButton icon={Plus} title="Add chapter" disabled={locked} onClick={add(true)} />
          </div>
          <nav aria-label="Chapters" className="free-chapters">
            {project.chapters.map((item) => (
              <button
                type="button"
                key={item.id}
                className={cn("free-chapter", item.id === selection && "selected")}
                onClick={() => void choose(item.id)}
              >
                <span className="free-chapter-number">{String(item.number).padStart(2, "0")}</span>
                <span className="free-chapter-text">
                  <strong>{item.title}</strong>
                  <small className="free-muted">
                    {item.status === "draft" ? `${(item.panels ?? []).length} panels` : item.status}
                  </small>
                </span>
                {isNarrated(item) && <Check className="free-complete" aria-hidden="true" data-testid="chapter-narrated" />}
              </button>
            ))}
          </nav>
          <button
            type="button"
            className={cn("free-chapter free-full", selection === "project" && "selected")}
            onClick={() => void choose("project")}
          >
            <Film aria-hidden="true" />
            Full vaduz
          </button>
          <SponsorCard />
        </aside>
        <main className="free-main">
          <ScriptDownloads project={project} chapter={chapter} dirty={dirty} />
          {chapter && (
            <>
              <div className="free-chapter-heading">
                <h2>{`Chapter ${chapter.number}`}</h2>
                <IconButton icon={Trash2} title="Delete chapter" disabled={locked} onClick={removeChapter} />
              </div>
              <nav aria-label="Chapter steps" className="free-tabs">
                {WORKSPACE_STEPS.map(({ key, label, icon: Icon }, index) => (
                  <button
                    type="button"
                    key={key}
                    className={cn(key === step && "selected")}
                    aria-current={key === step ? "step" : undefined}
                    onClick={() => void setStep(key)}
                  >
                    <Icon aria-hidden="true" />
                    {`${index + 1}. ${label}`}
                    {stepDone(key, project, chapter) && <Check className="free-complete free-step-mark" aria-hidden="true" data-testid={`done-${key}`} />}
                  </button>
                ))}
              </nav>
              {chapter.error && (
                <p className="free-error" role="alert">
                  {chapter.error}
                </p>
              )}
            </>
          )}
          {pageError && (
            <p className="free-error" role="alert">
              {pageError}
            </p>
          )}
          <div className="free-step" key={`${selection}:${step}`}>
            {stepScreen}
          </div>
          <div className="free-mobile-sponsor">
            <SponsorCard />
          </div>
        </main>
      </div>
    </div>
  );
}
