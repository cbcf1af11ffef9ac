// Which host the page runs in. Tested at every call: the shell adds its bridge before page scripts run,
// and tests swap hosts between calls.

export function inDesktopShell(): boolean {
  return typeof window !== "undefined" && Boolean(window.__KELVO_SHELL__);
}

export function inWebviewHost(): boolean {
  return typeof window !== "undefined" && Boolean(window.pywebview && window.pywebview.api);
}

export function inDesktopHost(): boolean {
  return inDesktopShell() || inWebviewHost();
}

/** True on Windows; texts that name the system's own programs ask this. */
export function onWindows(): boolean {
  if (typeof navigator === "undefined") return false;
  const platform = (navigator as Navigator & { userAgentData?: { platform?: string } }).userAgentData?.platform;
  return /win/i.test(platform || navigator.platform || "") || /Windows/.test(navigator.userAgent || "");
}
