import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { changes, chapter, confirmAnswering, line, panel, project, resetWorld, sent, runWorld, server, showAt } from "./world";

vi.mock("firebase/auth", async () => (await import("../fakeFirebase")).authModule);
vi.mock("firebase/app", async () => (await import("../fakeFirebase")).appModule);

const { cardFacts } = await import("@/screens/projects/ProjectsHome");
const { isProjectBusy } = await import("@/screens/workspace/model");

runWorld();

const voiced = (n: number) => ({ ...line(n), audio_filename: `a${n}.mp3`, duration: 1 });

describe("series cards", () => {
  it.each([
    ["no panels anywhere", project({ chapters: [chapter(), chapter({ id: "c2" })] }), null, 0, "In progress"],
    ["the second chapter's first panel", project({ chapters: [chapter(), chapter({ id: "c2", panels: [panel(4), panel(5)] })] }), "k4", 0, "In progress"],
    ["a chapter without segments is not narrated", project({ chapters: [chapter({ segments: [] })] }), null, 0, "In progress"],
    ["one line without audio", project({ chapters: [chapter({ segments: [voiced(1), line(2)] })] }), null, 0, "In progress"],
    ["every line with audio", project({ chapters: [chapter({ segments: [voiced(1), voiced(2)] }), chapter({ id: "c2" })] }), null, 1, "In progress"],
    ["a finished video", project({ export_video: { filename: "v.mp4", path: "/v", duration: 3 } }), null, 0, "MP4 ready"],
    ["busy wins over a video", project({ production_status: "exporting", export_video: { filename: "v.mp4", path: "/v", duration: 3 } }), null, 0, "Processing"],
    ["a chapter analyzing", project({ chapters: [chapter({ status: "analyzing" })] }), null, 0, "Processing"],
  ])("%s", (_name, item, first, narrated, status) => {
    const facts = cardFacts(item);
    expect([facts.firstPanel?.id ?? null, facts.narrated, facts.status]).toEqual([first, narrated, status]);
  });

  it.each([
    ["idle", {}, false],
    ["exporting", { production_status: "exporting" }, true],
    ["running (autopilot)", { production_status: "running" }, false],
    ["matching", { production_status: "matching" }, false],
    ["a chapter rendering", { chapters: [chapter({ status: "rendering" })] }, false],
    ["a chapter scripting", { chapters: [chapter({ status: "scripting" })] }, true],
    ["a chapter voicing", { chapters: [chapter({ status: "voicing" })] }, true],
  ])("busy when %s: %s", (_name, fields, busy) => {
    expect(isProjectBusy(project(fields))).toBe(busy);
  });
});

describe("series list", () => {
  it("creates a series from the trimmed title and opens it", async () => {
    resetWorld();
    await showAt("/");
    await screen.findByText("No series yet");
    const button = screen.getByRole("button", { name: "New series" }) as HTMLButtonElement;
    fireEvent.change(screen.getByLabelText("Series title"), { target: { value: "   " } });
    expect(button.disabled).toBe(true);
    fireEvent.change(screen.getByLabelText("Series title"), { target: { value: "  Demo  " } });
    fireEvent.submit(button.closest("form")!);
    await waitFor(() => expect(screen.getByTestId("where").textContent).toBe("/project/p1"));
    expect(changes()).toEqual([{ method: "POST", path: "/projects", body: { title: "Demo" } }]);
  });

  it("shows the count, the card and asks before deleting", async () => {
    resetWorld(project({ chapters: [chapter({ panels: [panel(1)] })] }));
    await showAt("/");
    expect(await screen.findByText("1 projects")).toBeTruthy();
    expect(screen.getByText("1 chapters / 0 narrated")).toBeTruthy();
    expect(screen.getByText("In progress").className).toBe("free-muted");
    expect(screen.getByRole("img", { name: "Demo panel" }).getAttribute("src")).toBe("/api/thumbs/p1/c1/k1.png");
    const ask = confirmAnswering(false);
    fireEvent.click(screen.getByRole("button", { name: "Delete Demo" }));
    await waitFor(() => expect(ask).toHaveBeenCalledWith('Delete "Demo" and its saved media?'));
    await act(async () => {});
    expect(changes()).toEqual([]);

    confirmAnswering(true);
    fireEvent.click(screen.getByRole("button", { name: "Delete Demo" }));
    await screen.findByText("No series yet");
    expect(changes()).toEqual([{ method: "DELETE", path: "/projects/p1", body: undefined }]);
  });

  it("keeps cards and shows the failure of a later load", async () => {
    resetWorld(project({ production_status: "exporting" }));
    await showAt("/");
    await screen.findByText("Processing");
    expect((screen.getByRole("button", { name: "Delete Demo" }) as HTMLButtonElement).disabled).toBe(true);
    const { http, HttpResponse } = await import("msw");
    server.use(http.get("*/api/projects", () => HttpResponse.json({ detail: "Store unreadable." }, { status: 500 })));
    fireEvent.click(screen.getByRole("button", { name: "Refresh projects" }));
    expect((await screen.findByRole("alert")).textContent).toBe("Store unreadable.");
    expect(screen.getByText("Demo")).toBeTruthy();
    expect(sent.length).toBeGreaterThan(0);
  });
});
