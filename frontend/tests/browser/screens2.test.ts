// The voice-over's neighbours in Chromium: the settings screen against the real engine, and the MP4 step's
// automatic Save As through the shell stand-in with the export routes answered by request interception.
import { join } from "node:path";
import type { Page, Route } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { ARTIFACTS_DIR, ENGINE_PORT, PAGE_ORIGIN } from "./harness";
import { openStudioSession, type StudioSession } from "./studioSession";

const EMAIL = "export@example.test";
const PASSWORD = "correct horse 12";
const ENGINE = `http://127.0.0.1:${ENGINE_PORT}`;

let session: StudioSession;
let page: Page;

// eslint-disable-next-line @typescript-eslint/no-explicit-any
type Json = any;

const shot = (name: string) => page.screenshot({ path: join(ARTIFACTS_DIR, `${name}.png`) });
const saves = async () =>
  (await page.evaluate(() => (window as unknown as { __shellCalls: { cmd: string; args: unknown }[] }).__shellCalls)).filter(
    (call) => call.cmd === "save_mp4",
  );
const cors = { "Access-Control-Allow-Origin": "*" };
const preflight = (route: Route) =>
  route.fulfill({
    status: 204,
    headers: { ...cors, "Access-Control-Allow-Methods": "GET, POST, PUT, DELETE", "Access-Control-Allow-Headers": "*" },
  });

beforeAll(async () => {
  session = await openStudioSession(EMAIL, PASSWORD);
  page = session.page;
});

afterAll(async () => {
  await session?.close();
});

describe("settings screen", () => {
  it("saves a typed key as Saved key and keeps the MP4 defaults across a reopened screen", async () => {
    await page.goto(`${PAGE_ORIGIN}/#/settings`);
    const key = page.getByLabel("API key", { exact: true });
    await expect.poll(() => key.getAttribute("placeholder")).toBe("Enter API key");
    expect(await page.getByRole("button", { name: "Remove saved API key" }).count()).toBe(0);
    await key.fill("test-key-123");
    await page.getByLabel("Aspect ratio").selectOption("9:16");
    await page.getByLabel("Resolution").selectOption("720");
    await page.getByRole("button", { name: "Save settings" }).click();
    await expect.poll(() => key.getAttribute("placeholder")).toBe("Saved key");
    expect(await key.inputValue()).toBe("");
    expect(await page.getByRole("button", { name: "Remove saved API key" }).count()).toBe(1);
    const saved: Json = await (await fetch(`${ENGINE}/api/settings`)).json();
    expect(saved.keys.gemini).toBe(true);
    expect(JSON.stringify(saved)).not.toContain("test-key-123");

    await page.goto(`${PAGE_ORIGIN}/#/`);
    await page.goto(`${PAGE_ORIGIN}/#/settings`);
    await expect.poll(() => page.getByLabel("Aspect ratio").inputValue()).toBe("9:16");
    expect(await page.getByLabel("Resolution").inputValue()).toBe("720");
    await shot("screens2-settings");
  });
});

describe("MP4 step", () => {
  let projectId = "";
  let state: { status: string; filename: string; error: string } = { status: "idle", filename: "", error: "" };

  beforeAll(async () => {
    const created: Json = await (
      await fetch(`${ENGINE}/api/projects`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ title: "Export demo" }) })
    ).json();
    projectId = created.id;
  });

  /** The stored project, narrated, with the export as `state` says. */
  async function routeExport(end: "complete" | "error") {
    await page.unrouteAll();
    await page.route(`${ENGINE}/api/projects/${projectId}`, async (route) => {
      if (route.request().method() !== "GET") return route.fallback();
      const project: Json = await (await fetch(`${ENGINE}/api/projects/${projectId}`)).json();
      const chapter = project.chapters[0];
      Object.assign(chapter, { status: "voiced", analysis_source: "panels", analysis: { story_summary: "s", beats: [], characters: [] } });
      chapter.segments = [{ id: "l1", panel_order: 1, text: "One.", audio_filename: "a.mp3", duration: 2.5 }];
      project.production_status = state.status;
      project.production_progress = state.status === "exporting" ? 40 : state.status === "complete" ? 100 : 0;
      project.production_error = state.error;
      project.export_video = state.filename ? { filename: state.filename, path: `/api/static/${projectId}/exports/${state.filename}`, duration: 94.6 } : null;
      await route.fulfill({ json: project, headers: cors });
    });
    await page.route(`${ENGINE}/api/projects/${projectId}/chapters/*/mp4`, async (route) => {
      if (route.request().method() === "OPTIONS") return preflight(route);
      state = { status: "exporting", filename: "", error: "" };
      setTimeout(() => {
        state = end === "complete" ? { status: "complete", filename: "vaduz_00000000000b.mp4", error: "" } : { status: "error", filename: "", error: "The render failed." };
      }, 2500);
      await route.fulfill({ json: { id: projectId }, headers: cors });
    });
    await page.route(`${ENGINE}/api/mp4/status`, (route) => route.fulfill({ json: { ready: true, missing: [] }, headers: cors }));
  }

  async function openStep() {
    await page.goto(`${PAGE_ORIGIN}/#/project/${projectId}`);
    await page.reload();
    await page.evaluate(() => ((window as never as { __shellAnswers: object }).__shellAnswers = { save_mp4: "/x/out.mp4" }));
    await page.getByRole("button", { name: "5. MP4" }).click();
    await expect.poll(() => page.getByRole("button", { name: "Create MP4" }).isEnabled()).toBe(true);
  }

  it("Create MP4, exporting, then complete with a new file: one save_mp4 and the saved path", async () => {
    state = { status: "complete", filename: "vaduz_00000000000a.mp4", error: "" };
    await routeExport("complete");
    await openStep();
    expect(await saves()).toEqual([]);
    await page.getByRole("button", { name: "Create MP4" }).click();
    await expect.poll(() => page.getByText("MP4 saved to /x/out.mp4").count(), { timeout: 15_000 }).toBe(1);
    expect(await saves()).toEqual([{ cmd: "save_mp4", args: { projectId, filename: "vaduz_00000000000b.mp4" } }]);
    expect(await page.getByText("95 seconds / H.264 + AAC").count()).toBe(1);
    await shot("screens2-export-saved");
  });

  it("an export ending in error saves nothing, and neither does one completed before the step opened", async () => {
    state = { status: "idle", filename: "", error: "" };
    await routeExport("error");
    await openStep();
    await page.getByRole("button", { name: "Create MP4" }).click();
    await expect.poll(() => page.getByText("The render failed.").count(), { timeout: 15_000 }).toBe(1);
    expect(await saves()).toEqual([]);

    state = { status: "complete", filename: "vaduz_00000000000c.mp4", error: "" };
    await openStep();
    await expect.poll(() => page.getByRole("button", { name: "Save MP4" }).count()).toBe(1);
    expect(await saves()).toEqual([]);
    await page.unrouteAll();
  });
});
