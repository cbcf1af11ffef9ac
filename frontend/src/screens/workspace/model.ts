// The engine's documents as the screens read them, and the page's busy test of a project.

export interface Panel {
  id: string;
  order: number;
  path: string;
}

export interface ScriptSegment {
  id: string;
  panel_order: number | null;
  text?: string | null;
  audio_filename?: string | null;
  duration?: number;
}

export interface PanelBeat {
  panel_order: number;
  description: string;
}

export interface Character {
  name: string;
  role: string;
  description: string;
  story: string;
  aliases: string[];
}

export interface Analysis {
  story_summary: string;
  beats: PanelBeat[];
  characters?: Character[];
}

export interface Chapter {
  id: string;
  number: number;
  title: string;
  status: string;
  progress?: number;
  error?: string;
  panels: Panel[];
  analysis: Analysis | null;
  analysis_source?: string;
  segments: ScriptSegment[];
}

export interface Project {
  id: string;
  title: string;
  chapters: Chapter[];
  cast?: Character[];
  production_status?: string;
  production_progress?: number;
  production_error?: string;
  export_path?: string;
  export_video?: { filename: string; path: string; duration: number } | null;
}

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
