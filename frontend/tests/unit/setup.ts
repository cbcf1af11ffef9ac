import { cleanup, configure } from "@testing-library/react";
import { afterEach, vi } from "vitest";

// findBy… and waitFor give up after one second by default. The screens answer in milliseconds, but a machine
// whose every core is busy (CI runs these beside other suites) can hold a render back longer than that; the
// ceiling only matters when something is really missing, and then the test fails all the same.
configure({ asyncUtilTimeout: 15_000 });

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete window.__KELVO_SHELL__;
  delete window.pywebview;
  window.localStorage.clear();
  window.location.hash = "";
});
