import { HashRouter, Route, Routes } from "react-router-dom";
import { GuideProvider } from "@/guide/GuideProvider";
import { ProjectsHome } from "@/screens/ProjectsHome";
import { ProjectWorkspace } from "@/screens/ProjectWorkspace";
import { SettingsScreen } from "@/screens/SettingsScreen";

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
