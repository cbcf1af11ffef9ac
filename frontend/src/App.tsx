import { Toaster } from "sonner";
import { AuthProvider } from "@/auth/AuthProvider";
import { EngineGate } from "@/gate/EngineGate";
import { ThemeProvider } from "@/theme/ThemeProvider";

export function App() {
  return (
    <ThemeProvider defaultTheme="dark" storageKey="vaduz-appearance">
      <div className="App min-h-screen studio-bg">
        <AuthProvider>
          <EngineGate />
        </AuthProvider>
        <Toaster position="bottom-right" richColors />
      </div>
    </ThemeProvider>
  );
}
