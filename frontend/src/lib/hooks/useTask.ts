import { useCallback, useState } from "react";
import { toast } from "sonner";
import { apiErrorText } from "@/lib/errors";

/** Runs work the user started; `success` is toasted when it ends well. Answers whether it did. */
export type RunTask = (work: () => Promise<unknown>, success?: string) => Promise<boolean>;

/**
 * Work the user starts from a screen: `running` from a start until the next end (screens lock their
 * controls meanwhile), a toast with `success` when the work succeeds, a toast with the failure's sentence
 * when it fails.
 */
export function useTask(): { running: boolean; run: RunTask } {
  const [running, setRunning] = useState(false);
  const run: RunTask = useCallback(async (work, success) => {
    setRunning(true);
    try {
      await work();
      if (success) toast.success(success);
      return true;
    } catch (failure) {
      toast.error(apiErrorText(failure));
      return false;
    } finally {
      setRunning(false);
    }
  }, []);
  return { running, run };
}
