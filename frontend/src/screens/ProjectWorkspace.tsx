import { StudioFrame } from "@/screens/StudioFrame";

export function ProjectWorkspace() {
  return <StudioFrame />;
}
