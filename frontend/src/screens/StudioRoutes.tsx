import { HashRouter, Route, Routes } from "react-router-dom";
import { GuideProvider } from "@/guide/GuideProvider";
import { ProjectsHome } from "@/screens/projects/ProjectsHome";
import { ProjectWorkspace } from "@/screens/workspace/ProjectWorkspace";
import { SettingsScreen } from "@/screens/settings/SettingsScreen";

export function StudioRoutes() {
  return (
    <HashRouter>
      <GuideProvider>
        <Routes>
          <Route path="/" element={<ProjectsHome />} />
          <Route path="/project/:id" element={<ProjectWorkspace />} />
          <Route path="/settings" element={<SettingsScreen />} />
          <Route path="*" element={<ProjectsHome />} />
        </Routes>
      </GuideProvider>
    </HashRouter>
  );
}
