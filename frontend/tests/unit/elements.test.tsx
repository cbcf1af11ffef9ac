import { act, fireEvent, render, screen } from "@testing-library/react";
import { http, HttpResponse } from "msw";
import { setupServer } from "msw/node";
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { MemoryRouter, Route, Routes } from "react-router-dom";

vi.mock("firebase/auth", async () => (await import("./fakeFirebase")).authModule);
vi.mock("firebase/app", async () => (await import("./fakeFirebase")).appModule);

const { SponsorCard } = await import("@/components/SponsorCard");
const { PageHeader } = await import("@/components/PageHeader");
const { ProgressLine } = await import("@/components/ProgressLine");
const { ThemeProvider, useTheme } = await import("@/theme/ThemeProvider");
const { askConfirm } = await import("@/lib/confirm");
const { isServerTimingCloneError } = await import("@/lib/serverTiming");

let sponsors: () => Response = () => HttpResponse.json({ placements: [] });
const server = setupServer(http.get("*/api/sponsors", () => sponsors()));
beforeAll(() => server.listen({ onUnhandledRequest: "error" }));
afterAll(() => server.close());
afterEach(() => {
  document.documentElement.className = "";
});

const placement = (n: number) => ({ name: `Shop ${n}`, headline: `Deal ${n}`, url: `https://shop${n}.example.test` });

describe("SponsorCard", () => {
  it.each([["an empty list", () => HttpResponse.json({ placements: [] })], ["a failed call", () => HttpResponse.json({}, { status: 502 })]])(
    "with %s shows the sponsor space",
    async (_name, answer) => {
      sponsors = answer;
      render(<SponsorCard />);
      await act(async () => {});
      expect(screen.getByText("Sponsor space")).toBeTruthy();
      expect(screen.getByText("Anime, kelvo & creator gear")).toBeTruthy();
      expect(screen.getByText("No sponsor currently booked")).toBeTruthy();
      expect(screen.getByTestId("sponsor-megaphone")).toBeTruthy();
      expect(screen.queryByRole("button")).toBeNull();
    },
  );

  it("rotates three placements every 45 seconds", async () => {
    sponsors = () => HttpResponse.json({ placements: [placement(1), placement(2), placement(3)] });
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    render(<SponsorCard />);
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 20));
    });
    const shown = () => screen.getByRole("complementary", { name: "Sponsor placement" }).querySelector("strong")!.textContent;
    expect(shown()).toBe("Shop 1");
    expect(screen.getByText("Sponsored")).toBeTruthy();
    for (const expected of ["Shop 2", "Shop 3", "Shop 1"]) {
      await act(() => vi.advanceTimersByTimeAsync(44_999));
      expect(shown()).not.toBe(expected);
      await act(() => vi.advanceTimersByTimeAsync(1));
      expect(shown()).toBe(expected);
    }
    const open = vi.spyOn(window, "open").mockReturnValue(null);
    fireEvent.click(screen.getByRole("button", { name: "Visit Shop 1" }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(open).toHaveBeenCalledWith("https://shop1.example.test", "_blank", "noopener,noreferrer");
  });
});

describe("PageHeader", () => {
  const renderHeader = (props: Parameters<typeof PageHeader>[0]) =>
    render(
      <MemoryRouter initialEntries={["/project/p1"]}>
        <Routes>
          <Route path="/project/:id" element={<PageHeader {...props} />} />
          <Route path="/" element={<p>Series list</p>} />
          <Route path="/settings" element={<p>Settings screen</p>} />
        </Routes>
      </MemoryRouter>,
    );

  it.each([
    ["Veltrane", "Vaduz studio"],
    ["Settings", "Veltrane"],
  ])("under the title %s reads %s", (title, line) => {
    renderHeader({ title });
    expect(screen.getByRole("heading", { name: title })).toBeTruthy();
    expect(screen.getByText(line)).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Tutorial" })).toBeNull();
  });

  it("holds a guarded navigation until the answer and goes only on yes", async () => {
    let answer: (yes: boolean) => void = () => {};
    const guard = vi.fn(() => new Promise<boolean>((resolve) => (answer = resolve)));
    renderHeader({ onNavigate: guard });
    fireEvent.click(screen.getByRole("link", { name: "Back" }));
    expect(guard).toHaveBeenCalled();
    await act(async () => answer(false));
    expect(screen.queryByText("Series list")).toBeNull();
    fireEvent.click(screen.getByRole("link", { name: "Settings" }));
    await act(async () => answer(true));
    expect(screen.getByText("Settings screen")).toBeTruthy();
  });
});

describe("theme", () => {
  function Switch() {
    const { theme, setTheme } = useTheme();
    return (
      <button type="button" onClick={() => setTheme(theme === "light" ? "dark" : "light")}>
        {theme}
      </button>
    );
  }

  it.each([
    ["light", "light"],
    ["dark", "dark"],
    ["Light", "dark"],
    [null, "dark"],
  ])("stored %s gives %s", (stored, theme) => {
    if (stored !== null) localStorage.setItem("vaduz-appearance", stored);
    render(
      <ThemeProvider>
        <Switch />
      </ThemeProvider>,
    );
    expect(screen.getByRole("button").textContent).toBe(theme);
    expect(document.documentElement.classList.contains("light")).toBe(theme === "light");
    expect(document.documentElement.classList.contains("dark")).toBe(theme === "dark");
    expect(document.documentElement.style.colorScheme).toBe(theme);
  });

  it("switches at once and survives storage that refuses", () => {
    const setItem = vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("full", "QuotaExceededError");
    });
    render(
      <ThemeProvider>
        <Switch />
      </ThemeProvider>,
    );
    fireEvent.click(screen.getByRole("button"));
    expect(document.documentElement.classList.contains("light")).toBe(true);
    setItem.mockRestore();
  });

  it("outside a provider reads dark", () => {
    render(<Switch />);
    expect(screen.getByRole("button").textContent).toBe("dark");
  });
});

describe("small pieces", () => {
  it("shows progress with 0 for a missing value", () => {
    render(<ProgressLine label="Voicing" value={undefined} />);
    expect(screen.getByRole("status").textContent).toBe("Voicing 0%");
    expect((screen.getByRole("progressbar") as HTMLProgressElement).value).toBe(0);
  });

  it.each([
    ["a promise of true", () => Promise.resolve(true), true],
    ["a promise of false", () => Promise.resolve(false), false],
    ["true at once", () => true, true],
    ["false at once", () => false, false],
    ["a closed box", () => Promise.reject(new Error("closed")), false],
  ])("a confirm answering %s counts as %s", async (_name, answer, yes) => {
    vi.spyOn(window, "confirm").mockImplementation(answer as unknown as () => boolean);
    expect(await askConfirm("Discard unsaved narration edits?")).toBe(yes);
  });

  it("silences only the server-timing clone error", () => {
    expect(isServerTimingCloneError(new DOMException("Failed to clone PerformanceServerTiming", "DataCloneError"))).toBe(true);
    expect(isServerTimingCloneError(new DOMException("other", "DataCloneError"))).toBe(false);
    expect(isServerTimingCloneError(new Error("PerformanceServerTiming"))).toBe(false);
  });
});
