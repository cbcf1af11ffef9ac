// A newcomer's whole studio, through its real screens on the real engine, only the outside services faked:
// sign-up, settings, a series with panels, matching, story, narration, voice, an MP4, the script PDF, an
// autopilot-made second chapter with review points, the whole series as one MP4, and the desktop shell
// opened on the same data folder. Each step leaves a picture in build/test-artifacts/e2e; the steps build
// on each other, so after a failed step the later ones report that they did not run.
import { execFileSync } from "node:child_process";
import { copyFileSync, cpSync, existsSync, readFileSync, writeFileSync } from "node:fs";
import { basename, join } from "node:path";
import type { Browser, Download, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { EngineApi, type Json } from "./engineApi";
import { Fakes } from "./fakes";
import { runParts } from "./parts";
import { buildShell, readText, runShellStep } from "./shell";
import {
  ARTIFACTS,
  buildPage,
  freshFolders,
  generateChapter,
  openBrowser,
  picturesInView,
  prepareProgramFolder,
  RUN_DIR,
  startEngine,
  until,
  type Chapter,
  type Engine,
  type Watch,
} from "./stage";
import { Timings } from "./timings";

const EMAIL = "mira.okonkwo@example.test";
const PASSWORD = "night ferry crossing 7";
const KEY = "AIzaE2E-typed-key-7f3c9a51d04b";
const SERIES = "Night Ferry";
/** What the shell's series list shows of the run's series at its end. */
const SHELL_LIST = [SERIES, "2 chapters / 2 narrated", "MP4 ready"];
const EDITED_1 = "Edited by hand: the ferry horn sounds twice over the black water.";
const EDITED_2 = "Edited at the review: the lighthouse keeper counts the lamps again.";
const JOB_MS = 180_000;
const shellShot = join(ARTIFACTS, "step-12-the-desktop-shell.png");
const THUMBNAIL_REQUEST = /"GET \/api\/thumbs\/[^ ]+ HTTP\/1\.1" 200/;
/** Files the shell's web view left on disk that hold an address with the launch token. */
let shellTokenFiles: string[] | null = null;

let fakes: Fakes;
let engine: Engine;
let browser: Browser;
let page: Page;
let watch: Watch;
let api: EngineApi;
let chapters: Chapter[];
const timings = new Timings();
const ids = { project: "", chapter1: "", chapter2: "" };
const files = { script: "", chapterMp4: "", pdf: "", fullMp4: "" };
const chapterExport: { video: Json; durations: number[] } = { video: null, durations: [] };
/** The series as the flow's engine left it, before the shell's engine took the data folder over. */
let finalProject: Json = null;
let broken = "";

const text = (value: string) => page.getByText(value, { exact: true });
const button = (name: string) => page.getByRole("button", { name, exact: true });
const token = () => {
  const last = watch.tokens[watch.tokens.length - 1];
  if (!last) throw new Error("The page has sent no sign-in token yet.");
  return last;
};

/** Seconds spent taking pictures inside the running step, which its time leaves out. */
let pictureSeconds = 0;

async function shot(name: string) {
  const started = performance.now();
  await picturesInView(page);
  await page.screenshot({ path: join(ARTIFACTS, `${name}.png`) });
  pictureSeconds += (performance.now() - started) / 1000;
}

/**
 * One step of the flow: timed from its first action to its result on screen, then pictured (unless the step
 * made its own picture). `polledJobs`: engine jobs whose end the page learns by polling.
 */
function step(number: number, name: string, body: () => Promise<void>, { pictured = false, polledJobs = 0 } = {}) {
  const label = `step-${String(number).padStart(2, "0")}-${name.toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/-$/, "")}`;
  it(`step ${number}: ${name}`, async () => {
    if (broken) throw new Error(`not run: ${broken}`);
    try {
      pictureSeconds = 0;
      const started = performance.now();
      await body();
      timings.step(number, name, (performance.now() - started) / 1000 - pictureSeconds, polledJobs);
      if (!pictured) await shot(label);
      const problems = watch.problems.splice(0);
      expect(problems, "errors the page showed or met").toEqual([]);
    } catch (failure) {
      broken = `step ${number} failed`;
      await shot(`${label}-failed`).catch(() => {});
      throw failure;
    }
  });
}

async function download(start: () => Promise<void>, saveAs: string): Promise<Download> {
  const [got] = await Promise.all([page.waitForEvent("download"), start()]);
  await got.saveAs(saveAs);
  return got;
}

const projectNow = (): Promise<Json> => api.project(ids.project);
const chapterIn = (project: Json, cid: string) => project.chapters.find((c: Json) => c.id === cid);

/** Opens a chapter's step in the workspace as a user coming back to the series would. */
async function openChapterStep(chapterNumber: number, tab: string) {
  await page.getByRole("link", { name: "Back" }).click();
  await page.getByRole("link", { name: new RegExp(`^${SERIES}`) }).click();
  await page.getByRole("navigation", { name: "Chapters" }).getByRole("button", { name: new RegExp(`^0${chapterNumber}`) }).click();
  await page.getByRole("navigation", { name: "Chapter steps" }).getByRole("button", { name: new RegExp(`${tab}$`) }).click();
}

beforeAll(async () => {
  freshFolders();
  buildPage();
  chapters = [generateChapter(join(RUN_DIR, "chapter-1"), 11), generateChapter(join(RUN_DIR, "chapter-2"), 12)];
  fakes = await Fakes.start(join(ARTIFACTS, "fakes"));
  const program = prepareProgramFolder(fakes.addresses.signin);
  // The shell embeds the page and admits the sign-in origin when it is built: built now, outside the timings.
  await buildShell({ pageDir: join(RUN_DIR, "frontend/build"), signin: fakes.addresses.signin });
  engine = await startEngine(program, join(RUN_DIR, "data"), join(ARTIFACTS, "engine.log"), fakes.engineEnvironment());
  ({ browser, page, watch } = await openBrowser(engine.origin));
  page.setDefaultTimeout(30_000);
  api = new EngineApi(engine.origin, token);
}, 600_000);

afterAll(async () => {
  await browser?.close();
  await engine?.stop();
  await fakes?.stop();
  const comparison = timings.write(join(ARTIFACTS, "timings.json"));
  if (comparison) {
    const { whole, parts, ratio, target } = comparison;
    console.log(`whole run ${whole} s, sum of parts ${parts} s, ratio ${ratio} (target: at most ${target} s)`);
  }
});

describe.sequential("a newcomer's studio", () => {
  step(1, "Sign up and verify", async () => {
    await page.goto(`${engine.origin}/`);
    await button("Create an account").click();
    await page.getByLabel("User name").fill("Mira Okonkwo");
    await page.getByLabel("Email address").fill(EMAIL);
    await page.getByLabel("Password", { exact: true }).fill(PASSWORD);
    await button("Create account").click();
    await text("Verify your email").waitFor();
    await fakes.markVerified(EMAIL);
    await button("I have verified my email").click();
    await button("Maybe later").click();
    await text("No series yet").waitFor();
  });

  step(2, "Settings with a typed key", async () => {
    await page.getByRole("link", { name: "Settings" }).click();
    await page.getByLabel(/^Provider/).selectOption({ label: "Google Gemini" });
    await page.getByLabel(/^API key/).fill(KEY);
    await button("Load models").click();
    await page.getByText(/^\d+ models loaded$/).waitFor();
    const models = await page.locator("#free-models option").evaluateAll((options) => options.map((o) => (o as HTMLOptionElement).value));
    expect(models.length).toBeGreaterThan(0);
    await page.getByLabel(/^Model/).fill(models[0]);
    await button("Save AI settings").click();
    await text("AI settings saved").waitFor();
    expect(await page.getByLabel(/^API key/).getAttribute("placeholder")).toBe("Saved key");
  });

  step(3, "New series with 8 panels", async () => {
    await page.getByRole("link", { name: "Back" }).click();
    await page.getByLabel("Series title").fill(SERIES);
    await button("New series").click();
    await text("Cut panels").waitFor();
    await page.getByTestId("panel-files").setInputFiles(chapters[0].panels);
    await text("Panels added").waitFor();
    await text("8 panels").first().waitFor();
    expect(await page.locator(".free-panel").count()).toBe(8);
    ids.project = decodeURIComponent(page.url().split("#/project/")[1]);
    ids.chapter1 = (await projectNow()).chapters[0].id;
  });

  step(4, "Raw pages and the chapter match by API", async () => {
    await api.uploadPages(ids.project, ids.chapter1, chapters[0].pages);
    const matched = await api.match(ids.project, ids.chapter1, JOB_MS);
    expect(matched.panels.filter((panel: Json) => panel.match).length).toBe(8);
  });

  step(5, "Story analysis", async () => {
    await page.getByRole("navigation", { name: "Chapter steps" }).getByRole("button", { name: /Story$/ }).click();
    watch.seen.delete("Reading panels");
    await button("Analyze story").click();
    await text("Chapter summary").waitFor({ timeout: JOB_MS });
    expect(await page.locator(".free-beats li").count()).toBe(8);
    expect(await page.locator(".free-character").count()).toBeGreaterThan(0);
    expect(watch.seen.has("Reading panels")).toBe(true);
  }, { polledJobs: 1 });

  step(6, "Narration, an edit and the script download", async () => {
    await page.getByRole("navigation", { name: "Chapter steps" }).getByRole("button", { name: /Script$/ }).click();
    await button("Generate narration").click();
    const lines = page.getByRole("textbox", { name: /^Narration for panel / });
    await until("8 narration lines", async () => (await lines.count()) === 8, JOB_MS);
    await page.getByRole("textbox", { name: "Narration for panel 1" }).fill(EDITED_1);
    await button("Save").click();
    await text("Script saved").waitFor();
    files.script = join(ARTIFACTS, "chapter-1-script.txt");
    const got = await download(() => button("Download script").click(), files.script);
    expect(got.suggestedFilename()).toMatch(/\.txt$/);
    expect(readFileSync(files.script, "utf8")).toContain(EDITED_1);
  }, { polledJobs: 1 });

  step(7, "Voice", async () => {
    await page.getByRole("navigation", { name: "Chapter steps" }).getByRole("button", { name: /Voice$/ }).click();
    watch.seen.delete("Recording narration");
    await button("Generate voice").click();
    await text("Edge TTS / 8 of 8 lines ready").waitFor({ timeout: JOB_MS });
    expect(watch.seen.has("Recording narration")).toBe(true);
  }, { polledJobs: 1 });

  step(8, "MP4 of chapter 1 at 720p", async () => {
    await page.getByRole("navigation", { name: "Chapter steps" }).getByRole("button", { name: /MP4$/ }).click();
    await page.getByLabel(/^Resolution/).selectOption("720");
    watch.seen.delete("Rendering MP4");
    await button("Create MP4").click();
    await page.getByLabel("Exported vaduz").waitFor({ timeout: JOB_MS });
    expect(watch.seen.has("Rendering MP4")).toBe(true);
    files.chapterMp4 = join(ARTIFACTS, "chapter-1.mp4");
    await download(() => page.getByRole("link", { name: "Download MP4" }).click(), files.chapterMp4);
    await page.getByLabel("Exported vaduz").scrollIntoViewIfNeeded();
    const project = await projectNow();
    chapterExport.video = project.export_video;
    chapterExport.durations = chapterIn(project, ids.chapter1).segments.map((segment: Json) => segment.duration);
  }, { polledJobs: 1 });

  step(
    9,
    "Script PDF by API",
    async () => {
      files.pdf = join(ARTIFACTS, "chapter-1-script.pdf");
      writeFileSync(files.pdf, await api.bytes(`/projects/${ids.project}/chapters/${ids.chapter1}/export/script.pdf`));
      execFileSync("pdftoppm", ["-png", "-r", "60", "-f", "1", "-l", "1", "-singlefile", files.pdf, join(ARTIFACTS, "step-09-script-pdf")]);
    },
    { pictured: true },
  );

  step(10, "Autopilot for chapter 2 with two reviews", async () => {
    await button("Add chapter").click();
    await page.getByRole("heading", { name: "Chapter 2" }).waitFor();
    await page.getByTestId("panel-files").setInputFiles(chapters[1].panels);
    await until("chapter 2's 8 panels", async () => (await page.locator(".free-panel").count()) === 8, 60_000);
    const project = await projectNow();
    ids.chapter2 = project.chapters[1].id;
    await api.uploadPages(ids.project, ids.chapter2, chapters[1].pages);
    const settings = await api.json("GET", "/settings");
    await api.json("PUT", "/settings", { automation: { ...settings.automation, mode: "supervised", build_timeline: false } });
    await api.json("POST", `/projects/${ids.project}/autopilot`, { chapter_ids: [ids.chapter2] });

    const waitingAt = (stage: string) =>
      until(`the autopilot's ${stage} review`, async () => {
        const record = (await projectNow()).autopilot;
        if (record?.state === "error") throw new Error(JSON.stringify(record.log?.slice(-3)));
        return record?.waiting?.stage === stage ? record : undefined;
      }, JOB_MS, 200);

    await waitingAt("analyze");
    await openChapterStep(2, "Story");
    await text("Chapter summary").waitFor();
    expect(await page.locator(".free-beats li").count()).toBe(8);
    await shot("step-10a-story-review");
    await api.json("POST", `/projects/${ids.project}/autopilot/review`, { action: "continue" });

    await waitingAt("script");
    await openChapterStep(2, "Script");
    await page.getByRole("textbox", { name: "Narration for panel 1" }).fill(EDITED_2);
    await button("Save").click();
    await text("Script saved").waitFor();
    await shot("step-10b-script-review");
    await api.json("POST", `/projects/${ids.project}/autopilot/review`, { action: "continue" });

    const done = await until("the autopilot's end", async () => {
      const record = (await projectNow()).autopilot;
      if (record?.state === "error") throw new Error(JSON.stringify(record.log?.slice(-3)));
      return record?.state === "done" ? record : undefined;
    }, JOB_MS, 200);
    expect(done.log.length).toBeGreaterThan(0);
    await openChapterStep(2, "Voice");
    await text("Edge TTS / 8 of 8 lines ready").waitFor();
  });

  step(11, "Full vaduz MP4 of both chapters", async () => {
    await page.getByRole("button", { name: "Full vaduz" }).click();
    await page.getByLabel(/^Resolution/).selectOption("720");
    const before = (await projectNow()).export_video?.filename ?? null;
    watch.seen.delete("Rendering MP4");
    await button("Create MP4").click();
    await until("the new export", async () => {
      const video = (await projectNow()).export_video;
      return video && video.filename !== before ? video : undefined;
    }, JOB_MS, 200);
    await page.getByLabel("Exported vaduz").waitFor({ timeout: JOB_MS });
    expect(watch.seen.has("Rendering MP4")).toBe(true);
    files.fullMp4 = join(ARTIFACTS, "full-vaduz.mp4");
    await download(() => page.getByRole("link", { name: "Download MP4" }).click(), files.fullMp4);
    await page.getByLabel("Exported vaduz").scrollIntoViewIfNeeded();
  }, { polledJobs: 1 });

  step(
    12,
    "The desktop shell on the same data folder",
    async () => {
      finalProject = await projectNow();
      await browser.close();
      await engine.stop();
      const dataDir = join(RUN_DIR, "data");
      const result = await runShellStep({
        pageDir: join(RUN_DIR, "frontend/build"),
        signin: fakes.addresses.signin,
        dataDir,
        email: EMAIL,
        password: PASSWORD,
        outPng: shellShot,
        showing: SHELL_LIST,
        env: fakes.engineEnvironment(),
        logFile: join(ARTIFACTS, "shell.log"),
        // The series' picture in the list, an address with the launch token.
        requests: [THUMBNAIL_REQUEST],
      });
      timings.note("shell step (ms)", { start: result.startMs, signIn: result.signInMs, build: result.buildMs });
      copyFileSync(result.engineLog, join(ARTIFACTS, "shell-engine.log"));
      shellTokenFiles = result.tokenFiles;
    },
    { pictured: true },
  );
});

/** A check of the run's evidence; it needs what the steps made, not their success. */
function check(name: string, needs: () => unknown, body: () => Promise<void> | void) {
  it(`evidence: ${name}`, async () => {
    if (!needs()) throw new Error("not checked: the step that makes this did not finish");
    await body();
  });
}

const squeeze = (value: string) => value.replace(/\s+/g, " ").trim();
const issuedTokens = () => new Set<string>(fakes.log("signin").flatMap((line) => (line.id_token ? [line.id_token] : [])));

describe.sequential("the parts", () => {
  it("the same steps straight through the HTTP API, on a second engine with fresh fixture copies", async () => {
    if (!files.fullMp4) throw new Error("not run: the flow did not reach its end");
    const copies = chapters.map((chapter, index) => {
      const folder = join(RUN_DIR, `parts-chapter-${index + 1}`);
      cpSync(chapter.folder, folder, { recursive: true });
      const moved = (list: string[]) => list.map((file) => join(folder, basename(file)));
      return { pages: moved(chapter.pages), panels: moved(chapter.panels) };
    });
    const partsEngine = await startEngine(
      join(RUN_DIR, "bin/kelvo-engine"),
      join(RUN_DIR, "parts-data"),
      join(ARTIFACTS, "engine-parts.log"),
      fakes.engineEnvironment(),
    );
    try {
      const result = await runParts({
        engine: partsEngine.origin,
        signin: fakes.addresses.signin,
        chapters: [copies[0], copies[1]],
        outDir: join(ARTIFACTS, "parts"),
        apiKey: KEY,
        title: SERIES,
        jobTimeoutMs: JOB_MS,
      });
      timings.parts = result;
      expect(result.error ?? "").toBe("");
      expect(result.ok).toBe(true);
    } finally {
      await partsEngine.stop();
    }
  });
});

describe.sequential("the run's evidence", () => {
  check("the chapter MP4 is H.264 1280×720 at 30/1 with AAC, as long as its lines", () => chapterExport.video, () => {
    const probe = JSON.parse(
      execFileSync("ffprobe", ["-v", "error", "-show_streams", "-show_format", "-of", "json", files.chapterMp4], { encoding: "utf8" }),
    );
    const video = probe.streams.find((stream: Json) => stream.codec_type === "video");
    const audio = probe.streams.find((stream: Json) => stream.codec_type === "audio");
    expect([video.codec_name, video.width, video.height, video.r_frame_rate, audio?.codec_name]).toEqual(["h264", 1280, 720, "30/1", "aac"]);
    const duration = Number(probe.format.duration);
    const framed = chapterExport.durations.reduce((sum, seconds) => sum + Math.ceil(seconds * 30) / 30, 0);
    timings.note("chapter MP4 seconds (file, export record, framed lines)", [duration, chapterExport.video.duration, framed]);
    expect(Math.abs(duration - chapterExport.video.duration)).toBeLessThanOrEqual(0.1);
    expect(Math.abs(duration - framed)).toBeLessThanOrEqual(0.1);
  });

  check("the script PDF is titled by series and chapter and holds the saved lines", () => files.pdf && finalProject, () => {
    const info = execFileSync("pdfinfo", [files.pdf], { encoding: "utf8" });
    expect(info).toMatch(new RegExp(`^Title:\\s+${SERIES} — Chapter 1$`, "m"));
    const words = squeeze(execFileSync("pdftotext", ["-enc", "UTF-8", files.pdf, "-"], { encoding: "utf8" }));
    const saved: string[] = chapterIn(finalProject, ids.chapter1).segments.map((segment: Json) => segment.text);
    expect(saved).toHaveLength(8);
    expect(saved[0]).toBe(EDITED_1);
    for (const line of saved) expect(words).toContain(squeeze(line));
  });

  check("every analysis and script request to the cloud carried a token the sign-in fake issued", () => ids.chapter2, () => {
    const issued = issuedTokens();
    const calls = fakes.log("cloud").filter((line) => ["/analysis", "/script"].includes(line.path));
    expect(calls.filter((line) => line.path === "/analysis").length).toBeGreaterThanOrEqual(2);
    expect(calls.filter((line) => line.path === "/script").length).toBeGreaterThanOrEqual(2);
    for (const line of calls) {
      expect(line.authorization, `${line.path} at ${line.time}`).toMatch(/^Bearer \S+$/);
      expect(line.token_issued, `${line.path} at ${line.time}`).toBe(true);
      expect(issued.has(line.authorization.slice("Bearer ".length)), `${line.path} at ${line.time}`).toBe(true);
    }
  });

  check("the speech fake spoke chapter 2's edited line", () => ids.chapter2, () => {
    const spoken = fakes.log("speech").filter((line) => line.kind === "ssml").map((line) => String(line.text));
    expect(spoken.some((line) => line.includes(EDITED_2))).toBe(true);
  });

  check("chapter 2's autopilot log has both reviews and ends \"Finished.\"", () => finalProject, () => {
    const log: string[] = finalProject.autopilot.log.map((entry: Json) => entry.text);
    expect(log).toContain("Waiting for your review of the story.");
    expect(log).toContain("Waiting for your review of the script.");
    expect(log[log.length - 1]).toBe("Finished.");
  });

  check("neither the typed key nor a sign-in token is in the documents or the engine logs", () => watch?.tokens.length, () => {
    const documents = ["data", "parts-data"].flatMap((folder) => ["projects.json", "settings.json"].map((name) => join(RUN_DIR, folder, name)));
    const logs = ["engine.log", "engine-parts.log"].map((name) => join(ARTIFACTS, name));
    const shellLogs = ["engine.log", "engine.previous.log"].map((name) => join(RUN_DIR, "data/logs", name));
    const places = [...documents, ...logs, ...shellLogs].filter((file) => existsSync(file));
    const secrets = [KEY, ...new Set([...watch.tokens, ...issuedTokens()])];
    let counts = "";
    try {
      counts = execFileSync("grep", ["-c", "-F", ...secrets.flatMap((secret) => ["-e", secret]), ...places], { encoding: "utf8" });
    } catch (failure) {
      counts = String((failure as { stdout?: string }).stdout ?? ""); // grep answers 1 when nothing matched
    }
    timings.note("grep -c of the key and tokens", counts.trim().split("\n"));
    for (const line of counts.trim().split("\n")) expect(line).toMatch(/:0$/);
  });

  check("the shell's web view kept no address with the launch token on disk", () => shellTokenFiles, () => {
    expect(readFileSync(join(ARTIFACTS, "shell-engine.log"), "utf8")).toMatch(THUMBNAIL_REQUEST);
    expect(shellTokenFiles).toEqual([]);
  });

  check("the shell's engine log and its series list", () => existsSync(shellShot), async () => {
    expect(readFileSync(join(ARTIFACTS, "shell-engine.log"), "utf8")).toMatch(/^\[shell\] starting engine:/);
    const shown = await readText(shellShot);
    timings.note("text read from the shell's screenshot", shown);
    for (const expected of SHELL_LIST) expect(shown).toContain(expected);
  });
});
