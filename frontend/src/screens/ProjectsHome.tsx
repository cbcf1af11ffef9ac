import { StudioFrame } from "@/screens/StudioFrame";

export function ProjectsHome() {
  return <StudioFrame header={{ home: true }} />;
}
