// By hand: `npx vitest run --project bench`. One workspace poll of a 300-chapter project with 60 lines per
// chapter, from the answer's arrival to React's commit of it in the page, against fetch plus JSON.parse
// of the same answer in the same page and run. The project is the engine's own record, served larger by
// request interception; every answer carries a new title, which the header shows once React has committed.
import type { Page, Route } from "playwright-core";
import { afterAll, beforeAll, expect, it } from "vitest";
import { ENGINE_PORT, PAGE_ORIGIN } from "../tests/browser/harness";
import { openStudioSession, type StudioSession } from "../tests/browser/studioSession";

const ENGINE = `http://127.0.0.1:${ENGINE_PORT}`;
const CHAPTERS = 300;
const LINES = 60;
const SAMPLES = Number(process.env.KELVO_BENCH_SAMPLES ?? 15);

// eslint-disable-next-line @typescript-eslint/no-explicit-any
type Json = any;

let session: StudioSession;
let page: Page;

function bigProject(stored: Json, title: string): Json {
  const [first] = stored.chapters;
  const chapters = Array.from({ length: CHAPTERS }, (_, c) => ({
    ...first,
    id: `${first.id}-${c}`,
    number: c + 1,
    title: `Chapter ${c + 1}`,
    // The first chapter is being analysed, so the workspace keeps polling.
    status: c === 0 ? "analyzing" : "voiced",
    segments: Array.from({ length: LINES }, (_, s) => ({
      id: `${c}-${s}`.padStart(32, "0"),
      panel_order: s + 1,
      panel_orders: [s + 1],
      text: `Line ${s + 1} of chapter ${c + 1}: the ferry leaves the harbour as the lights go out one by one.`,
      duration: 3.2,
      audio_filename: `line_${c}_${s}.mp3`,
      origin: "generated",
      source_panel_orders: [],
      edit_reason: "",
      event_id: "",
    })),
  }));
  return { ...stored, title, chapters };
}

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

beforeAll(async () => {
  session = await openStudioSession("bench@example.test", "correct horse 12");
  page = session.page;
});

afterAll(async () => {
  await session?.close();
});

it("workspace poll against fetch and JSON.parse", { timeout: 600_000 }, async () => {
  const created: Json = await (
    await fetch(`${ENGINE}/api/projects`, {
      method: "POST",
      headers: { "Content-Type": "application/json", Origin: PAGE_ORIGIN },
      body: JSON.stringify({ title: "Bench" }),
    })
  ).json();
  const stored: Json = await (await fetch(`${ENGINE}/api/projects/${created.id}`)).json();
  let served = 0;
  const answer = () => JSON.stringify(bigProject(stored, `Bench ${++served}`));
  console.log(`answer: ${(answer().length / 1e6).toFixed(2)} MB`);
  await page.route(`${ENGINE}/api/projects/${created.id}`, (route: Route) =>
    route.request().method() === "GET"
      ? route.fulfill({ body: answer(), contentType: "application/json", headers: { "Access-Control-Allow-Origin": "*", "Timing-Allow-Origin": "*" } })
      : route.fallback(),
  );
  await page.evaluate(() => {
    // The moment each title is first in the page, as React commits it.
    const seen: Record<string, number> = {};
    (window as Json).__committed = seen;
    new MutationObserver(() => {
      const title = document.querySelector("h1")?.textContent ?? "";
      if (title.startsWith("Bench ") && !(title in seen)) seen[title] = performance.now();
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  await page.goto(`${PAGE_ORIGIN}/#/project/${created.id}`);
  await page.waitForFunction(() => document.querySelector("h1")?.textContent?.startsWith("Bench "));

  const polls: number[] = [];
  const parses: number[] = [];
  for (let i = 0; i < SAMPLES; i++) {
    await page.evaluate(() => performance.clearResourceTimings());
    const before = served;
    await expect.poll(() => served, { timeout: 10_000, interval: 50 }).toBeGreaterThan(before);
    const title = `Bench ${served}`;
    await page.waitForFunction((t) => t in (window as Json).__committed, title);
    polls.push(
      await page.evaluate((t) => {
        const entries = performance.getEntriesByType("resource") as PerformanceResourceTiming[];
        const committed = (window as Json).__committed[t];
        const last = entries
          .filter((e) => e.name.includes("/api/projects/") && e.initiatorType !== "fetch" && e.responseEnd <= committed)
          .at(-1)!;
        return committed - last.responseEnd;
      }, title),
    );
    parses.push(
      await page.evaluate(async (url) => {
        performance.clearResourceTimings();
        const response = await fetch(url);
        const text = await response.text();
        JSON.parse(text);
        const parsed = performance.now();
        const entry = (performance.getEntriesByName(url) as PerformanceResourceTiming[]).at(-1)!;
        return parsed - entry.responseEnd;
      }, `${ENGINE}/api/projects/${created.id}`),
    );
  }
  const poll = median(polls);
  const parse = median(parses);
  console.log(`poll (answer to commit): median ${poll.toFixed(1)} ms of ${polls.map((v) => v.toFixed(0)).join(" ")}`);
  console.log(`fetch + JSON.parse:      median ${parse.toFixed(1)} ms of ${parses.map((v) => v.toFixed(0)).join(" ")}`);
  console.log(`ratio: ${(poll / parse).toFixed(2)}x`);
});
