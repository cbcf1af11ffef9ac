import { act, fireEvent, render, screen } from "@testing-library/react";
import { http, HttpResponse } from "msw";
import { setupServer } from "msw/node";
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { MemoryRouter, Route, Routes, useLocation } from "react-router-dom";
import { announce, fakeUser, resetFakeFirebase } from "./fakeFirebase";

vi.mock("firebase/auth", async () => (await import("./fakeFirebase")).authModule);
vi.mock("firebase/app", async () => (await import("./fakeFirebase")).appModule);

const { AuthProvider } = await import("@/auth/AuthProvider");
const { GuideProvider, useGuide } = await import("@/guide/GuideProvider");
const { tourSteps } = await import("@/guide/tourSteps");

let settings: object | string = { llm_provider: "gemini", llm_model: "m", keys: { gemini: true } };
const server = setupServer(http.get("*/api/settings", () => HttpResponse.json(settings as never)));
beforeAll(() => server.listen({ onUnhandledRequest: "error" }));
afterAll(() => server.close());
beforeEach(() => resetFakeFirebase());

function Where() {
  const guide = useGuide();
  const { pathname } = useLocation();
  return (
    <div>
      <p data-testid="where">{pathname}</p>
      <p data-testid="step">{String(guide?.step)}</p>
      <div data-tour="ai">provider section</div>
      <div data-tour="api-help">help box</div>
      <button type="button" onClick={() => guide?.start()}>
        Tutorial
      </button>
    </div>
  );
}

async function renderTour(path = "/") {
  render(
    <AuthProvider>
      <MemoryRouter initialEntries={[path]}>
        <GuideProvider>
          <Routes>
            <Route path="*" element={<Where />} />
          </Routes>
        </GuideProvider>
      </MemoryRouter>
    </AuthProvider>,
  );
  await act(async () => {});
}

const click = (name: string) => act(async () => fireEvent.click(screen.getByRole("button", { name })));

describe("welcome", () => {
  it("greets each user once; Maybe later is remembered per user", async () => {
    announce(fakeUser({ uid: "alice" }));
    await renderTour();
    expect(screen.getByText("Welcome to Veltrane")).toBeTruthy();
    await click("Maybe later");
    expect(screen.queryByText("Welcome to Veltrane")).toBeNull();
    expect(localStorage.getItem("veltrane-consumer-guide-v1:alice")).toBe("seen");

    await act(async () => announce(fakeUser({ uid: "bob" })));
    expect(screen.getByText("Welcome to Veltrane")).toBeTruthy();
    await act(async () => announce(fakeUser({ uid: "alice" })));
    expect(screen.queryByText("Welcome to Veltrane")).toBeNull();
  });

  it("closing the dialog with Escape also counts as seen", async () => {
    announce(fakeUser({ uid: "carol" }));
    await renderTour();
    await act(async () => fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" }));
    expect(localStorage.getItem("veltrane-consumer-guide-v1:carol")).toBe("seen");
  });
});

describe("tour", () => {
  beforeEach(() => {
    localStorage.setItem("veltrane-consumer-guide-v1:user-1", "seen");
    announce(fakeUser());
  });

  it("opens settings and outlines the provider section 250 ms later", async () => {
    await renderTour("/project/p1");
    vi.useFakeTimers();
    await click("Tutorial");
    expect(screen.getByTestId("where").textContent).toBe("/settings");
    expect(screen.getByRole("region", { name: "Walkthrough" }).textContent).toContain("Getting started · 1 of 9: Connect your AI");
    await act(() => vi.advanceTimersByTimeAsync(249));
    expect(screen.getByText("provider section").className).not.toContain("free-tour-highlight");
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(screen.getByText("provider section").className).toContain("free-tour-highlight");

    await click("Next");
    await act(() => vi.advanceTimersByTimeAsync(250));
    expect(screen.getByText("provider section").className).not.toContain("free-tour-highlight");
    expect(screen.getByText("help box").className).toContain("free-tour-highlight");
    expect(screen.getByTestId("where").textContent).toBe("/settings");
  });

  it("waits on step 3 until a series is open, then follows the workspace steps", async () => {
    await renderTour("/project/p9");
    await click("Tutorial");
    await click("Next");
    await click("Next");
    expect(screen.getByTestId("where").textContent).toBe("/");
    expect(screen.getByRole("button", { name: "Next" })).toHaveProperty("disabled", true);
    expect(screen.getByText("Open or create a series below to continue.")).toBeTruthy();
    await click("Back");
    await click("Next");
    expect(screen.getByRole("button", { name: "Next" })).toHaveProperty("disabled", true);
  });

  it("asks the registered guard before moving and stays on no", async () => {
    let guide: ReturnType<typeof useGuide> = null;
    function Capture() {
      guide = useGuide();
      return null;
    }
    render(
      <AuthProvider>
        <MemoryRouter initialEntries={["/"]}>
          <GuideProvider>
            <Capture />
            <Where />
          </GuideProvider>
        </MemoryRouter>
      </AuthProvider>,
    );
    await act(async () => {});
    await click("Tutorial");
    let answer: (yes: boolean) => void = () => {};
    const guard = vi.fn(() => new Promise<boolean>((resolve) => (answer = resolve)));
    let unregister = () => {};
    act(() => {
      unregister = guide!.registerGuard(guard);
    });
    await click("Next");
    expect(guard).toHaveBeenCalledTimes(1);
    await act(async () => answer(false));
    expect(screen.getByRole("region", { name: "Walkthrough" }).textContent).toContain("1 of 9");
    await click("Next");
    await act(async () => answer(true));
    expect(screen.getByRole("region", { name: "Walkthrough" }).textContent).toContain("2 of 9");
    act(() => unregister());
    await click("Next");
    expect(guard).toHaveBeenCalledTimes(2);
  });

  it.each([
    [{ llm_provider: "gemini", llm_model: "m", keys: { gemini: true } }, false],
    [{ llm_provider: "gemini", llm_model: "  ", keys: { gemini: true } }, true],
    [{ llm_provider: "ollama", llm_model: "m", keys: { gemini: true, ollama: false } }, true],
    ["fail", true],
  ])("finishing with settings %j opens the AI prompt: %s", async (answer, prompt) => {
    settings = answer;
    if (answer === "fail") server.use(http.get("*/api/settings", () => HttpResponse.json({ detail: "x" }, { status: 500 })));
    await renderTour();
    await click("Tutorial");
    await click("Minimize");
    expect(screen.getByRole("button", { name: "Show guide" })).toBeTruthy();
    await click("Exit tutorial");
    expect(screen.queryByRole("region", { name: "Walkthrough" })).toBeNull();
    expect(Boolean(screen.queryByText("Set up your AI before generating"))).toBe(prompt);
    server.resetHandlers();
  });
});

describe("texts", () => {
  it("names Notepad only on Windows", () => {
    expect(tourSteps(true)[8].text).toContain("can be opened in Notepad or a text editor.");
    expect(tourSteps(false)[8].text).toContain("can be opened in a text editor.");
    expect(tourSteps(false)[8].text).not.toContain("Notepad");
    expect(tourSteps(false)).toHaveLength(9);
  });
});
