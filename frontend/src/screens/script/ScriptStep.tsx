import { Save, Sparkles } from "lucide-react";
import { useEffect, useState } from "react";
import { Button } from "@/components/ui/button";
import { generateScript, saveScript, thumbUrl } from "@/lib/api";
import { askConfirm } from "@/lib/confirm";
import type { ScriptSegment } from "@/screens/workspace/model";
import type { StepProps } from "@/screens/workspace/steps";

const REPLACES_SCRIPT = "Generate new narration? This replaces the current script and recorded voice.";

const keepUnsaved = (event: BeforeUnloadEvent) => {
  event.preventDefault();
  event.returnValue = "";
};

export function ScriptStep({
  project,
  chapter,
  locked,
  action,
  setStep,
  onDirty,
}: StepProps & { onDirty: (dirty: boolean) => void }) {
  const [lines, setLines] = useState<ScriptSegment[]>(chapter.segments ?? []);
  const [dirty, setDirty] = useState(false);

  // Every reload brings a new list: the copy follows it (the guards keep reloads away while editing). Taken
  // while rendering, so that no late effect can overwrite an edit made right after the step appeared.
  const [taken, setTaken] = useState(chapter.segments);
  if (taken !== chapter.segments) {
    setTaken(chapter.segments);
    setLines(chapter.segments ?? []);
    setDirty(false);
  }

  useEffect(() => onDirty(dirty), [dirty, onDirty]);

  useEffect(() => {
    if (!dirty) return;
    window.addEventListener("beforeunload", keepUnsaved);
    return () => window.removeEventListener("beforeunload", keepUnsaved);
  }, [dirty]);

  const blank = lines.some((line) => (line.text ?? "").trim() === "");
  const panelFor = (order: number | null) => (chapter.panels ?? []).find((panel) => panel.order === order);

  const edit = (id: string, text: string) => {
    setLines((current) => current.map((line) => (line.id === id ? { ...line, text } : line)));
    setDirty(true);
  };

  const generate = async () => {
    if (lines.length && !(await askConfirm(REPLACES_SCRIPT))) return;
    await action(() => generateScript(project.id, chapter.id));
  };

  const save = async () => {
    const segments = lines.map((line) => ({ id: line.id, text: line.text ?? "" }));
    const saved = await action(() => saveScript(project.id, chapter.id, segments), "Script saved");
    if (saved) setDirty(false);
    return saved;
  };

  const toVoice = async () => {
    if (dirty && !(await save())) return;
    setStep("voice", true);
  };

  return (
    <section className="free-script-step">
      <div className="free-section-heading">
        <h2>
          Narration script {dirty && <small className="free-active">Unsaved</small>}
        </h2>
        <div className="free-actions">
          <Button variant="outline" disabled={locked || !chapter.analysis} onClick={() => void generate()}>
            <Sparkles aria-hidden="true" />
            {lines.length ? "Generate again" : "Generate narration"}
          </Button>
          <Button variant="outline" disabled={locked || !dirty || blank} onClick={() => void save()}>
            <Save aria-hidden="true" />
            Save
          </Button>
          <Button className="free-primary" disabled={locked || !lines.length || blank} onClick={() => void toVoice()}>
            Continue to voice
          </Button>
        </div>
      </div>
      {chapter.status === "scripting" && <p className="free-active">Writing narration...</p>}
      {!lines.length && (
        <p className="free-muted">{chapter.analysis ? "Ready to write a new narration." : "Complete story analysis first."}</p>
      )}
      <div className="free-script">
        {lines.map((line) => {
          const panel = panelFor(line.panel_order);
          return (
            <div className="free-script-line" key={line.id}>
              <div className="free-script-picture">
                {panel && <img src={thumbUrl(panel.path) ?? undefined} alt={`Panel ${panel.order}`} loading="lazy" />}
              </div>
              <label>
                <span>{`Panel ${line.panel_order}`}</span>
                <textarea
                  rows={4}
                  aria-label={`Narration for panel ${line.panel_order}`}
                  disabled={locked}
                  value={line.text ?? ""}
                  onChange={(event) => edit(line.id, event.target.value)}
                />
              </label>
            </div>
          );
        })}
      </div>
      {lines.length > 0 && (
        <p className="free-footnote">Use Download script at the top to save a chapter or the entire project.</p>
      )}
    </section>
  );
}
