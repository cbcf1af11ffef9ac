import { Download, Film, Save } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { toast } from "sonner";
import { ProgressLine } from "@/components/ProgressLine";
import { Button } from "@/components/ui/button";
import {
  desktopInvoke,
  getMp4Status,
  inDesktopHost,
  inDesktopShell,
  mediaUrl,
  openPathOrFail,
  startMp4Export,
  type Mp4Status,
  type SettingsView,
} from "@/lib/api";
import { apiErrorText } from "@/lib/errors";
import { DEFAULT_MP4_OPTIONS, Mp4SettingsFields, type Mp4Options } from "@/screens/export/Mp4SettingsFields";
import { isReadyLine, type Chapter, type Project } from "@/screens/workspace/model";
import type { Action } from "@/screens/workspace/steps";

export interface SeenStatus {
  projectId: string;
  status: string;
}

export interface WatchMark {
  projectId: string;
  filename: string | null;
}

export interface ExportFacts {
  projectId: string;
  status: string;
  error: string;
  filename: string | null;
}

/**
 * The automatic save after an export: it saves when the project turns "complete" with a file, if the step
 * saw it exporting or a "Create MP4" click here was followed by a new file name. Answers the next last-seen
 * status and watch mark, and whether to save now.
 */
export function autoSaveStep(
  lastSeen: SeenStatus | null,
  mark: WatchMark | null,
  facts: ExportFacts,
): { lastSeen: SeenStatus; mark: WatchMark | null; save: boolean } {
  const watched = lastSeen?.projectId === facts.projectId && lastSeen.status === "exporting";
  const started = mark?.projectId === facts.projectId && mark.filename !== facts.filename;
  let nextMark = mark;
  if (facts.error) nextMark = null;
  const save = facts.status === "complete" && Boolean(facts.filename) && (watched || started);
  if (save) nextMark = null;
  return { lastSeen: { projectId: facts.projectId, status: facts.status }, mark: nextMark, save };
}

export function scopeReady(chapters: Chapter[]): boolean {
  return (
    chapters.length > 0 &&
    chapters.every(
      (chapter) =>
        Boolean(chapter.analysis_source) && (chapter.segments ?? []).length > 0 && chapter.segments.every(isReadyLine),
    )
  );
}

export function ExportStep({
  project,
  chapter,
  settings,
  locked,
  action,
}: {
  project: Project;
  chapter: Chapter | null;
  settings: SettingsView | null;
  locked: boolean;
  action: Action;
}) {
  const [options, setOptions] = useState<Mp4Options>(() => settings?.mp4_defaults ?? DEFAULT_MP4_OPTIONS);
  const [scope, setScope] = useState<string>(chapter ? chapter.id : "project");
  const [tools, setTools] = useState<Mp4Status | null>(null);
  const [saving, setSaving] = useState(false);
  // Refs, not state: two triggers in one tick (the automatic save and a click) must see each other.
  const savingNow = useRef(false);
  const mark = useRef<WatchMark | null>(null);
  const lastSeen = useRef<SeenStatus | null>({ projectId: project.id, status: project.production_status ?? "" });

  useEffect(() => {
    let gone = false;
    getMp4Status()
      .then((answer) => !gone && setTools({ ready: Boolean(answer?.ready), missing: answer?.missing ?? [] }))
      .catch((failure) => !gone && setTools({ ready: false, missing: [apiErrorText(failure)] }));
    return () => {
      gone = true;
    };
  }, []);

  const filename = project.export_video?.filename ?? null;
  const status = project.production_status ?? "";
  const error = project.production_error ?? "";

  const saveMp4 = async () => {
    if (savingNow.current || !filename) return;
    savingNow.current = true;
    setSaving(true);
    try {
      const path = await desktopInvoke<string | null>("save_mp4", { projectId: project.id, filename });
      if (path) toast.success(`MP4 saved to ${path}`);
    } catch (failure) {
      toast.error(apiErrorText(failure));
    } finally {
      savingNow.current = false;
      setSaving(false);
    }
  };

  useEffect(() => {
    const next = autoSaveStep(lastSeen.current, mark.current, { projectId: project.id, status, error, filename });
    lastSeen.current = next.lastSeen;
    mark.current = next.mark;
    // Only the desktop shell can show a Save As dialog; elsewhere the link offers the file.
    if (next.save && inDesktopShell()) void saveMp4();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [project.id, status, error, filename]);

  // What appears after Create MP4 (the progress line, then the video) is brought into view: on a window of
  // the shell's smallest size both would otherwise sit at or below the bottom edge. A new video is brought
  // up once more when its size is known: until its metadata has loaded it is a small placeholder, and when
  // it grows to its real height its actions would end below the fold.
  const progressLine = useRef<HTMLDivElement>(null);
  const videoBlock = useRef<HTMLDivElement>(null);
  const shownVideo = useRef(filename);
  const revealOnSize = useRef(false);
  const exporting = status === "exporting";
  useEffect(() => {
    if (exporting) progressLine.current?.scrollIntoView?.({ block: "nearest" });
  }, [exporting]);
  useEffect(() => {
    if (filename && filename !== shownVideo.current) {
      videoBlock.current?.scrollIntoView?.({ block: "nearest" });
      revealOnSize.current = true;
    }
    shownVideo.current = filename;
  }, [filename]);
  const videoSized = () => {
    if (!revealOnSize.current) return;
    revealOnSize.current = false;
    videoBlock.current?.scrollIntoView?.({ block: "nearest" });
  };

  const openVideo = async () => {
    try {
      await openPathOrFail(project.export_path ?? "");
    } catch (failure) {
      toast.error(apiErrorText(failure));
    }
  };

  const create = async () => {
    mark.current = { projectId: project.id, filename };
    const started = await action(() => startMp4Export(project.id, scope === "project" ? null : scope, options));
    if (!started) mark.current = null;
  };

  const inScope = scope === "project" ? project.chapters : project.chapters.filter((item) => item.id === scope);
  const ready = scopeReady(inScope);
  const video = project.export_video;
  const videoUrl = mediaUrl(video?.path) ?? undefined;

  return (
    <section aria-label="MP4">
      <div className="free-section-heading">
        <h2>Export MP4</h2>
        <Button className="free-primary" type="button" disabled={locked || saving || !ready || !tools?.ready} onClick={() => void create()}>
          <Film aria-hidden="true" />
          Create MP4
        </Button>
      </div>
      <label className="free-scope">
        Chapters
        <select value={scope} disabled={locked} onChange={(event) => setScope(event.target.value)}>
          <option value="project">All chapters</option>
          {project.chapters.map((item) => (
            <option key={item.id} value={item.id}>{`${item.number}. ${item.title}`}</option>
          ))}
        </select>
      </label>
      <Mp4SettingsFields value={options} onChange={setOptions} disabled={locked} />
      {tools && !tools.ready && (
        <p className="free-error" role="alert">{`Required for export: ${tools.missing.join(", ")}`}</p>
      )}
      {!ready && <p className="free-muted">Complete narration for every selected chapter before exporting.</p>}
      {exporting && (
        <div ref={progressLine}>
          <ProgressLine label="Rendering MP4" value={project.production_progress} />
        </div>
      )}
      {error && (
        <p className="free-error" role="alert">
          {error}
        </p>
      )}
      {video && (
        <div className="free-video" ref={videoBlock}>
          <video controls preload="metadata" src={videoUrl} aria-label="Exported vaduz" onLoadedMetadata={videoSized} />
          <div className="free-actions">
            {inDesktopShell() ? (
              <Button className="free-primary" type="button" disabled={saving} onClick={() => void saveMp4()}>
                <Save aria-hidden="true" />
                {saving ? "Saving..." : "Save MP4"}
              </Button>
            ) : (
              <a className="free-primary" href={videoUrl} download={video.filename}>
                <Download aria-hidden="true" />
                Download MP4
              </a>
            )}
            {inDesktopHost() && (
              <button type="button" onClick={() => void openVideo()}>
                Open video
              </button>
            )}
            <span className="free-muted">{`${Math.round(video.duration)} seconds / H.264 + AAC`}</span>
          </div>
        </div>
      )}
    </section>
  );
}
