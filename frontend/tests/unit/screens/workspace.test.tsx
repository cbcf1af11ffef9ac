import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import { http, HttpResponse } from "msw";
import type { ReactNode } from "react";
import { describe, expect, it, vi } from "vitest";
import { ANALYSIS, changes, chapter, confirmAnswering, gets, line, panel, project, projects, resetWorld, runWorld, server, showAt } from "./world";

vi.mock("firebase/auth", async () => (await import("../fakeFirebase")).authModule);
vi.mock("firebase/app", async () => (await import("../fakeFirebase")).appModule);

const { GuideContext } = await import("@/guide/GuideProvider");
const { AuthContext } = await import("@/auth/AuthProvider");

runWorld();

const tick = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const settle = () => act(async () => {});

describe("polling", () => {
  it("reloads every 2000 ms while a chapter is analyzing and stops once it is analyzed", async () => {
    resetWorld(project({ chapters: [chapter({ status: "analyzing", panels: [panel(1)] })] }));
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    await showAt("/project/p1");
    await screen.findByText("Chapter 1", { selector: "h2" });
    expect(gets()).toBe(1);
    await tick(1999);
    expect(gets()).toBe(1);
    await tick(1);
    expect(gets()).toBe(2);
    projects.get("p1")!.chapters[0].status = "analyzed";
    await tick(2000);
    expect(gets()).toBe(3);
    await screen.findByText("analyzed");
    await tick(6000);
    expect(gets()).toBe(3);
  });

  it.each([
    ["a chapter rendering", project({ chapters: [chapter({ status: "rendering" })] })],
    ["an autopilot running", project({ production_status: "running" })],
    ["matching", project({ production_status: "matching" })],
  ])("does not poll for %s", async (_name, stored) => {
    resetWorld(stored);
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    await showAt("/project/p1");
    await screen.findByText("Chapter 1", { selector: "h2" });
    await tick(6000);
    expect(gets()).toBe(1);
  });

  it("polls while exporting", async () => {
    resetWorld(project({ production_status: "exporting" }));
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    await showAt("/project/p1");
    await screen.findByText("Chapter 1", { selector: "h2" });
    await tick(4000);
    expect(gets()).toBe(3);
  });

  it("drops a poll answer older than the reload already shown and keeps polling", async () => {
    resetWorld(project({ chapters: [chapter({ status: "analyzing", progress: 40, panels: [panel(1)], analysis: ANALYSIS })] }));
    let release: () => void = () => {};
    let count = 0;
    server.use(
      http.get("*/api/projects/p1", async () => {
        count += 1;
        const snapshot = structuredClone(projects.get("p1")!);
        if (count === 2) await new Promise<void>((done) => (release = done));
        return HttpResponse.json(snapshot);
      }),
    );
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    await showAt("/project/p1");
    fireEvent.click(await screen.findByRole("button", { name: "2. Story" }));
    await screen.findByText("Reading panels 40%");
    projects.get("p1")!.chapters[0].status = "analyzed";
    await tick(2000); // poll 2: idle, held back
    await tick(2000); // poll 3: idle, shown
    await screen.findByRole("button", { name: "Analyze again" });
    await waitFor(() => expect((screen.getByRole("button", { name: "Analyze again" }) as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(screen.getByRole("button", { name: "Analyze again" }));
    await screen.findByText("Reading panels 0%");
    release(); // the stale idle answer arrives last
    await settle();
    await settle();
    expect(screen.getByText("Reading panels 0%")).toBeTruthy();
    const before = count;
    await tick(2000);
    expect(count).toBe(before + 1);
  });

  it("shows Project not found for an unknown series and never polls", async () => {
    resetWorld();
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    await showAt("/project/nope");
    expect((await screen.findByRole("alert")).textContent).toBe("Project not found");
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Veltrane");
    await tick(6000);
    expect(gets("/projects/nope")).toBe(1);
  });
});

describe("chapters", () => {
  it("adds a chapter from the empty state and opens its Panels step", async () => {
    resetWorld(project({ chapters: [] }));
    await showAt("/project/p1");
    expect(await screen.findByText("No chapters yet")).toBeTruthy();
    expect(screen.getByText("Generate or save narration to enable downloads.")).toBeTruthy();
    const [, emptyStateButton] = screen.getAllByRole("button", { name: "Add chapter" });
    fireEvent.click(emptyStateButton);
    expect(await screen.findByText("Chapter 1", { selector: "h2" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "1. Panels" }).getAttribute("aria-current")).toBe("step");
  });

  it("deleting the selected chapter asks and keeps the step", async () => {
    resetWorld(project({ chapters: [chapter(), chapter({ id: "c2", number: 2, title: "Chapter 2" })] }));
    server.use(
      http.delete("*/api/projects/p1/chapters/c1", () => {
        const stored = projects.get("p1")!;
        stored.chapters = [{ ...stored.chapters[1], number: 1, title: "Chapter 1" }];
        return HttpResponse.json(stored);
      }),
    );
    await showAt("/project/p1");
    fireEvent.click(await screen.findByRole("button", { name: "2. Story" }));
    const ask = confirmAnswering(false);
    fireEvent.click(screen.getByRole("button", { name: "Delete chapter" }));
    await waitFor(() => expect(ask).toHaveBeenCalledWith("Delete chapter 1 and its media?"));
    await settle();
    expect(changes()).toEqual([]);
    confirmAnswering(true);
    fireEvent.click(screen.getByRole("button", { name: "Delete chapter" }));
    await waitFor(() => expect(screen.getByRole("button", { name: /Chapter 1/ }).className).toContain("selected"));
    expect(screen.getByRole("button", { name: "2. Story" }).getAttribute("aria-current")).toBe("step");
  });
});

describe("the leave guard with unsaved narration", () => {
  it("asks on tabs, chapters, sidebar add, header, account menu and tour, and a later no keeps the edits", async () => {
    resetWorld(
      project({
        chapters: [
          chapter({ status: "scripted", panels: [panel(1)], analysis: ANALYSIS, segments: [line(1)] }),
          chapter({ id: "c2", number: 2, title: "Chapter 2" }),
        ],
      }),
    );
    let tourGuard: (() => boolean | Promise<boolean>) | null = null;
    const logout = vi.fn(async () => {});
    const wrap = (children: ReactNode) => (
      <AuthContext.Provider value={{ user: { displayName: "Reader", email: "r@example.test" } as never, logout }}>
        <GuideContext.Provider
          value={{
            start: () => {},
            active: false,
            step: null,
            registerGuard: (guard) => {
              tourGuard = guard;
              return () => {
                if (tourGuard === guard) tourGuard = null;
              };
            },
          }}
        >
          {children}
        </GuideContext.Provider>
      </AuthContext.Provider>
    );
    await showAt("/project/p1", wrap);
    fireEvent.click(await screen.findByRole("button", { name: "3. Script" }));
    fireEvent.change(await screen.findByLabelText("Narration for panel 1"), { target: { value: "Edited" } });
    expect(screen.getByText("Unsaved")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Download script" }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText("Save your script edits before downloading.")).toBeTruthy();

    const ask = confirmAnswering(false);
    const attempts: [string, () => unknown][] = [
      ["tab", () => fireEvent.click(screen.getByRole("button", { name: "1. Panels" }))],
      ["chapter", () => fireEvent.click(screen.getByRole("button", { name: /Chapter 2/ }))],
      ["full", () => fireEvent.click(screen.getByRole("button", { name: "Full vaduz" }))],
      ["sidebar add", () => fireEvent.click(screen.getByRole("button", { name: "Add chapter" }))],
      ["header back", () => fireEvent.click(screen.getByRole("link", { name: "Back" }))],
      ["header settings", () => fireEvent.click(screen.getByRole("link", { name: "Settings" }))],
      ["tour", () => tourGuard!()],
    ];
    for (const [name, attempt] of attempts) {
      const before = ask.mock.calls.length;
      await act(async () => {
        await attempt();
      });
      expect([name, ask.mock.calls.length]).toEqual([name, before + 1]);
      expect(ask).toHaveBeenLastCalledWith("Discard unsaved narration edits?");
      expect((screen.getByLabelText("Narration for panel 1") as HTMLTextAreaElement).value).toBe("Edited");
    }
    // The account menu's sign-out asks the same question.
    const trigger = screen.getByRole("button", { name: /^Account menu: / });
    fireEvent.keyDown(trigger, { key: "Enter" });
    const signOut = await screen.findByRole("menuitem", { name: "Sign out" });
    const before = ask.mock.calls.length;
    await act(async () => {
      fireEvent.click(signOut);
    });
    await waitFor(() => expect(ask.mock.calls.length).toBe(before + 1));
    await settle();
    expect(logout).not.toHaveBeenCalled();
    expect(screen.getByTestId("where").textContent).toBe("/project/p1");
    expect(changes()).toEqual([]);
    expect((screen.getByLabelText("Narration for panel 1") as HTMLTextAreaElement).value).toBe("Edited");

    // A yes lets the tab change go on and drops the edits.
    confirmAnswering(true);
    fireEvent.click(screen.getByRole("button", { name: "1. Panels" }));
    await screen.findByText("Cut panels");
  });
});
