import { ArrowDown, ArrowUp, ImagePlus, Trash2 } from "lucide-react";
import { useRef, useState, type DragEvent } from "react";
import { toast } from "sonner";
import { Button } from "@/components/ui/button";
import { Dialog, DialogContent, DialogTitle } from "@/components/ui/dialog";
import { deletePanel, mediaUrl, reorderPanels, thumbUrl, uploadPanels } from "@/lib/api";
import { askConfirm } from "@/lib/confirm";
import { IconButton } from "@/screens/IconButton";
import type { StepProps } from "@/screens/workspace/steps";

const PANEL_FILE = /\.(png|jpe?g|webp|bmp|gif)$/i;
const PANEL_TYPES = "image/png,image/jpeg,image/webp,image/bmp,image/gif";
const CLEARS_STORY = "Changing panels clears this chapter's story, script, and voice. Continue?";

/** The panel files of a selection in reading order: by name, with runs of digits compared by value. */
export function panelFiles(files: Iterable<File>): File[] {
  const collator = new Intl.Collator(undefined, { numeric: true });
  return [...files].filter((file) => PANEL_FILE.test(file.name)).sort((a, b) => collator.compare(a.name, b.name));
}

export function PanelsStep({ project, chapter, locked, action, setStep }: StepProps) {
  const chooser = useRef<HTMLInputElement>(null);
  const panels = chapter.panels ?? [];
  // The full-size picture opens inside the studio: its address carries the engine's token, which must
  // not reach a browser's history.
  const [shown, setShown] = useState<number | null>(null);
  const shownPanel = shown === null ? undefined : panels[shown];
  const mayChange = async () => !chapter.analysis || (await askConfirm(CLEARS_STORY));

  const add = async (chosen: Iterable<File>) => {
    if (locked) return;
    const files = panelFiles(chosen);
    if (!files.length) {
      toast.error("Choose PNG, JPEG, WebP, BMP or GIF cut panels.");
      return;
    }
    if (!(await mayChange())) return;
    const form = new FormData();
    for (const file of files) form.append("files", file);
    await action(() => uploadPanels(project.id, chapter.id, form), "Panels added");
  };

  const move = async (index: number, by: -1 | 1) => {
    const ids = panels.map((panel) => panel.id);
    [ids[index], ids[index + by]] = [ids[index + by], ids[index]];
    if (!(await mayChange())) return;
    await action(() => reorderPanels(project.id, chapter.id, ids));
  };

  const remove = async (panelId: string) => {
    if (!(await mayChange())) return;
    await action(() => deletePanel(project.id, chapter.id, panelId));
  };

  const drop = (event: DragEvent) => {
    event.preventDefault();
    void add(Array.from(event.dataTransfer?.files ?? []));
  };

  return (
    <section className="free-panels">
      <div className="free-section-heading">
        <div>
          <h2>Cut panels</h2>
          <span className="free-muted">{`${panels.length} panels`}</span>
        </div>
        <div className="free-actions">
          <Button variant="outline" disabled={locked} onClick={() => chooser.current?.click()}>
            <ImagePlus aria-hidden="true" />
            Add panels
          </Button>
          <Button className="free-primary" disabled={locked || !panels.length} onClick={() => setStep("story")}>
            Continue to story
          </Button>
        </div>
      </div>
      <input
        ref={chooser}
        type="file"
        multiple
        accept={PANEL_TYPES}
        hidden
        data-testid="panel-files"
        onChange={(event) => {
          const chosen = Array.from(event.target.files ?? []);
          event.target.value = ""; // choosing the same files again must fire again
          void add(chosen);
        }}
      />
      <div className="free-drop" onDragOver={(event) => event.preventDefault()} onDrop={drop}>
        <button type="button" className="free-drop-button" disabled={locked} onClick={() => chooser.current?.click()}>
          <ImagePlus aria-hidden="true" />
          Drop cut panels or browse
        </button>
        <span className="free-muted">PNG, JPEG, WebP, BMP, GIF</span>
      </div>
      <div className="free-panel-grid">
        {panels.map((panel, index) => {
          const position = index + 1;
          return (
            <div className="free-panel" key={panel.id}>
              <button type="button" className="block w-full" aria-label={`Show panel ${position}`} onClick={() => setShown(index)}>
                <img src={thumbUrl(panel.path) ?? undefined} alt={`Panel ${position}`} loading="lazy" />
              </button>
              <div className="free-panel-tools">
                <span>{String(position).padStart(2, "0")}</span>
                <IconButton
                  icon={ArrowUp}
                  title="Move earlier"
                  label={`Move panel ${position} earlier`}
                  disabled={locked || index === 0}
                  onClick={() => move(index, -1)}
                />
                <IconButton
                  icon={ArrowDown}
                  title="Move later"
                  label={`Move panel ${position} later`}
                  disabled={locked || index === panels.length - 1}
                  onClick={() => move(index, 1)}
                />
                <IconButton
                  icon={Trash2}
                  title="Remove panel"
                  label={`Remove panel ${position}`}
                  disabled={locked}
                  onClick={() => remove(panel.id)}
                />
              </div>
            </div>
          );
        })}
      </div>
      <Dialog open={Boolean(shownPanel)} onOpenChange={(open) => !open && setShown(null)}>
        <DialogContent className="max-w-[min(92vw,1200px)]" aria-describedby={undefined}>
          <DialogTitle>{`Panel ${(shown ?? 0) + 1}`}</DialogTitle>
          {shownPanel && (
            <img
              className="max-h-[80vh] w-full object-contain"
              src={mediaUrl(shownPanel.path) ?? undefined}
              alt={`Panel ${(shown ?? 0) + 1}, full size`}
            />
          )}
        </DialogContent>
      </Dialog>
    </section>
  );
}
