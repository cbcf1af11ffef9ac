// How the studio looks in Chromium against the real engine: a picture of every screen and state at a common
// laptop size and at the shell's smallest window, the computed style of every studio class against the
// style table, and the contrast of the toasts and of the keyboard focus ring. The states come from the
// stored project with its fields changed by request interception, as the engine would store them.
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import type { Page, Route } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { ARTIFACTS_DIR, contrast, ENGINE_PORT, PAGE_ORIGIN } from "./harness";
import { openStudioSession, type StudioSession } from "./studioSession";
import { DARK, FIXTURE, LIGHT, type StyleRow } from "./studioStyles";

const EMAIL = "looks@example.test";
const PASSWORD = "correct horse 12";
const ENGINE = `http://127.0.0.1:${ENGINE_PORT}`;
const SCREENS = join(ARTIFACTS_DIR, "screens");
const SIZES = [
  { width: 1280, height: 800 },
  { width: 1024, height: 700 },
];
const cors = { "Access-Control-Allow-Origin": "*" };

// eslint-disable-next-line @typescript-eslint/no-explicit-any
type Json = any;

let session: StudioSession;
let page: Page;
let projectId = "";
/** Changes the stored project into the state a picture shows. */
let shape: (project: Json) => void = () => {};

const stored = async (): Promise<Json> => (await fetch(`${ENGINE}/api/projects/${projectId}`)).json();

/** The page as it is now, at both sizes. */
async function photograph(name: string) {
  for (const size of SIZES) {
    await page.setViewportSize(size);
    await page.screenshot({ path: join(SCREENS, `${name}-${size.width}x${size.height}.png`) });
  }
  await page.setViewportSize(SIZES[0]);
}

async function drawnPanel(index: number) {
  const bytes: number[] = await page.evaluate(async (index) => {
    const canvas = document.createElement("canvas");
    canvas.width = 120;
    canvas.height = 180;
    const context = canvas.getContext("2d")!;
    context.fillStyle = `hsl(${index * 40}, 45%, 45%)`;
    context.fillRect(0, 0, 120, 180);
    context.fillStyle = "#fff";
    context.font = "48px sans-serif";
    context.fillText(String(index), 40, 110);
    const blob: Blob = await new Promise((done) => canvas.toBlob((b) => done(b!), "image/png"));
    return Array.from(new Uint8Array(await blob.arrayBuffer()));
  }, index);
  return { name: `page${index}.png`, mimeType: "image/png", buffer: Buffer.from(bytes) };
}

const ANALYSIS = {
  story_summary: "Aya carries a sealed letter across the flooded city.\nHer rival Bo follows her over the rooftops.",
  beats: [1, 2, 3, 4].map((order) => ({ panel_order: order, description: `Beat ${order}: the chase moves one street further.` })),
  characters: [],
};
const CAST = [
  { name: "Aya", role: "Courier", story: "", description: "A courier who never opens what she carries.", aliases: ["The Runner"] },
  { name: "Bo", role: "Rival", story: "Wants the letter for himself.", description: "", aliases: [] },
];
const LINE = "The rain had not stopped for three days, and every bridge in the lower city was under water.";

function lines(project: Json, withAudio: (order: number) => boolean) {
  return project.chapters[0].panels.map((panel: Json) => ({
    id: `line-${panel.order}`,
    panel_order: panel.order,
    text: `${LINE} (${panel.order})`,
    audio_filename: withAudio(panel.order) ? `line_${panel.order}.mp3` : null,
    duration: withAudio(panel.order) ? 4.2 : 0,
  }));
}

/** Each step in its four states: what the stored project holds, and a text that shows the state is drawn. */
const STEPS: { key: string; tab: string; states: Record<string, { shape: (project: Json) => void; shows: string }> }[] = [
  {
    key: "panels",
    tab: "1. Panels",
    states: {
      empty: { shape: (p) => (p.chapters[0].panels = []), shows: "0 panels" },
      working: { shape: (p) => Object.assign(p.chapters[0], { status: "analyzing", progress: 35 }), shows: "analyzing" },
      done: { shape: () => {}, shows: "8 panels" },
      error: { shape: (p) => Object.assign(p.chapters[0], { status: "error", error: "Panel 3 could not be read: the file is cut short." }), shows: "Panel 3 could not be read" },
    },
  },
  {
    key: "story",
    tab: "2. Story",
    states: {
      empty: { shape: () => {}, shows: "Story analysis is ready to start." },
      working: { shape: (p) => Object.assign(p.chapters[0], { status: "analyzing", progress: 35 }), shows: "Reading panels 35%" },
      done: { shape: (p) => Object.assign(p.chapters[0], { status: "analyzed", analysis: ANALYSIS }) && (p.cast = CAST), shows: "Chapter summary" },
      error: { shape: (p) => Object.assign(p.chapters[0], { status: "error", error: "Story analysis failed: the provider refused the key." }), shows: "Story analysis failed" },
    },
  },
  {
    key: "script",
    tab: "3. Script",
    states: {
      empty: { shape: (p) => Object.assign(p.chapters[0], { status: "analyzed", analysis: ANALYSIS }), shows: "Ready to write a new narration." },
      working: { shape: (p) => Object.assign(p.chapters[0], { status: "scripting", progress: 50, analysis: ANALYSIS }), shows: "Writing narration..." },
      done: { shape: (p) => Object.assign(p.chapters[0], { status: "scripted", analysis: ANALYSIS, segments: lines(p, () => false) }), shows: "Use Download script at the top" },
      error: { shape: (p) => Object.assign(p.chapters[0], { status: "error", analysis: ANALYSIS, error: "Narration failed: the provider's allowance is used up." }), shows: "Narration failed" },
    },
  },
  {
    key: "voice",
    tab: "4. Voice",
    states: {
      empty: { shape: () => {}, shows: "No script lines yet." },
      working: { shape: (p) => Object.assign(p.chapters[0], { status: "voicing", progress: 60, analysis: ANALYSIS, segments: lines(p, (n) => n <= 4) }), shows: "Recording narration 60%" },
      done: { shape: (p) => Object.assign(p.chapters[0], { status: "voiced", analysis: ANALYSIS, segments: lines(p, () => true) }), shows: "8 of 8 lines ready" },
      error: { shape: (p) => Object.assign(p.chapters[0], { status: "error", analysis: ANALYSIS, segments: lines(p, (n) => n <= 2), error: "Voice generation failed on line 3." }), shows: "Voice generation failed" },
    },
  },
  {
    key: "mp4",
    tab: "5. MP4",
    states: {
      empty: { shape: (p) => Object.assign(p.chapters[0], { segments: lines(p, () => false) }), shows: "Complete narration for every selected chapter" },
      working: {
        shape: (p) => Object.assign(narrated(p), { production_status: "exporting", production_progress: 40 }),
        shows: "Rendering MP4 40%",
      },
      done: {
        shape: (p) =>
          Object.assign(narrated(p), {
            production_status: "complete",
            production_progress: 100,
            export_video: { filename: "vaduz_000000000001.mp4", path: `/api/static/${p.id}/exports/vaduz_000000000001.mp4`, duration: 33.6 },
          }),
        shows: "34 seconds / H.264 + AAC",
      },
      error: { shape: (p) => Object.assign(narrated(p), { production_status: "error", production_error: "The render failed: ffmpeg ended with code 1." }), shows: "The render failed" },
    },
  },
];

function narrated(project: Json) {
  Object.assign(project.chapters[0], { status: "voiced", analysis_source: "panels", analysis: ANALYSIS, segments: lines(project, () => true) });
  return project;
}

async function openStep(tab: string, shows: string) {
  await page.reload();
  await page.getByRole("button", { name: tab }).click();
  await page.getByText(shows).first().waitFor();
}

const preflight = (route: Route) =>
  route.fulfill({ status: 204, headers: { ...cors, "Access-Control-Allow-Methods": "GET, POST, PUT, DELETE", "Access-Control-Allow-Headers": "*" } });

/** "rgb(1, 2, 3)" as "#010203"; fully transparent colours as "transparent". */
const hexColours = (value: string) =>
  value.replace(/rgba?\(([^)]*)\)/g, (whole, inner: string) => {
    const parts = inner.split(/[,\s/]+/).filter(Boolean).map(Number);
    if (parts.length === 4 && parts[3] === 0) return "transparent";
    if (parts.length === 4 && parts[3] !== 1) return whole;
    return `#${parts.slice(0, 3).map((part) => Math.round(part).toString(16).padStart(2, "0")).join("")}`;
  });

/** Every value of `rows` that differs from the table, as sentences. */
async function styleMismatches(rows: StyleRow[]): Promise<string[]> {
  const wrong: string[] = [];
  for (const row of rows) {
    const target = page.locator(`#style-fixture ${row.at}`).first();
    if (row.state === "hover") await target.hover();
    if (row.state === "focus") {
      await page.keyboard.press("Tab"); // a keyboard interaction first, so that the focus shows as keyboard focus
      await target.focus();
    }
    const found = await page.evaluate(
      ({ at, props }) => {
        const element = document.querySelector(`#style-fixture ${at}`);
        if (!element) return null;
        const style = getComputedStyle(element);
        return {
          values: props.map((prop) => style.getPropertyValue(prop)),
          page: { width: window.innerWidth, height: window.innerHeight },
        };
      },
      { at: row.at, props: Object.keys(row.want) },
    );
    if (row.state) await page.mouse.move(0, 0);
    if (!found) {
      wrong.push(`${row.row}: nothing matches ${row.at}`);
      continue;
    }
    Object.entries(row.want).forEach(([prop, want], index) => {
      const value = hexColours(found.values[index]);
      const ok = typeof want === "string" ? value === want : want.test(value, found.page);
      if (!ok) wrong.push(`${row.row}: ${prop} is ${value}, wants ${typeof want === "string" ? want : want.says}`);
    });
  }
  return wrong;
}

/**
 * Walks the page by Tab and reports, for each button or link that shows a focus ring, its contrast; and for
 * each field, drop-down or check box, the contrast of its ring, 0 when it has none of the page's own (the
 * web view's "auto" ring, whose colour the page does not choose).
 */
async function focusRingContrasts(presses: number): Promise<{ name: string; ratio: number; field: boolean }[]> {
  await page.mouse.click(2, 300);
  const rings: { name: string; ratio: number; field: boolean }[] = [];
  for (let press = 0; press < presses; press += 1) {
    await page.keyboard.press("Tab");
    const ring = await page.evaluate(() => {
      const element = document.activeElement as HTMLElement | null;
      if (!element || !element.closest(".free-app") || !element.matches("button, a, input, select, textarea")) return null;
      const style = getComputedStyle(element);
      const field = element.matches("input, select, textarea");
      if (field && (style.outlineStyle === "none" || style.outlineStyle === "auto")) {
        return { name: `${element.getAttribute("aria-label") || element.tagName} (no ring of the page)`, field, ring: "", background: "" };
      }
      if (style.outlineStyle === "none" || style.outlineStyle === "auto") return null;
      // The ring lies outside the element (its offset), so it is seen against what is behind the element.
      let behind = element.parentElement;
      while (behind && /rgba\(.*, 0\)$/.test(getComputedStyle(behind).backgroundColor)) behind = behind.parentElement;
      return {
        name: (element.getAttribute("aria-label") || element.textContent || element.tagName).trim().slice(0, 40),
        field,
        ring: style.outlineColor,
        background: behind ? getComputedStyle(behind).backgroundColor : "rgb(255, 255, 255)",
      };
    });
    if (ring) rings.push({ name: ring.name, field: ring.field, ratio: ring.ring ? contrast(ring.ring, ring.background) : 0 });
  }
  return rings;
}

beforeAll(async () => {
  mkdirSync(SCREENS, { recursive: true });
  session = await openStudioSession(EMAIL, PASSWORD);
  page = session.page;
  await page.setViewportSize(SIZES[0]);
  const created: Json = await (
    await fetch(`${ENGINE}/api/projects`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ title: "The Flooded City" }) })
  ).json();
  projectId = created.id;
  await page.goto(`${PAGE_ORIGIN}/#/project/${projectId}`);
  await page.getByText("Cut panels", { exact: true }).waitFor();
  const panels = [];
  for (let index = 1; index <= 8; index += 1) panels.push(await drawnPanel(index));
  await page.getByTestId("panel-files").setInputFiles(panels);
  await page.locator(".free-step").getByText("8 panels", { exact: true }).waitFor();

  await page.route(`${ENGINE}/api/projects/${projectId}`, async (route) => {
    if (route.request().method() !== "GET") return route.fallback();
    const project = await stored();
    shape(project);
    await route.fulfill({ json: project, headers: cors });
  });
  await page.route(`${ENGINE}/api/mp4/status`, (route) => route.fulfill({ json: { ready: true, missing: [] }, headers: cors }));
  await page.route(`${ENGINE}/api/tts/check/*`, (route) =>
    route.fulfill({
      json: route.request().url().endsWith("/kokoro") ? { ready: false, hint: "Set up Kokoro to use it." } : { ready: true, hint: "" },
      headers: cors,
    }),
  );
  await page.route(`${ENGINE}/api/tts/kokoro/setup`, (route) =>
    route.fulfill({ json: { state: "downloading", progress: 40, ready: false, download_bytes: 367001600, error: "" }, headers: cors }),
  );
});

afterAll(async () => {
  await session?.close();
});

describe("the studio's look", () => {
  it("photographs the series list, each step empty, working, done and failed, settings and the Kokoro box at both sizes", async () => {
    await page.goto(`${PAGE_ORIGIN}/#/`);
    await page.getByText("1 chapters / 0 narrated").waitFor();
    await page.getByRole("img", { name: "The Flooded City panel" }).evaluate((image: HTMLImageElement) => image.decode());
    await photograph("series-list");

    await page.goto(`${PAGE_ORIGIN}/#/project/${projectId}`);
    for (const step of STEPS) {
      for (const [state, { shape: change, shows }] of Object.entries(step.states)) {
        shape = change;
        await openStep(step.tab, shows);
        await photograph(`step-${step.key}-${state}`);
      }
    }
    shape = () => {};

    await page.goto(`${PAGE_ORIGIN}/#/settings`);
    await page.getByRole("heading", { name: "Studio settings" }).waitFor();
    await photograph("settings");
    await page.getByLabel("Engine").selectOption("kokoro");
    await page.getByRole("progressbar", { name: "Kokoro setup progress" }).waitFor();
    await page.locator(".free-kokoro").scrollIntoViewIfNeeded();
    await photograph("settings-kokoro");
  }, 240_000); // twenty-two states at two sizes, on a machine that may be busy

  it("at the smallest window every step tab shows whole, and Create MP4's progress line and then the finished video are in view", async () => {
    await page.goto(`${PAGE_ORIGIN}/#/project/${projectId}`);
    shape = narrated;
    await openStep("5. MP4", "Create MP4");
    await page.setViewportSize(SIZES[1]);
    const cut = await page.locator(".free-tabs > button").evaluateAll((tabs) =>
      tabs
        .filter((tab) => {
          const box = tab.getBoundingClientRect();
          const row = tab.parentElement!.getBoundingClientRect();
          return box.left < row.left || box.right > row.right || box.right > window.innerWidth || tab.scrollWidth > tab.clientWidth;
        })
        .map((tab) => tab.textContent),
    );
    expect(cut).toEqual([]);

    await page.route(new RegExp(`${ENGINE}/api/projects/${projectId}(/chapters/[^/]+)?/mp4$`), async (route) => {
      if (route.request().method() === "OPTIONS") return preflight(route);
      shape = (project) => Object.assign(narrated(project), { production_status: "exporting", production_progress: 0 });
      await route.fulfill({ json: { id: projectId }, headers: cors });
    });
    await page.getByRole("button", { name: "Create MP4" }).click();
    await page.getByText("Rendering MP4 0%").waitFor();
    const seen = await page.locator(".free-progress").evaluate((line) => {
      const box = line.getBoundingClientRect();
      return { top: box.top >= 0, bottom: box.bottom <= window.innerHeight, scrolled: document.querySelector(".free-main")!.scrollTop };
    });
    expect(seen).toEqual({ top: true, bottom: true, scrolled: 0 });
    await page.screenshot({ path: join(SCREENS, "step-mp4-created-1024x700.png") });

    // The finished video, below the settings, is brought up when it appears, and stays up with its actions
    // when it grows from the placeholder to its real size: a real 16:9 MP4, whose bytes are held back until
    // the first bringing-up is done, as a slow engine would.
    const mp4 = join(SCREENS, "finished-16x9.mp4");
    execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", "color=c=0x2f6f8f:s=640x360:r=10:d=1",
      "-c:v", "libx264", "-pix_fmt", "yuv420p", "-movflags", "+faststart", mp4]);
    let release = () => {};
    const released = new Promise<void>((done) => (release = done));
    const videoAddress = new RegExp(`${ENGINE}/api/static/${projectId}/exports/[^/?]+\\.mp4`);
    await page.route(videoAddress, async (route) => {
      await released;
      await route.fulfill({ body: readFileSync(mp4), contentType: "video/mp4" });
    });
    const finished = () =>
      page.locator(".free-video").evaluate((block) => {
        const box = block.getBoundingClientRect();
        const video = block.querySelector("video")!;
        return {
          sized: video.videoHeight > 0 && video.getBoundingClientRect().height > 150,
          inView: box.top >= 0 && box.bottom <= window.innerHeight,
        };
      });
    shape = STEPS.find((step) => step.key === "mp4")!.states.done.shape;
    await page.getByText("34 seconds / H.264 + AAC").waitFor();
    await expect.poll(finished).toEqual({ sized: false, inView: true });
    release();
    await expect.poll(finished).toEqual({ sized: true, inView: true });
    await page.screenshot({ path: join(SCREENS, "step-mp4-finished-1024x700.png") });
    await page.unroute(videoAddress);
    await page.setViewportSize(SIZES[0]);
    shape = () => {};
  });

  it("gives every studio class the look of the style table, in the dark theme and in the light one", async () => {
    await page.goto(`${PAGE_ORIGIN}/#/`);
    await page.getByText("Your series").waitFor();
    await page.evaluate((html) => {
      const host = document.createElement("div");
      host.id = "style-fixture";
      host.style.cssText = "position: fixed; inset: 0; overflow: hidden; z-index: 2147483647";
      host.innerHTML = html;
      document.body.append(host);
    }, FIXTURE);
    expect(await styleMismatches(DARK)).toEqual([]);
    await page.evaluate(() => document.documentElement.classList.add("light"));
    expect(await styleMismatches(LIGHT)).toEqual([]);
    await page.evaluate(() => {
      document.documentElement.classList.remove("light");
      document.getElementById("style-fixture")!.remove();
    });
  });

  it("keeps toast text at 4.5:1 and the keyboard focus ring at 3:1 in both themes", async () => {
    const toastContrast = (type: string) =>
      page.locator(`[data-sonner-toast][data-type="${type}"]`).first().evaluate((toast) => ({
        colour: getComputedStyle(toast).color,
        background: getComputedStyle(toast).backgroundColor,
      }));
    await page.goto(`${PAGE_ORIGIN}/#/settings`);
    await page.getByRole("button", { name: "Save settings" }).click();
    await page.getByText("Settings saved").waitFor();
    const success = await toastContrast("success");
    await page.route(`${ENGINE}/api/projects`, (route) => {
      if (route.request().method() === "OPTIONS") return preflight(route);
      if (route.request().method() !== "POST") return route.fallback();
      return route.fulfill({ status: 400, json: { detail: "The series could not be created." }, headers: cors });
    });
    await page.goto(`${PAGE_ORIGIN}/#/`);
    await page.getByLabel("Series title").fill("Refused");
    await page.getByRole("button", { name: "New series" }).click();
    await page.getByText("The series could not be created.").waitFor();
    await page.unroute(`${ENGINE}/api/projects`);
    const failure = await toastContrast("error");
    expect({
      success: contrast(success.colour, success.background) >= 4.5,
      error: contrast(failure.colour, failure.background) >= 4.5,
    }).toEqual({ success: true, error: true });
    await photograph("toasts");

    shape = narrated;
    const rings: Record<string, { name: string; ratio: number; field: boolean }[]> = {};
    for (const theme of ["dark", "light"]) {
      await page.evaluate((theme) => localStorage.setItem("vaduz-appearance", theme), theme);
      await page.goto(`${PAGE_ORIGIN}/#/project/${projectId}`);
      await page.reload();
      await page.getByRole("button", { name: "1. Panels" }).waitFor();
      rings[theme] = await focusRingContrasts(24);
      if (theme === "light") await photograph("step-panels-light");
      // The settings' fields and drop-downs.
      await page.goto(`${PAGE_ORIGIN}/#/settings`);
      await page.getByRole("heading", { name: "Studio settings" }).waitFor();
      rings[theme].push(...(await focusRingContrasts(12)));
    }
    await page.evaluate(() => localStorage.setItem("vaduz-appearance", "dark"));
    shape = () => {};
    for (const theme of ["dark", "light"]) {
      expect(rings[theme].length, theme).toBeGreaterThan(10);
      expect(rings[theme].filter((ring) => ring.field).length, theme).toBeGreaterThan(2);
      expect(rings[theme].filter((ring) => ring.ratio < 3), theme).toEqual([]);
    }
  });
});
