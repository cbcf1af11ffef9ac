/**
 * Asks a yes/no question through the window's confirm. The shell's confirm answers a promise (which is
 * itself truthy), a browser's answers at once; both are awaited, and only a true answer means yes.
 */
export async function askConfirm(question: string): Promise<boolean> {
  try {
    const answer: unknown = await (window.confirm(question) as unknown);
    return answer === true;
  } catch {
    return false;
  }
}

/** A guard that decides on an action; it may answer later. */
export type Guard = () => boolean | Promise<boolean>;

export const allowAll: Guard = () => true;

/** Runs `action` only when `guard` answers yes. */
export async function whenAllowed(guard: Guard | undefined, action: () => void): Promise<void> {
  if (guard && !(await guard())) return;
  action();
}
