import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useLocation, useNavigate } from "react-router-dom";
import { useAuth } from "@/auth/AuthProvider";
import { Dialog, DialogContent, DialogDescription, DialogHeader, DialogTitle } from "@/components/ui/dialog";
import { tourSteps, type WorkspaceStep } from "@/guide/tourSteps";
import { fetchSettings } from "@/lib/api";
import type { Guard } from "@/lib/confirm";
import { cn } from "@/lib/utils";

export interface GuideValue {
  start: () => void;
  active: boolean;
  registerGuard: (guard: Guard) => () => void;
  step: WorkspaceStep | null;
}

export const GuideContext = createContext<GuideValue | null>(null);

export const useGuide = () => useContext(GuideContext);

export const GUIDE_KEY_PREFIX = "veltrane-consumer-guide-v1:";
export const OUTLINE_DELAY_MS = 250;
const HIGHLIGHT = "free-tour-highlight";

function readSeen(key: string): boolean {
  try {
    return window.localStorage.getItem(key) === "seen";
  } catch {
    return false;
  }
}

function clearHighlights() {
  document.querySelectorAll(`.${HIGHLIGHT}`).forEach((element) => element.classList.remove(HIGHLIGHT));
}

export function GuideProvider({ children }: { children: ReactNode }) {
  const steps = useMemo(() => tourSteps(), []);
  const auth = useAuth();
  const navigate = useNavigate();
  const { pathname } = useLocation();
  const storageKey = GUIDE_KEY_PREFIX + (auth?.user?.uid || "local");

  const [index, setIndex] = useState(-1);
  const [minimised, setMinimised] = useState(false);
  const [welcomeOpen, setWelcomeOpen] = useState(false);
  const [aiPromptOpen, setAiPromptOpen] = useState(false);
  const lastProjectPath = useRef("");
  const guard = useRef<Guard | null>(null);

  const active = index >= 0;
  const current = active ? steps[index] : undefined;
  const inProject = pathname.startsWith("/project/");
  if (inProject) lastProjectPath.current = pathname;

  const storeSeen = useCallback(() => {
    try {
      window.localStorage.setItem(storageKey, "seen");
    } catch {
      // the welcome may come back next time
    }
  }, [storageKey]);

  useEffect(() => {
    setIndex(-1);
    setAiPromptOpen(false);
    setWelcomeOpen(!readSeen(storageKey));
  }, [storageKey]);

  const allowed = async () => !guard.current || (await guard.current()) === true;

  const start = useCallback(async () => {
    if (!(await allowed())) return;
    storeSeen();
    setWelcomeOpen(false);
    setAiPromptOpen(false);
    setMinimised(false);
    setIndex(0);
    navigate("/settings");
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [storeSeen, navigate]);

  const finish = useCallback(async () => {
    storeSeen();
    setWelcomeOpen(false);
    setIndex(-1);
    try {
      const settings = await fetchSettings();
      const keySaved = settings?.keys?.[settings?.llm_provider] === true;
      const model = typeof settings?.llm_model === "string" ? settings.llm_model.trim() : "";
      if (!keySaved || !model) setAiPromptOpen(true);
    } catch {
      setAiPromptOpen(true);
    }
  }, [storeSeen]);

  const moveTo = async (next: number) => {
    if (!(await allowed())) return;
    if (next >= steps.length) {
      await finish();
      return;
    }
    setIndex(next);
    setMinimised(false);
    const route = steps[next].route;
    if (route) navigate(route);
    else if (lastProjectPath.current) navigate(lastProjectPath.current);
  };

  useEffect(() => {
    const target = current?.target;
    if (!target) return;
    const timer = setTimeout(() => {
      const element = Array.from(document.querySelectorAll<HTMLElement>("[data-tour]")).find(
        (candidate) => candidate.dataset.tour === target,
      );
      if (!element) return;
      element.classList.add(HIGHLIGHT);
      element.scrollIntoView?.({ behavior: "smooth", block: "nearest" });
    }, OUTLINE_DELAY_MS);
    return () => {
      clearTimeout(timer);
      clearHighlights();
    };
  }, [current, pathname]);

  const registerGuard = useCallback((next: Guard) => {
    guard.current = next;
    return () => {
      if (guard.current === next) guard.current = null;
    };
  }, []);

  const value = useMemo<GuideValue>(
    () => ({
      start: () => void start(),
      active,
      registerGuard,
      step: active && inProject ? (current?.workspaceStep ?? null) : null,
    }),
    [start, active, registerGuard, inProject, current],
  );

  const waiting = Boolean(current?.waits) && !inProject;
  const last = index === steps.length - 1;

  return (
    <GuideContext.Provider value={value}>
      <div className={cn("free-tour-shell", active && "guiding")}>
        {current && (
          <section className="free-guide" aria-label="Walkthrough">
            <div className="free-guide-heading">
              <strong>{`Getting started \u00b7 ${index + 1} of ${steps.length}: ${current.title}`}</strong>
              <button type="button" onClick={() => setMinimised((shown) => !shown)}>
                {minimised ? "Show guide" : "Minimize"}
              </button>
              <button type="button" onClick={() => void finish()}>
                Exit tutorial
              </button>
            </div>
            {!minimised && (
              <>
                <p>{current.text}</p>
                <div className="free-actions">
                  <button type="button" disabled={index === 0} onClick={() => void moveTo(index - 1)}>
                    Back
                  </button>
                  <button type="button" className="free-primary" disabled={waiting} onClick={() => void moveTo(index + 1)}>
                    {last ? "Finish tutorial" : "Next"}
                  </button>
                  {waiting && <span className="free-muted">Open or create a series below to continue.</span>}
                </div>
              </>
            )}
          </section>
        )}
        <div className="free-tour-screens">{children}</div>
      </div>

      <Dialog
        open={welcomeOpen}
        onOpenChange={(open) => {
          if (!open) {
            storeSeen();
            setWelcomeOpen(false);
          }
        }}
      >
        <DialogContent>
          <DialogHeader>
            <DialogTitle>Welcome to Veltrane</DialogTitle>
            <DialogDescription>
              Make your first vaduz, one step at a time. This optional tour walks through AI setup and costs, panels,
              story, script, voices and downloads. You can exit or replay it at any time with Tutorial at the top.
            </DialogDescription>
          </DialogHeader>
          <div className="free-actions">
            <button type="button" className="free-primary" onClick={() => void start()}>
              Start walkthrough
            </button>
            <button
              type="button"
              onClick={() => {
                storeSeen();
                setWelcomeOpen(false);
              }}
            >
              Maybe later
            </button>
          </div>
        </DialogContent>
      </Dialog>

      <Dialog open={aiPromptOpen} onOpenChange={setAiPromptOpen}>
        <DialogContent>
          <DialogHeader>
            <DialogTitle>Set up your AI before generating</DialogTitle>
            <DialogDescription>
              Your AI key or model is missing, or settings could not be checked. Open Settings to connect your provider.
              If it needs billing, add funds or activate the required plan there. You can still organize panels and
              review saved work.
            </DialogDescription>
          </DialogHeader>
          <div className="free-actions">
            <button
              type="button"
              className="free-primary"
              onClick={() => {
                setAiPromptOpen(false);
                navigate("/settings");
              }}
            >
              Open AI settings
            </button>
            <button type="button" onClick={() => setAiPromptOpen(false)}>
              I'll do this later
            </button>
          </div>
        </DialogContent>
      </Dialog>
    </GuideContext.Provider>
  );
}
