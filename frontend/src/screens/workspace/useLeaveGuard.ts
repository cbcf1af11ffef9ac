import { useCallback, useEffect, useRef, useState } from "react";
import { useGuide } from "@/guide/GuideProvider";
import { askConfirm } from "@/lib/confirm";

export interface LeaveGuard {
  /** Whether there are unsaved edits, for rendering. */
  dirty: boolean;
  setDirty: (value: boolean) => void;
  /** The same, read at the moment of asking (a render may not have caught up yet). */
  isDirty: () => boolean;
  /** Asks `question` when there are unsaved edits; answers whether the user may leave them. */
  leave: () => Promise<boolean>;
}

/**
 * Unsaved edits on a screen and the question before they are dropped. The guided tour asks the same
 * question before it moves on.
 */
export function useLeaveGuard(question: string): LeaveGuard {
  const guide = useGuide();
  const [dirty, setDirtyState] = useState(false);
  const dirtyRef = useRef(false);
  const setDirty = useCallback((value: boolean) => {
    dirtyRef.current = value;
    setDirtyState(value);
  }, []);
  const isDirty = useCallback(() => dirtyRef.current, []);

  const leave = useCallback(async () => {
    if (!dirtyRef.current) return true;
    const yes = await askConfirm(question);
    if (yes) setDirty(false);
    return yes;
  }, [question, setDirty]);

  const registerGuard = guide?.registerGuard;
  useEffect(() => registerGuard?.(leave), [registerGuard, leave, dirty]);

  return { dirty, setDirty, isDirty, leave };
}
