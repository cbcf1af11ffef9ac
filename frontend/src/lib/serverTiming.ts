// Some web views throw this while cloning server-timing entries; it is harmless and says nothing to users.
export function isServerTimingCloneError(value: unknown): boolean {
  return value instanceof DOMException && value.name === "DataCloneError" && value.message.includes("PerformanceServerTiming");
}
