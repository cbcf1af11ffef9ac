/** The one sentence shown for a failed engine call or shell command. */
export function apiErrorText(error: unknown): string {
  const response = (error as { response?: { data?: unknown } } | null)?.response;
  const detail = (response?.data as { detail?: unknown } | null | undefined)?.detail;
  if (typeof detail === "string") return detail;
  if (Array.isArray(detail)) {
    return detail
      .map((item) => {
        const msg = (item as { msg?: unknown } | null)?.msg;
        return msg === undefined || msg === null ? "" : String(msg);
      })
      .join(". ");
  }
  if (typeof error === "string" && error) return error;
  const message = (error as { message?: unknown } | null)?.message;
  if (typeof message === "string" && message) return message;
  return "Something went wrong.";
}
