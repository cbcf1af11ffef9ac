import { RefreshCw, Sparkles } from "lucide-react";
import { ProgressLine } from "@/components/ProgressLine";
import { Button } from "@/components/ui/button";
import { analyzeChapter } from "@/lib/api";
import { askConfirm } from "@/lib/confirm";
import type { StepProps } from "@/screens/workspace/steps";

const CLEARS_SCRIPT = "Analyze again? The current script and narration will be cleared after successful analysis.";

export function StoryStep({ project, chapter, locked, action, setStep }: StepProps) {
  const analysis = chapter.analysis;
  const hasPanels = (chapter.panels ?? []).length > 0;

  const analyze = async () => {
    if (analysis && (chapter.segments ?? []).length > 0 && !(await askConfirm(CLEARS_SCRIPT))) return;
    await action(() => analyzeChapter(project.id, chapter.id));
  };

  return (
    <section className="free-story-step">
      <div className="free-section-heading">
        <h2>Story &amp; cast</h2>
        <div className="free-actions">
          <Button className="free-primary" disabled={locked || !hasPanels} onClick={() => void analyze()}>
            {analysis ? <RefreshCw aria-hidden="true" /> : <Sparkles aria-hidden="true" />}
            {analysis ? "Analyze again" : "Analyze story"}
          </Button>
          {analysis && (
            <Button variant="outline" disabled={locked} onClick={() => setStep("script")}>
              Continue to script
            </Button>
          )}
        </div>
      </div>
      {chapter.status === "analyzing" && <ProgressLine label="Reading panels" value={chapter.progress} />}
      {!analysis && (
        <p className="free-muted">{hasPanels ? "Story analysis is ready to start." : "No cut panels added yet."}</p>
      )}
      {analysis && (
        <div className="free-story">
          <div>
            <h3>Chapter summary</h3>
            <p className="free-prose">{analysis.story_summary}</p>
            <h3>Panel beats</h3>
            <ol className="free-beats">
              {(analysis.beats ?? []).map((beat) => (
                <li key={beat.panel_order}>
                  <strong>{beat.panel_order}</strong>
                  <span>{beat.description}</span>
                </li>
              ))}
            </ol>
          </div>
          <div>
            <h3>Series cast</h3>
            {(project.cast ?? []).map((member, index) => (
              <div className="free-character" key={`${member.name}:${index}`}>
                <strong>{member.name}</strong>
                <small className="free-muted">{member.role}</small>
                <p>{member.story || member.description}</p>
                {(member.aliases ?? []).length > 0 && (
                  <small className="free-muted">{`Also known as ${member.aliases.join(", ")}`}</small>
                )}
              </div>
            ))}
          </div>
        </div>
      )}
    </section>
  );
}
