import { StudioFrame } from "@/screens/StudioFrame";

export function SettingsScreen() {
  return <StudioFrame header={{ title: "Settings" }} />;
}
