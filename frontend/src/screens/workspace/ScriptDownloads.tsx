import { Download } from "lucide-react";
import { useState } from "react";
import { toast } from "sonner";
import { desktopInvoke, fetchScriptDownload, inDesktopShell, prepareScriptDownload } from "@/lib/api";
import { apiErrorText } from "@/lib/errors";
import type { Chapter, Project } from "@/screens/workspace/model";

export const REVOKE_AFTER_MS = 1000;

const hasText = (chapters: Chapter[]) =>
  chapters.some((chapter) => (chapter.segments ?? []).some((segment) => (segment.text ?? "").trim() !== ""));

/** Hands a prepared file to the browser's own download, under the engine's suggested name. */
function downloadInBrowser(bytes: ArrayBuffer, name: string) {
  const address = URL.createObjectURL(new Blob([bytes], { type: "text/plain;charset=utf-8" }));
  const link = document.createElement("a");
  link.href = address;
  link.download = name;
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(address), REVOKE_AFTER_MS);
}

export function ScriptDownloads({ project, chapter, dirty }: { project: Project; chapter: Chapter | null; dirty: boolean }) {
  const [choice, setChoice] = useState<"chapter" | "project">("chapter");
  const [preparing, setPreparing] = useState(false);
  const scoped = chapter && choice === "chapter" ? chapter : null;
  const textInScope = hasText(scoped ? [scoped] : (project.chapters ?? []));

  const download = async () => {
    setPreparing(true);
    try {
      const prepared = await prepareScriptDownload(project.id, scoped ? scoped.id : null, "txt");
      if (inDesktopShell()) {
        const saved = await desktopInvoke("save_script", {
          projectId: project.id,
          filename: prepared.filename,
          suggestedName: prepared.suggested_name,
        });
        if (saved) toast.success("Script saved");
      } else {
        downloadInBrowser(await fetchScriptDownload(project.id, prepared.filename), prepared.suggested_name);
      }
    } catch (failure) {
      toast.error(apiErrorText(failure));
    } finally {
      setPreparing(false);
    }
  };

  return (
    <div className="free-downloads" data-tour="downloads">
      <label>
        Download scope
        <select
          aria-label="Download scope"
          value={chapter ? choice : "project"}
          disabled={preparing}
          onChange={(event) => setChoice(event.target.value as "chapter" | "project")}
        >
          {chapter && <option value="chapter">Current chapter</option>}
          <option value="project">Entire project</option>
        </select>
      </label>
      <button type="button" disabled={preparing || dirty || !textInScope} onClick={() => void download()}>
        <Download aria-hidden="true" />
        Download script
      </button>
      {dirty && <small>Save your script edits before downloading.</small>}
      {!textInScope && <small>Generate or save narration to enable downloads.</small>}
      {preparing && <small role="status">{"Preparing download\u2026"}</small>}
    </div>
  );
}
