import { BookOpen, Check, Film, Plus, Trash2 } from "lucide-react";
import { useParams } from "react-router-dom";
import { PageHeader } from "@/components/PageHeader";
import { SponsorCard } from "@/components/SponsorCard";
import { Button } from "@/components/ui/button";
import { addChapter, deleteChapter } from "@/lib/api";
import { askConfirm } from "@/lib/confirm";
import { cn } from "@/lib/utils";
import { IconButton } from "@/screens/IconButton";
import { LoadingFrame } from "@/screens/StudioFrame";
import { PanelsStep } from "@/screens/panels/PanelsStep";
import { ScriptStep } from "@/screens/script/ScriptStep";
import { StoryStep } from "@/screens/story/StoryStep";
import { ExportStep } from "@/screens/export/ExportStep";
import { VoiceStep } from "@/screens/voice/VoiceStep";
import { isNarrated, isProjectBusy } from "@/screens/workspace/model";
import { ScriptDownloads } from "@/screens/workspace/ScriptDownloads";
import { stepDone, WORKSPACE_STEPS } from "@/screens/workspace/steps";
import { useChapterSteps } from "@/screens/workspace/useChapterSteps";
import { useLeaveGuard } from "@/screens/workspace/useLeaveGuard";
import { useProject, useProjectAction } from "@/screens/workspace/useProject";

export function ProjectWorkspace() {
  const { id = "" } = useParams();
  const { project, settings, pageError, setPageError, reload } = useProject(id);
  const guard = useLeaveGuard("Discard unsaved narration edits?");
  const { dirty, setDirty, leave: leaveGuard } = guard;
  const { selection, step, setStep, choose, showChapter } = useChapterSteps(id, project, guard);
  const { action, running } = useProjectAction(reload, setPageError);

  const chapter = project?.chapters.find((item) => item.id === selection) ?? null;
  const locked = running || isProjectBusy(project);

  const add = (guarded: boolean) => async () => {
    if (guarded && !(await leaveGuard())) return;
    setDirty(false);
    await action(async () => {
      const answer = await addChapter(id, {});
      showChapter(answer.chapters[answer.chapters.length - 1]?.id);
    });
  };

  const removeChapter = async () => {
    if (!chapter || !(await askConfirm(`Delete chapter ${chapter.number} and its media?`))) return;
    await action(() => deleteChapter(id, chapter.id));
  };

  const header = <PageHeader title={project?.title || "Veltrane"} onNavigate={leaveGuard} />;

  if (!project) {
    return <LoadingFrame header={header} error={pageError} loading="Loading series..." />;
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
