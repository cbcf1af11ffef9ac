// The engine's records the screens read (generated from its API description), and the page's tests of them.

export type { Analysis, Chapter, Character, Panel, PanelBeat, Project, ScriptSegment } from "@/lib/api-types";
import type { Chapter, Project, ScriptSegment } from "@/lib/api-types";

export type StepKey = "panels" | "story" | "script" | "voice" | "export";

const BUSY_CHAPTER = new Set(["analyzing", "scripting", "voicing"]);

/** True while the engine works on the project in a way the page follows by polling. */
export function isProjectBusy(project: Project | null | undefined): boolean {
  if (!project) return false;
  if (project.production_status === "exporting") return true;
  return (project.chapters ?? []).some((chapter) => BUSY_CHAPTER.has(chapter.status));
}

/** Every segment has a recorded file (and, with `timed`, a positive duration); none without segments. */
export function isNarrated(chapter: Chapter, timed = false): boolean {
  const segments = chapter.segments ?? [];
  return segments.length > 0 && segments.every((s) => Boolean(s.audio_filename) && (!timed || (s.duration ?? 0) > 0));
}

/** A line with a recorded file of positive length. */
export const isReadyLine = (segment: ScriptSegment): boolean =>
  Boolean(segment.audio_filename) && (segment.duration ?? 0) > 0;
