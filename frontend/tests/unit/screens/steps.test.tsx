import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { http, HttpResponse } from "msw";
import { toast } from "sonner";
import { describe, expect, it, vi } from "vitest";
import { ANALYSIS, changes, chapter, character, confirmAnswering, line, panel, project, resetWorld, sent, runWorld, server, showAt } from "./world";

vi.mock("firebase/auth", async () => (await import("../fakeFirebase")).authModule);
vi.mock("firebase/app", async () => (await import("../fakeFirebase")).appModule);

const { panelFiles } = await import("@/screens/panels/PanelsStep");

runWorld();

const settle = () => act(async () => {});
const file = (name: string) => new File(["x"], name, { type: "image/png" });
const disabled = (name: string) => (screen.getByRole("button", { name }) as HTMLButtonElement).disabled;

async function openStep(tab: string, ...chapters: ReturnType<typeof chapter>[]) {
  resetWorld(project({ chapters, cast: [] }));
  await showAt("/project/p1");
  fireEvent.click(await screen.findByRole("button", { name: tab }));
}

describe("panels step", () => {
  it.each([
    [["Panel 9.PNG", "Panel 10.jpg", "panel 1.webp"], ["panel 1.webp", "Panel 9.PNG", "Panel 10.jpg"]],
    [["page10.gif", "notes.txt", "page2.bmp", "page1.JPEG"], ["page1.JPEG", "page2.bmp", "page10.gif"]],
    [["a.svg", "b.tiff"], []],
  ])("keeps and orders %j as %j", (names, expected) => {
    expect(panelFiles(names.map(file)).map((item) => item.name)).toEqual(expected);
  });

  it("uploads the chosen files in reading order, clears the chooser and says Panels added", async () => {
    await openStep("1. Panels", chapter());
    await screen.findByText("Cut panels");
    const chooser = screen.getByTestId("panel-files") as HTMLInputElement;
    fireEvent.change(chooser, { target: { files: ["Panel 9.PNG", "Panel 10.jpg", "panel 1.webp", "read me.txt"].map(file) } });
    expect(await screen.findByText("Panels added")).toBeTruthy();
    expect(changes()).toEqual([{ method: "POST", path: "/projects/p1/chapters/c1/panels", body: ["panel 1.webp", "Panel 9.PNG", "Panel 10.jpg"] }]);
    expect(chooser.value).toBe("");
  });

  it("shows a panel full size inside the studio, never through a link out of it", async () => {
    await openStep("1. Panels", chapter({ panels: [panel(1), panel(2)] }));
    await screen.findByText("Cut panels");
    expect(document.querySelector(".free-panels a")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Show panel 2" }));
    const view = await screen.findByRole("dialog", { name: "Panel 2" });
    expect(within(view).getByRole("img", { name: "Panel 2, full size" }).getAttribute("src")).toBe("/api/static/p1/c1/panels/k2.png");
  });

  it("refuses a selection without panel files", async () => {
    await openStep("1. Panels", chapter());
    await screen.findByText("Cut panels");
    fireEvent.drop(screen.getByText("PNG, JPEG, WebP, BMP, GIF").closest(".free-drop")!, { dataTransfer: { files: [file("notes.txt")] } });
    expect(await screen.findByText("Choose PNG, JPEG, WebP, BMP or GIF cut panels.")).toBeTruthy();
    expect(changes()).toEqual([]);
  });

  it("with an analysis asks before every change and a no sends nothing", async () => {
    await openStep("1. Panels", chapter({ status: "analyzed", panels: [panel(1), panel(2)], analysis: ANALYSIS }));
    await screen.findByText("2 panels");
    expect(disabled("Move panel 1 earlier")).toBe(true);
    expect(disabled("Move panel 2 later")).toBe(true);
    const ask = confirmAnswering(false);
    fireEvent.click(screen.getByRole("button", { name: "Move panel 1 later" }));
    fireEvent.click(screen.getByRole("button", { name: "Remove panel 2" }));
    fireEvent.change(screen.getByTestId("panel-files"), { target: { files: [file("p.png")] } });
    await waitFor(() => expect(ask).toHaveBeenCalledTimes(3));
    expect(new Set(ask.mock.calls.map(([question]) => question))).toEqual(
      new Set(["Changing panels clears this chapter's story, script, and voice. Continue?"]),
    );
    await settle();
    expect(changes()).toEqual([]);
    confirmAnswering(true);
    fireEvent.click(screen.getByRole("button", { name: "Move panel 1 later" }));
    await waitFor(() => expect(changes()).toEqual([{ method: "PUT", path: "/projects/p1/chapters/c1/panels/reorder", body: { panel_ids: ["k2", "k1"] } }]));
  });

  it("shows the engine's refusal as a toast", async () => {
    server.use(http.post("*/panels", () => HttpResponse.json({ detail: "Invalid image p.png: truncated" }, { status: 400 })));
    await openStep("1. Panels", chapter());
    await screen.findByText("Cut panels");
    fireEvent.change(screen.getByTestId("panel-files"), { target: { files: [file("p.png")] } });
    expect(await screen.findByText("Invalid image p.png: truncated")).toBeTruthy();
  });
});

describe("story step", () => {
  const cast = [
    character({ name: "Aya", role: "Lead", story: "", description: "A courier.", aliases: ["The Runner", "A."] }),
    character({ name: "Bo", role: "Rival", story: "Wants the prize.", description: "unused", aliases: [] }),
  ];

  it.each([
    ["panels, no analysis", chapter({ panels: [panel(1)] }), "Analyze story", false, "Story analysis is ready to start."],
    ["no panels", chapter(), "Analyze story", true, "No cut panels added yet."],
  ])("%s", async (_name, item, label, off, line) => {
    await openStep("2. Story", item);
    expect(await screen.findByText(line)).toBeTruthy();
    expect(disabled(label)).toBe(off);
  });

  it("shows summary, beats and cast, and asks before a new analysis only when a script exists", async () => {
    resetWorld(project({ cast, chapters: [chapter({ status: "scripted", panels: [panel(1)], analysis: ANALYSIS, segments: [line(1)] })] }));
    await showAt("/project/p1");
    fireEvent.click(await screen.findByRole("button", { name: "2. Story" }));
    expect(await screen.findByText("A summary.")).toBeTruthy();
    expect(screen.getByText("A courier.")).toBeTruthy();
    expect(screen.getByText("Also known as The Runner, A.")).toBeTruthy();
    expect(screen.getByText("Wants the prize.")).toBeTruthy();
    expect(screen.getAllByText(/^Also known as/)).toHaveLength(1);
    const ask = confirmAnswering(false);
    fireEvent.click(screen.getByRole("button", { name: "Analyze again" }));
    await waitFor(() =>
      expect(ask).toHaveBeenCalledWith("Analyze again? The current script and narration will be cleared after successful analysis."),
    );
    await settle();
    expect(changes()).toEqual([]);

  });

  it("analyzes again without a question when there is no script, keeping the old analysis in view", async () => {
    await openStep("2. Story", chapter({ status: "analyzed", panels: [panel(1)], analysis: ANALYSIS }));
    const ask = confirmAnswering(false);
    fireEvent.click(await screen.findByRole("button", { name: "Analyze again" }));
    expect(await screen.findByText("Reading panels 0%")).toBeTruthy();
    expect(ask).not.toHaveBeenCalled();
    expect(disabled("Analyze again")).toBe(true);
    expect(disabled("Continue to script")).toBe(true);
    expect(screen.getByText("A summary.")).toBeTruthy();
  });
});

describe("script step", () => {
  const scripted = () => chapter({ status: "scripted", panels: [panel(1), panel(2)], analysis: ANALYSIS, segments: [line(1), line(2), line(7)] });

  it("blank lines disable Save and Continue; a line without a panel has no picture", async () => {
    await openStep("3. Script", scripted());
    const first = (await screen.findByLabelText("Narration for panel 1")) as HTMLTextAreaElement;
    expect(disabled("Save")).toBe(true);
    expect(screen.queryByRole("img", { name: "Panel 7" })).toBeNull();
    expect(screen.getByRole("img", { name: "Panel 2" })).toBeTruthy();
    fireEvent.change(first, { target: { value: "   " } });
    expect(screen.getByText("Unsaved")).toBeTruthy();
    expect([disabled("Save"), disabled("Continue to voice")]).toEqual([true, true]);
    fireEvent.change(first, { target: { value: "Back again" } });
    expect([disabled("Save"), disabled("Continue to voice")]).toEqual([false, false]);
  });

  it("Continue to voice saves every line in order once and opens the voice step without asking", async () => {
    await openStep("3. Script", scripted());
    fireEvent.change(await screen.findByLabelText("Narration for panel 2"), { target: { value: "New two" } });
    const ask = confirmAnswering(false);
    fireEvent.click(screen.getByRole("button", { name: "Continue to voice" }));
    await waitFor(() => expect(screen.getByRole("button", { name: "4. Voice" }).getAttribute("aria-current")).toBe("step"));
    expect(changes()).toEqual([
      {
        method: "PUT",
        path: "/projects/p1/chapters/c1/script",
        body: { segments: [{ id: "s1", text: "Line 1" }, { id: "s2", text: "New two" }, { id: "s7", text: "Line 7" }] },
      },
    ]);
    expect(ask).not.toHaveBeenCalled();
    expect(await screen.findByText("Script saved")).toBeTruthy();
  });

  it("a refused save keeps the typed text, Unsaved and the step", async () => {
    server.use(http.put("*/script", () => HttpResponse.json({ detail: "Narration lines cannot be empty." }, { status: 422 })));
    await openStep("3. Script", scripted());
    fireEvent.change(await screen.findByLabelText("Narration for panel 1"), { target: { value: "Kept" } });
    fireEvent.click(screen.getByRole("button", { name: "Continue to voice" }));
    expect(await screen.findByText("Narration lines cannot be empty.")).toBeTruthy();
    expect((screen.getByLabelText("Narration for panel 1") as HTMLTextAreaElement).value).toBe("Kept");
    expect(screen.getByText("Unsaved")).toBeTruthy();
    expect(screen.getByRole("button", { name: "3. Script" }).getAttribute("aria-current")).toBe("step");
  });

  it("asks before generating over existing lines; the before-unload handler follows dirty", async () => {
    await openStep("3. Script", scripted());
    await screen.findByLabelText("Narration for panel 1");
    const unload = () => {
      const event = new Event("beforeunload", { cancelable: true });
      window.dispatchEvent(event);
      return event.defaultPrevented;
    };
    expect(unload()).toBe(false);
    fireEvent.change(screen.getByLabelText("Narration for panel 1"), { target: { value: "Edited" } });
    expect(unload()).toBe(true);
    const ask = confirmAnswering(false);
    fireEvent.click(screen.getByRole("button", { name: "Generate again" }));
    await waitFor(() => expect(ask).toHaveBeenCalledWith("Generate new narration? This replaces the current script and recorded voice."));
    await settle();
    expect(changes()).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    expect(await screen.findByText("Script saved")).toBeTruthy();
    await waitFor(() => expect(screen.queryByText("Unsaved")).toBeNull());
    expect(unload()).toBe(false);
  });

  it("without lines offers to generate and shows the writing line while scripting", async () => {
    await openStep("3. Script", chapter({ status: "scripting", panels: [panel(1)], analysis: ANALYSIS }));
    expect(await screen.findByText("Writing narration...")).toBeTruthy();
    expect(screen.getByText("Ready to write a new narration.")).toBeTruthy();
    expect(disabled("Generate narration")).toBe(true);
  });
});

describe("script download", () => {
  const voicedProject = () =>
    project({ title: "Demo", chapters: [chapter({ status: "scripted", panels: [panel(1)], analysis: ANALYSIS, segments: [line(1)] })] });
  const prepared = { filename: "script_0123456789ab.txt", suggested_name: "Demo_chapter_1_script.txt" };

  it.each([
    ["a path", "/home/r/Demo.txt", true],
    ["null (cancelled)", null, false],
  ])("in the shell, save_script answering %s", async (_name, answer, toastShown) => {
    const invoke = vi.fn(async () => answer);
    const success = vi.spyOn(toast, "success");
    window.__KELVO_SHELL__ = { invoke, label: "main" } as never;
    server.use(http.post("*/script-downloads", () => HttpResponse.json(prepared)));
    resetWorld(voicedProject());
    await showAt("/project/p1");
    fireEvent.click(await screen.findByRole("button", { name: "Download script" }));
    await waitFor(() => expect(invoke).toHaveBeenCalled());
    expect(invoke.mock.calls[0]).toEqual([
      "save_script",
      { projectId: "p1", filename: prepared.filename, suggestedName: prepared.suggested_name },
    ]);
    await waitFor(() => expect((screen.getByRole("button", { name: "Download script" }) as HTMLButtonElement).disabled).toBe(false));
    expect(success.mock.calls).toEqual(toastShown ? [["Script saved"]] : []);
  });

  it("in a browser downloads under the suggested name and revokes the address 1000 ms later", async () => {
    server.use(
      http.post("*/script-downloads", async ({ request }) => {
        sent.push({ method: "POST", path: "prepare", body: await request.json() });
        return HttpResponse.json(prepared);
      }),
      http.get("*/script-downloads/script_0123456789ab.txt", () => new HttpResponse("Line 1", { headers: { "Content-Type": "text/plain" } })),
    );
    URL.createObjectURL ??= () => "";
    URL.revokeObjectURL ??= () => {};
    const create = vi.spyOn(URL, "createObjectURL").mockReturnValue("blob:script");
    const revoke = vi.spyOn(URL, "revokeObjectURL").mockImplementation(() => {});
    const names: string[] = [];
    vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(function (this: HTMLAnchorElement) {
      names.push(`${this.download} ${this.href}`);
    });
    resetWorld(voicedProject());
    await showAt("/project/p1");
    fireEvent.change(await screen.findByLabelText("Download scope"), { target: { value: "project" } });
    // Timers of a second and more are held here; shorter ones (the client's own) run as usual.
    const held: [() => void, number][] = [];
    const realSetTimeout = window.setTimeout;
    vi.spyOn(window, "setTimeout").mockImplementation(((run: () => void, ms?: number) => {
      if ((ms ?? 0) >= 1000) return held.push([run, ms!]);
      return realSetTimeout(run, ms);
    }) as typeof window.setTimeout);
    fireEvent.click(screen.getByRole("button", { name: "Download script" }));
    await waitFor(() => expect(names).toEqual(["Demo_chapter_1_script.txt blob:script"]), { timeout: 5000 });
    expect(sent.find((request) => request.path === "prepare")?.body).toEqual({ chapter_id: null, format: "txt" });
    expect(create).toHaveBeenCalledTimes(1);
    expect(revoke).not.toHaveBeenCalled();
    const revokeLater = held.filter(([, ms]) => ms === 1000);
    expect(revokeLater).toHaveLength(1);
    revokeLater[0][0]();
    expect(revoke).toHaveBeenCalledWith("blob:script");
  });
});

describe("step headings", () => {
  it("titles every step at one level, with the story's parts a level below", async () => {
    resetWorld(project({ chapters: [chapter({ status: "scripted", panels: [panel(1)], analysis: ANALYSIS, segments: [line(1)] })], cast: [] }));
    await showAt("/project/p1");
    const titles: Record<string, string> = {
      "1. Panels": "Cut panels",
      "2. Story": "Story & cast",
      "3. Script": "Narration script",
      "4. Voice": "Narration voice",
      "5. MP4": "Export MP4",
    };
    for (const [tab, title] of Object.entries(titles)) {
      fireEvent.click(await screen.findByRole("button", { name: tab }));
      expect((await screen.findByRole("heading", { name: title })).tagName, tab).toBe("H2");
    }
    fireEvent.click(screen.getByRole("button", { name: "2. Story" }));
    await screen.findByText("A summary.");
    expect(screen.getAllByRole("heading", { level: 3 }).map((heading) => heading.textContent)).toEqual(["Chapter summary", "Panel beats", "Series cast"]);
  });
});
