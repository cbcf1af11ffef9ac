// Loaded on demand, the first time the page calls a shell command.

export function shellInvoke(command: string, args: Record<string, unknown>): Promise<unknown> {
  const bridge = window.__KELVO_SHELL__;
  if (!bridge) return Promise.reject(new Error("This feature needs the desktop app."));
  return bridge.invoke(command, args);
}
