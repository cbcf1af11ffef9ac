import { AudioLines, BookOpen, FileText, Film, Images, type LucideIcon } from "lucide-react";
import type { SettingsView } from "@/lib/api";
import { isNarrated, type Chapter, type Project, type StepKey } from "@/screens/workspace/model";

export type Action = (work: () => Promise<unknown>, success?: string) => Promise<boolean>;

/** What the workspace hands every chapter step. */
export interface StepProps {
  project: Project;
  chapter: Chapter;
  settings: SettingsView | null;
  locked: boolean;
  action: Action;
  setStep: (step: StepKey, force?: boolean) => void;
}

export const WORKSPACE_STEPS: { key: StepKey; label: string; icon: LucideIcon }[] = [
  { key: "panels", label: "Panels", icon: Images },
  { key: "story", label: "Story", icon: BookOpen },
  { key: "script", label: "Script", icon: FileText },
  { key: "voice", label: "Voice", icon: AudioLines },
  { key: "export", label: "MP4", icon: Film },
];

export function stepDone(key: StepKey, project: Project, chapter: Chapter): boolean {
  switch (key) {
    case "panels":
      return (chapter.panels ?? []).length > 0;
    case "story":
      return chapter.analysis != null;
    case "script":
      return (chapter.segments ?? []).length > 0;
    case "voice":
      return isNarrated(chapter, true);
    case "export":
      return project.export_video != null;
  }
}
