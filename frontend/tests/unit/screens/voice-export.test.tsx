import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { http, HttpResponse } from "msw";
import { toast } from "sonner";
import { describe, expect, it, vi } from "vitest";
import type { ScriptSegment } from "@/screens/workspace/model";
import { analysis, changes, chapter, line, project, projects, resetWorld, runWorld, server, showAt } from "./world";

vi.mock("firebase/auth", async () => (await import("../fakeFirebase")).authModule);
vi.mock("firebase/app", async () => (await import("../fakeFirebase")).appModule);

const { autoSaveStep } = await import("@/screens/export/ExportStep");
const { KokoroSetup } = await import("@/screens/kokoro/KokoroSetup");
// Loaded before the first test, so that no test pays for compiling the screens.
await Promise.all([import("@/screens/workspace/ProjectWorkspace"), import("@/screens/projects/ProjectsHome"), import("@/lib/shellInvoke")]);

runWorld();
// Whole workspace runs with several engine round trips: roomy when the machine is busy.
vi.setConfig({ testTimeout: 20_000 });

const tick = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
// Waits on real turns of the event loop, for suites whose fake clock also stops the library's own waits.
async function until(done: () => boolean) {
  for (let i = 0; i < 1000 && !done(); i++) await act(() => new Promise((resolve) => setImmediate(resolve)));
  expect(done()).toBe(true);
}
const shown = (text: string) => () => screen.queryByText(text) !== null;
const disabled = (name: string) => (screen.getByRole("button", { name }) as HTMLButtonElement).disabled;
const voiced = (n: number, duration = 2): ScriptSegment => ({ ...line(n), audio_filename: `a${n}.mp3`, duration });
const ANALYZED = { analysis: analysis({ story_summary: "s", beats: [] }), analysis_source: "panels" };

async function openVoice(segments: ScriptSegment[], settings: object = { tts_engine: "edge" }) {
  server.use(http.get("*/api/settings", () => HttpResponse.json(settings)));
  resetWorld(project({ chapters: [chapter({ status: "scripted", segments })] }));
  await showAt("/project/p1");
  fireEvent.click(await screen.findByRole("button", { name: "4. Voice" }));
}

describe("voice step", () => {
  it("counts only lines with audio of positive length and sends the only-missing choice", async () => {
    const segments: ScriptSegment[] = [voiced(1), voiced(2), voiced(3), { ...line(4), audio_filename: "a4.mp3", duration: 0 }];
    for (let n = 5; n <= 12; n++) segments.push(line(n));
    await openVoice(segments);
    expect(await screen.findByText("Edge TTS / 3 of 12 lines ready")).toBeTruthy();
    expect(screen.getByLabelText("Narration for panel 4")).toBeTruthy();
    await waitFor(() => expect(disabled("Generate voice")).toBe(false));
    fireEvent.click(screen.getByLabelText("Only generate missing narration"));
    fireEvent.click(screen.getByRole("button", { name: "Generate voice" }));
    await waitFor(() => expect(changes()).toHaveLength(1));
    expect(changes()[0]).toEqual({ method: "POST", path: "/projects/p1/chapters/c1/voice", body: { only_missing: false } });
  });

  it("with every line voiced and only missing checked, Generate waits for the box to be unchecked", async () => {
    await openVoice([voiced(1), voiced(2)]);
    await screen.findByText("Edge TTS / 2 of 2 lines ready");
    await act(async () => {});
    expect(disabled("Generate voice")).toBe(true);
    expect(disabled("Continue to export")).toBe(false);
    fireEvent.click(screen.getByLabelText("Only generate missing narration"));
    expect(disabled("Generate voice")).toBe(false);
  });

  it.each([
    ["elevenlabs", "elevenlabs / 0 of 0 lines ready"],
    ["kokoro", "Kokoro / 0 of 0 lines ready"],
  ])("names the engine %s as %s", async (engine, heading) => {
    server.use(http.get("*/api/tts/kokoro/setup", () => HttpResponse.json({ ready: true, state: "ready", progress: 100 })));
    await openVoice([], { tts_engine: engine });
    expect(await screen.findByText(heading)).toBeTruthy();
    expect(screen.getByText("No script lines yet.")).toBeTruthy();
    expect(disabled("Generate voice")).toBe(true);
    expect(disabled("Continue to export")).toBe(true);
  });

  it("shows the check's hint, or its failure, and keeps Generate disabled", async () => {
    server.use(http.get("*/api/tts/check/edge", () => HttpResponse.json({ ready: false, hint: "Install ffmpeg." })));
    await openVoice([line(1)]);
    expect((await screen.findByRole("alert")).textContent).toBe("Install ffmpeg.");
    expect(disabled("Generate voice")).toBe(true);
  });

  it("offers Kokoro's set-up box until the box reports ready, then checks again", async () => {
    let installed = false;
    server.use(
      http.get("*/api/tts/check/kokoro", () => HttpResponse.json({ ready: installed, hint: "Set up Kokoro first." })),
      http.get("*/api/tts/kokoro/setup", () => {
        installed = true;
        return HttpResponse.json({ ready: true, state: "ready", progress: 100, error: "" });
      }),
    );
    await openVoice([line(1)], { tts_engine: "kokoro" });
    await waitFor(() => expect(disabled("Generate voice")).toBe(false));
    expect(screen.queryByText("Set up Kokoro first.")).toBeNull();
    expect(screen.queryByText("Kokoro is ready")).toBeNull();
  });
});

describe("automatic save rule", () => {
  const facts = (status: string, filename: string | null, error = "") => ({ projectId: "p1", status, error, filename });
  type Step = [string, string | null, string?];
  const run = (initial: string, clicked: string | null | undefined, steps: Step[]) => {
    let seen = { projectId: "p1", status: initial };
    let mark = clicked === undefined ? null : { projectId: "p1", filename: clicked };
    let saves = 0;
    for (const [status, filename, error] of [[initial, clicked ?? null] as Step, ...steps]) {
      const next = autoSaveStep(seen, mark, facts(status, filename, error));
      seen = next.lastSeen;
      mark = next.mark;
      if (next.save) saves++;
    }
    return saves;
  };

  it.each([
    ["clicked, exporting, complete", "idle", null, [["exporting", null], ["complete", "vaduz_b.mp4"]], 1],
    ["clicked, complete seen only as a new file", "complete", "vaduz_a.mp4", [["complete", "vaduz_b.mp4"]], 1],
    ["watched from the start, never clicked", "exporting", undefined, [["complete", "vaduz_b.mp4"]], 1],
    ["completed before the step opened", "complete", undefined, [["complete", "vaduz_a.mp4"]], 0],
    ["ended in error", "idle", null, [["exporting", null], ["error", null, "ffmpeg failed"]], 0],
    ["error, then an old complete again", "complete", "vaduz_a.mp4", [["error", null, "boom"], ["complete", "vaduz_a.mp4"]], 0],
    ["complete twice in a row", "exporting", undefined, [["complete", "vaduz_b.mp4"], ["complete", "vaduz_b.mp4"]], 1],
  ] as [string, string, string | null | undefined, Step[], number][])("%s", (_name, initial, clicked, steps, expected) => {
    expect(run(initial, clicked, steps)).toBe(expected);
  });
});

describe("export step", () => {
  const ready = () =>
    project({ chapters: [chapter({ status: "voiced", ...ANALYZED, segments: [voiced(1)] })], export_video: null });

  async function openExport(stored = ready(), settings: object = { tts_engine: "edge" }) {
    server.use(http.get("*/api/settings", () => HttpResponse.json(settings)));
    resetWorld(stored);
    await showAt("/project/p1");
    fireEvent.click(await screen.findByRole("button", { name: "5. MP4" }));
    await screen.findByText("Export MP4");
  }

  const complete = (filename: string, status = "complete", error = "") =>
    Object.assign(projects.get("p1")!, {
      production_status: status,
      production_progress: status === "complete" ? 100 : 40,
      production_error: error,
      export_video: status === "complete" ? { filename, path: `/api/static/p1/exports/${filename}`, duration: 94.6 } : null,
    });

  it.each([
    ["complete", 1],
    ["error", 0],
  ])("Create MP4 ending %s gives %i save_mp4", async (end, saves) => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    const invoke = vi.fn(async () => "/x/out.mp4");
    window.__KELVO_SHELL__ = { invoke, label: "main" } as never;
    const success = vi.spyOn(toast, "success");
    server.use(
      http.post("*/api/projects/p1/chapters/c1/mp4", async ({ request }) => {
        Object.assign(projects.get("p1")!, { production_status: "exporting", production_progress: 0 });
        return HttpResponse.json({ ...projects.get("p1"), received: await request.json() });
      }),
    );
    await openExport(ready(), { tts_engine: "edge", mp4_defaults: { aspect_ratio: "9:16", resolution: 720, fps: 24, motion: "still", background: "black" } });
    await waitFor(() => expect(disabled("Create MP4")).toBe(false));
    fireEvent.click(screen.getByRole("button", { name: "Create MP4" }));
    expect(await screen.findByText("Rendering MP4 0%")).toBeTruthy();
    if (end === "complete") complete("vaduz_0123456789ab.mp4");
    else complete("", "error", "The render failed.");
    await tick(2000);
    await waitFor(() => expect(screen.queryByText("Rendering MP4 0%")).toBeNull());
    if (saves) {
      await waitFor(() => expect(success).toHaveBeenCalledWith("MP4 saved to /x/out.mp4"));
    } else {
      expect(await screen.findByText("The render failed.")).toBeTruthy();
    }
    expect(invoke.mock.calls).toEqual(saves ? [["save_mp4", { projectId: "p1", filename: "vaduz_0123456789ab.mp4" }]] : []);
  });

  it("opens nothing for an export completed before the step opened, and saves once for two clicks", async () => {
    let answer: (value: string | null) => void = () => {};
    const invoke = vi.fn(() => new Promise((resolve) => (answer = resolve)));
    window.__KELVO_SHELL__ = { invoke, label: "main" } as never;
    const stored = ready();
    Object.assign(stored, { production_status: "complete", export_path: "/d/x.mp4", export_video: { filename: "vaduz_aaaaaaaaaaaa.mp4", path: "/api/static/p1/exports/vaduz_aaaaaaaaaaaa.mp4", duration: 94.6 } });
    await openExport(stored);
    expect(screen.getByText("95 seconds / H.264 + AAC")).toBeTruthy();
    expect(invoke).not.toHaveBeenCalled();
    const save = screen.getByRole("button", { name: "Save MP4" });
    act(() => {
      fireEvent.click(save);
      fireEvent.click(save);
    });
    expect(await screen.findByRole("button", { name: "Saving..." })).toBeTruthy();
    await act(async () => answer(null));
    expect(invoke).toHaveBeenCalledTimes(1);
    expect(screen.getByRole("button", { name: "Open video" })).toBeTruthy();
  });

  it("says why Open video opened nothing, in the shell's words", async () => {
    const invoke = vi.fn(async (command: string) => {
      if (command === "open_path") throw "No application is set up to open this file.";
      return null;
    });
    window.__KELVO_SHELL__ = { invoke, label: "main" } as never;
    const error = vi.spyOn(toast, "error");
    const stored = ready();
    Object.assign(stored, { production_status: "complete", export_path: "/d/x.mp4", export_video: { filename: "vaduz_cccccccccccc.mp4", path: "/api/static/p1/exports/vaduz_cccccccccccc.mp4", duration: 3 } });
    await openExport(stored);
    fireEvent.click(screen.getByRole("button", { name: "Open video" }));
    await waitFor(() => expect(error).toHaveBeenCalledWith("No application is set up to open this file."));
    expect(invoke).toHaveBeenCalledWith("open_path", { path: "/d/x.mp4" });
  });

  it("in the second desktop host offers the download link and saves nothing by itself", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    window.pywebview = { api: { open_path: vi.fn(), open_url: vi.fn() } } as never;
    const error = vi.spyOn(toast, "error");
    const stored = ready();
    Object.assign(stored, { production_status: "exporting" });
    await openExport(stored);
    complete("vaduz_bbbbbbbbbbbb.mp4");
    await tick(2000);
    const link = await screen.findByRole("link", { name: "Download MP4" });
    expect(link.getAttribute("download")).toBe("vaduz_bbbbbbbbbbbb.mp4");
    expect(screen.queryByRole("button", { name: "Save MP4" })).toBeNull();
    expect(error).not.toHaveBeenCalled();
  });

  it("lists missing tools, starts from the built-in options and needs every chapter in scope narrated", async () => {
    server.use(http.get("*/api/mp4/status", () => HttpResponse.json({ ready: false, missing: ["ffmpeg", "ffprobe"] })));
    const stored = ready();
    stored.chapters.push(chapter({ id: "c2", number: 2, title: "Two", ...ANALYZED, analysis_source: "", segments: [voiced(1)] }));
    await openExport(stored);
    expect(await screen.findByText("Required for export: ffmpeg, ffprobe")).toBeTruthy();
    expect(disabled("Create MP4")).toBe(true);
    const values = screen.getAllByRole("combobox").map((select) => (select as HTMLSelectElement).value);
    expect(values.slice(1)).toEqual(["c1", "16:9", "1080", "30", "alternate", "blur"]);
    expect(screen.queryByText("Complete narration for every selected chapter before exporting.")).toBeNull();
    fireEvent.change(screen.getByRole("combobox", { name: "Chapters" }), { target: { value: "project" } });
    expect(screen.getByText("Complete narration for every selected chapter before exporting.")).toBeTruthy();
  });
});

describe("Kokoro set-up box", () => {
  const showBox = (onReady = vi.fn()) => {
    render(<KokoroSetup onReady={onReady} />);
    return onReady;
  };

  it("reads the phase and percentage while checking", async () => {
    server.use(http.get("*/api/tts/kokoro/setup", () => HttpResponse.json({ ready: false, state: "checking", progress: 86, error: "", download_bytes: 1048577 })));
    showBox();
    expect(await screen.findByText("Checking download \u00b7 86%")).toBeTruthy();
    expect(screen.getByText(/about 2 MB/)).toBeTruthy();
    expect(screen.getByRole("button", { name: "Setting up Kokoro\u2026" })).toBeTruthy();
  });

  it("shows an unreachable engine's failure, asks again every 5000 ms and clears when it answers", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    let calls = 0;
    let reachable = false;
    server.use(
      http.get("*/api/tts/kokoro/setup", () => {
        calls++;
        return reachable ? HttpResponse.json({ ready: false, state: "not_installed", progress: 0, error: "" }) : HttpResponse.error();
      }),
    );
    const view = render(<KokoroSetup onReady={vi.fn()} />);
    await until(shown("Network Error"));
    expect(calls).toBe(1);
    await tick(4999);
    expect(calls).toBe(1);
    await tick(1);
    await until(() => calls === 2);
    reachable = true;
    await tick(5000);
    await until(() => screen.queryByRole("alert") === null);
    expect(screen.getByRole("button", { name: "Set up Kokoro" })).toBeTruthy();
    await tick(1500);
    await until(() => calls === 4);
    view.unmount();
    await tick(10000);
    expect(calls).toBe(4);
  });

  it("calls onReady once for a first answer that is ready and polls no more", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    let calls = 0;
    server.use(http.get("*/api/tts/kokoro/setup", () => (calls++, HttpResponse.json({ ready: true, state: "ready", progress: 100, error: "" }))));
    const onReady = showBox();
    await until(shown("Kokoro is ready"));
    expect(screen.queryByRole("button")).toBeNull();
    await tick(10000);
    expect(onReady).toHaveBeenCalledTimes(1);
    expect(calls).toBe(1);
  });

  it("shows a refused start and the retry wording after an installation error", async () => {
    server.use(
      http.get("*/api/tts/kokoro/setup", () => HttpResponse.json({ ready: false, state: "error", progress: 0, error: "Free at least 2 GB of disk space, then try setup again." })),
      http.post("*/api/tts/kokoro/setup", () => HttpResponse.json({ detail: "This installation has no Kokoro download configured, so the Kokoro voice cannot be set up here. Choose another voice." }, { status: 400 })),
    );
    showBox();
    expect(await screen.findByText("Free at least 2 GB of disk space, then try setup again.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Retry Kokoro setup" }));
    expect(await screen.findByText("This installation has no Kokoro download configured, so the Kokoro voice cannot be set up here. Choose another voice.")).toBeTruthy();
    expect(disabled("Retry Kokoro setup")).toBe(false);
  });

  it("keeps a refused start's sentence through later polls until the user starts again", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const refusal = "This installation has no Kokoro download configured, so the Kokoro voice cannot be set up here. Choose another voice.";
    let polls = 0;
    let refuse = true;
    server.use(
      http.get("*/api/tts/kokoro/setup", () => (polls++, HttpResponse.json({ ready: false, state: "not_installed", progress: 0, error: "" }))),
      http.post("*/api/tts/kokoro/setup", () =>
        refuse
          ? HttpResponse.json({ detail: refusal }, { status: 400 })
          : HttpResponse.json({ ready: false, state: "not_installed", progress: 0, error: "" }),
      ),
    );
    showBox();
    await until(() => !disabled("Set up Kokoro"));
    fireEvent.click(screen.getByRole("button", { name: "Set up Kokoro" }));
    await until(shown(refusal));
    const before = polls;
    await tick(1500);
    await until(() => polls === before + 1);
    await tick(1500);
    await until(() => polls === before + 2);
    expect(screen.getByRole("alert").textContent).toBe(refusal);

    refuse = false;
    fireEvent.click(screen.getByRole("button", { name: "Set up Kokoro" }));
    await until(() => screen.queryByRole("alert") === null);
  });
});
