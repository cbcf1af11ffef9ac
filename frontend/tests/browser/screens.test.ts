// The studio screens in Chromium against the real engine; routes the engine does not have yet (script
// editing and downloads) and stored analyses are answered by request interception.
import { join } from "node:path";
import type { Page, Route } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { ARTIFACTS_DIR, ENGINE_PORT, PAGE_ORIGIN } from "./harness";
import { openStudioSession, type StudioSession } from "./studioSession";

const EMAIL = "screens@example.test";
const PASSWORD = "correct horse 12";
const ENGINE = `http://127.0.0.1:${ENGINE_PORT}`;

let session: StudioSession;
let page: Page;
let projectId = "";

// eslint-disable-next-line @typescript-eslint/no-explicit-any
type Json = any;

const shot = (name: string) => page.screenshot({ path: join(ARTIFACTS_DIR, `${name}.png`) });
const stored = async (): Promise<Json> => (await fetch(`${ENGINE}/api/projects/${projectId}`)).json();
const calls = () => page.evaluate(() => (window as unknown as { __shellCalls: { cmd: string; args: unknown }[] }).__shellCalls);
const answerNo = () => page.evaluate(() => (window.confirm = (() => Promise.resolve(false)) as never));
const answerYes = () => page.evaluate(() => (window.confirm = (() => Promise.resolve(true)) as never));

/** Image files drawn by Chromium itself: a width, a height and an encoding per name. */
async function drawnImage(name: string, type: string, width: number, height: number) {
  const bytes: number[] = await page.evaluate(
    async ({ type, width, height }) => {
      const canvas = document.createElement("canvas");
      canvas.width = width;
      canvas.height = height;
      const context = canvas.getContext("2d")!;
      context.fillStyle = "#3a7";
      context.fillRect(0, 0, width, height);
      const blob: Blob = await new Promise((done) => canvas.toBlob((b) => done(b!), type));
      return Array.from(new Uint8Array(await blob.arrayBuffer()));
    },
    { type, width, height },
  );
  return { name, mimeType: type, buffer: Buffer.from(bytes) };
}

/** Heights of the stored panels, in stored order, as the page's images see them. */
async function storedPanelHeights(): Promise<number[]> {
  const project = await stored();
  const paths: string[] = project.chapters[0].panels.map((panel: Json) => `${ENGINE}${panel.path}`);
  return page.evaluate(
    (urls) =>
      Promise.all(
        urls.map(
          (url) =>
            new Promise<number>((done) => {
              const image = new Image();
              image.onload = () => done(image.naturalHeight);
              image.onerror = () => done(-1);
              image.src = url;
            }),
        ),
      ),
    paths,
  );
}

/** Serves the stored project with `change` applied, as if the engine had stored it that way. */
async function answerProjectWith(change: (project: Json) => void) {
  await page.route(`${ENGINE}/api/projects/${projectId}`, async (route: Route) => {
    if (route.request().method() !== "GET") return route.fallback();
    const project = await stored();
    change(project);
    await route.fulfill({ json: project, headers: { "Access-Control-Allow-Origin": "*" } });
  });
}

/** The answer to a preflight for a route the engine does not have yet. */
const allowCrossOrigin = (route: Route) =>
  route.fulfill({
    status: 204,
    headers: {
      "Access-Control-Allow-Origin": "*",
      "Access-Control-Allow-Methods": "GET, POST, PUT, DELETE",
      "Access-Control-Allow-Headers": "*",
    },
  });

const ANALYSIS = {
  story_summary: "Aya crosses the city.\nThe rival follows.",
  beats: [
    { panel_order: 1, description: "Aya looks up." },
    { panel_order: 2, description: "The rival waits." },
    { panel_order: 3, description: "They meet." },
  ],
  characters: [],
};
const CAST = [
  { name: "Aya", role: "Lead", story: "", description: "A courier.", aliases: ["The Runner"] },
  { name: "Bo", role: "Rival", story: "Wants the prize.", description: "", aliases: [] },
];

beforeAll(async () => {
  session = await openStudioSession(EMAIL, PASSWORD);
  page = session.page;
});

afterAll(async () => {
  await session?.close();
});

describe("studio screens", () => {
  it("creates a series, opens its first chapter and lists it", async () => {
    await page.getByLabel("Series title").fill("  Demo  ");
    await page.getByRole("button", { name: "New series" }).click();
    await expect.poll(() => page.url()).toMatch(/#\/project\/[\w-]+$/);
    projectId = page.url().split("#/project/")[1];
    await expect.poll(() => page.getByRole("heading", { name: "Chapter 1", exact: true }).count()).toBe(1);
    expect(await page.getByRole("button", { name: "1. Panels" }).getAttribute("aria-current")).toBe("step");
    expect(await page.locator(".free-chapter.selected").textContent()).toContain("Chapter 1");
    await shot("screens-workspace");

    await page.getByRole("link", { name: "Back" }).click();
    await expect.poll(() => page.getByText("1 projects", { exact: true }).count()).toBe(1);
    expect(await page.getByText("1 chapters / 0 narrated", { exact: true }).count()).toBe(1);
    expect(await page.getByText("In progress", { exact: true }).count()).toBe(1);
    await shot("screens-series-list");

    const deletes: string[] = [];
    page.on("request", (request) => {
      if (request.method() === "DELETE") deletes.push(request.url());
    });
    await answerNo();
    await page.getByRole("button", { name: "Delete Demo" }).click();
    await page.getByRole("button", { name: "Refresh projects" }).click();
    await expect.poll(() => page.getByText("1 projects", { exact: true }).count()).toBe(1);
    expect(deletes).toEqual([]);
    await answerYes();
  });

  it("uploads panels in reading order and moves one later", async () => {
    await page.goto(`${PAGE_ORIGIN}/#/project/${projectId}`);
    await expect.poll(() => page.getByText("Cut panels", { exact: true }).count()).toBe(1);
    const files = [
      await drawnImage("Panel 9.PNG", "image/png", 100, 190),
      await drawnImage("Panel 10.jpg", "image/jpeg", 100, 200),
      await drawnImage("panel 1.webp", "image/webp", 100, 110),
    ];
    await page.getByTestId("panel-files").setInputFiles(files);
    await expect.poll(() => page.getByText("Panels added", { exact: true }).count()).toBe(1);
    await expect.poll(() => page.locator(".free-step").getByText("3 panels", { exact: true }).count()).toBe(1);
    expect(await storedPanelHeights()).toEqual([110, 190, 200]);
    expect((await stored()).chapters[0].panels.map((panel: Json) => panel.order)).toEqual([1, 2, 3]);
    expect(await page.getByTestId("panel-files").inputValue()).toBe("");

    await page.getByRole("button", { name: "Move panel 1 later" }).click();
    await expect.poll(storedPanelHeights).toEqual([190, 110, 200]);
    await expect.poll(() => page.getByRole("img", { name: "Panel 3" }).evaluate((image: HTMLImageElement) => image.naturalHeight > 0)).toBe(true);
    await shot("screens-panels");
  });

  it("with a stored analysis asks before a panel change; no sends nothing; the story step shows it", async () => {
    await answerProjectWith((project) => {
      project.chapters[0].analysis = ANALYSIS;
      project.chapters[0].status = "analyzed";
      project.cast = CAST;
    });
    await page.reload();
    await expect.poll(() => page.getByText("3 panels", { exact: true }).count()).toBe(1);
    const changes: string[] = [];
    const record = (request: { method(): string; url(): string }) => {
      if (request.method() !== "GET" && request.url().startsWith(ENGINE)) changes.push(`${request.method()} ${request.url()}`);
    };
    page.on("request", record);
    const asked: string[] = [];
    await page.exposeFunction("__asked", (question: string) => asked.push(question));
    await page.evaluate(() => (window.confirm = ((question: string) => ((window as never as { __asked(q: string): void }).__asked(question), Promise.resolve(false))) as never));
    await page.getByRole("button", { name: "Move panel 1 later" }).click();
    await expect.poll(() => asked).toEqual(["Changing panels clears this chapter's story, script, and voice. Continue?"]);
    await page.getByRole("button", { name: "2. Story" }).click();
    await expect.poll(() => page.getByText("Chapter summary", { exact: true }).count()).toBe(1);
    expect(changes).toEqual([]);
    page.off("request", record);
    expect(await page.getByText("Also known as The Runner", { exact: true }).count()).toBe(1);
    expect(await page.getByText("A courier.", { exact: true }).count()).toBe(1);
    await shot("screens-story");
    await page.unroute(`${ENGINE}/api/projects/${projectId}`);
  });

  it("edits the narration, saves it with Continue to voice, and downloads the script through the shell", async () => {
    const edited: Record<string, string> = {};
    await answerProjectWith((project) => {
      const chapter = project.chapters[0];
      chapter.analysis = ANALYSIS;
      chapter.status = "scripted";
      chapter.segments = chapter.panels.map((panel: Json) => ({
        id: `line-${panel.order}`,
        panel_order: panel.order,
        text: edited[`line-${panel.order}`] ?? `Narration ${panel.order}.`,
        audio_filename: null,
        duration: 0,
      }));
    });
    const puts: Json[] = [];
    await page.route(`${ENGINE}/api/projects/${projectId}/chapters/*/script`, async (route) => {
      if (route.request().method() === "OPTIONS") return allowCrossOrigin(route);
      if (route.request().method() !== "PUT") return route.fallback();
      const body = route.request().postDataJSON();
      puts.push(body);
      for (const line of body.segments) edited[line.id] = line.text;
      await route.fulfill({ json: await stored(), headers: { "Access-Control-Allow-Origin": "*" } });
    });
    await page.route(`${ENGINE}/api/projects/${projectId}/script-downloads`, (route) =>
      route.request().method() === "OPTIONS" ? allowCrossOrigin(route) : route.fulfill({
        json: { filename: "script_0123456789ab.txt", suggested_name: "Demo_chapter_1_script.txt" },
        headers: { "Access-Control-Allow-Origin": "*" },
      }),
    );
    await page.reload();
    await page.getByRole("button", { name: "3. Script" }).click();
    const second = page.getByLabel("Narration for panel 2");
    await expect.poll(() => second.inputValue()).toBe("Narration 2.");

    await page.getByRole("button", { name: "Download script" }).click();
    await expect
      .poll(async () => (await calls()).filter((call) => call.cmd === "save_script"))
      .toEqual([
        { cmd: "save_script", args: { projectId, filename: "script_0123456789ab.txt", suggestedName: "Demo_chapter_1_script.txt" } },
      ]);

    await second.fill("   ");
    expect(await page.getByRole("button", { name: "Save", exact: true }).isDisabled()).toBe(true);
    expect(await page.getByRole("button", { name: "Continue to voice" }).isDisabled()).toBe(true);
    expect(await page.getByRole("button", { name: "Download script" }).isDisabled()).toBe(true);
    await second.fill("A new second line.");
    await shot("screens-script");
    await answerNo(); // nothing may ask on the way to the voice step
    await page.getByRole("button", { name: "Continue to voice" }).click();
    await expect.poll(() => page.getByRole("button", { name: "4. Voice" }).getAttribute("aria-current")).toBe("step");
    const order: number[] = (await stored()).chapters[0].panels.map((panel: Json) => panel.order);
    expect(puts).toEqual([
      {
        segments: order.map((n: number) => ({ id: `line-${n}`, text: n === 2 ? "A new second line." : `Narration ${n}.` })),
      },
    ]);
    await page.unrouteAll();
  });
});
