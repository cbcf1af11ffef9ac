import { cleanup } from "@testing-library/react";
import { afterEach, vi } from "vitest";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete window.__KELVO_SHELL__;
  delete window.pywebview;
  window.localStorage.clear();
  window.location.hash = "";
});
