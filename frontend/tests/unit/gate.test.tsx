import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("firebase/auth", async () => (await import("./fakeFirebase")).authModule);
vi.mock("firebase/app", async () => (await import("./fakeFirebase")).appModule);
vi.mock("@/screens/StudioRoutes", () => ({ StudioRoutes: () => <p>Screens shown</p> }));

const { EngineGate, waitForEngine, ENGINE_WAIT_MS } = await import("@/gate/EngineGate");

type Answer = "ok" | "500" | "refused" | "hang";

/** A fetch whose answers follow `plan` (the last entry repeats); records the addresses asked. */
function stubFetch(plan: Answer[]) {
  const asked: string[] = [];
  const fetchStub = vi.fn((address: string, init?: RequestInit) => {
    asked.push(address);
    const answer = plan[Math.min(asked.length - 1, plan.length - 1)];
    if (answer === "ok") return Promise.resolve(new Response("{}", { status: 200 }));
    if (answer === "500") return Promise.resolve(new Response("", { status: 500 }));
    if (answer === "refused") return Promise.reject(new TypeError("Failed to fetch"));
    return new Promise<Response>((_resolve, reject) => {
      init?.signal?.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError")));
    });
  });
  vi.stubGlobal("fetch", fetchStub);
  return { asked, fetchStub };
}

const shell = () => {
  const invoke = vi.fn(async (command: string) => {
    if (command === "engine_log_path") return "/home/u/.kelvo/logs/engine.log";
    return null;
  });
  window.__KELVO_SHELL__ = { invoke };
  return invoke;
};

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.unstubAllGlobals();
});

describe("waitForEngine", () => {
  it("answers as soon as GET /api/ answers 2xx", async () => {
    shell();
    const { asked } = stubFetch(["500", "refused", "ok"]);
    const run = waitForEngine();
    await vi.advanceTimersByTimeAsync(2_000);
    await expect(run).resolves.toBe(true);
    expect(asked).toEqual(Array(3).fill("http://127.0.0.1:8776/api/"));
  });

  it("gives up after the limit when the engine answers 500", async () => {
    shell();
    const { asked } = stubFetch(["500"]);
    let outcome: boolean | undefined;
    void waitForEngine().then((value) => (outcome = value));
    await vi.advanceTimersByTimeAsync(ENGINE_WAIT_MS - 500);
    expect(outcome).toBeUndefined();
    await vi.advanceTimersByTimeAsync(1_000);
    expect(outcome).toBe(false);
    expect(asked.length).toBeGreaterThan(90);
  });

  it("abandons an attempt that never answers, so a silent port still ends the wait", async () => {
    shell();
    const { asked } = stubFetch(["hang"]);
    let outcome: boolean | undefined;
    void waitForEngine().then((value) => (outcome = value));
    await vi.advanceTimersByTimeAsync(3_000);
    expect(asked).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(400);
    expect(asked).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(ENGINE_WAIT_MS);
    expect(outcome).toBe(false);
    expect(asked.length).toBeLessThanOrEqual(13);
  });
});

describe("EngineGate", () => {
  it("in a plain browser shows the screens at once, without a probe", () => {
    const { fetchStub } = stubFetch(["refused"]);
    render(<EngineGate />);
    expect(screen.getByText("Screens shown")).toBeTruthy();
    expect(fetchStub).not.toHaveBeenCalled();
  });

  it("in the shell waits for the engine, then shows the screens", async () => {
    shell();
    stubFetch(["refused", "ok"]);
    render(<EngineGate />);
    expect(screen.getByText("Starting the engine…")).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(500));
    expect(screen.getByText("Screens shown")).toBeTruthy();
    expect(screen.queryByText("The local engine did not start.")).toBeNull();
  });

  it("says the engine did not start, shows the log, and retries with a fresh limit", async () => {
    const invoke = shell();
    const { asked } = stubFetch(["500"]);
    render(<EngineGate />);
    await act(() => vi.advanceTimersByTimeAsync(ENGINE_WAIT_MS + 1_000));
    expect(screen.getByText("The local engine did not start.")).toBeTruthy();
    // The shell's command bridge is a piece of the page loaded on first use.
    await act(async () => {
      await vi.dynamicImportSettled();
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(screen.getByTestId("engine-log-path").textContent).toBe("/home/u/.kelvo/logs/engine.log");
    fireEvent.click(screen.getByRole("button", { name: "Open log" }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(invoke).toHaveBeenCalledWith("open_path", { path: "/home/u/.kelvo/logs/engine.log" });

    const before = asked.length;
    fireEvent.click(screen.getByRole("button", { name: "Retry connection" }));
    expect(screen.getByText("Starting the engine…")).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(ENGINE_WAIT_MS - 1_000));
    expect(screen.getByText("Starting the engine…")).toBeTruthy();
    expect(asked.length).toBeGreaterThan(before);
    await act(() => vi.advanceTimersByTimeAsync(2_000));
    expect(screen.getByText("The local engine did not start.")).toBeTruthy();
  });

  it("in the second desktop host offers only the retry", async () => {
    window.pywebview = { api: {} };
    stubFetch(["refused"]);
    render(<EngineGate />);
    await act(() => vi.advanceTimersByTimeAsync(ENGINE_WAIT_MS + 1_000));
    expect(screen.getByText("The local engine did not start.")).toBeTruthy();
    expect(screen.queryByTestId("engine-log-path")).toBeNull();
    expect(screen.queryByRole("button", { name: "Open log" })).toBeNull();
    expect(screen.getByRole("button", { name: "Retry connection" })).toBeTruthy();
  });
});
