import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "@/App";
import "@/index.css";
import { isServerTimingCloneError } from "@/lib/serverTiming";


window.addEventListener(
  "error",
  (event) => {
    if (!isServerTimingCloneError(event.error)) return;
    event.stopImmediatePropagation();
    event.preventDefault();
  },
  true,
);

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
