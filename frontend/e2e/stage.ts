// The stage of the newcomer's run: folders, the page built for it, the real engine on a free port serving
// that page at its root, the generated chapters, Chromium from the system, and what the run watches on the
// page (console errors, failed requests, error alerts).
import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import { copyFileSync, cpSync, existsSync, linkSync, mkdirSync, openSync, closeSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { join, resolve } from "node:path";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";

export const FRONTEND_DIR = resolve(import.meta.dirname, "..");
export const BUILD_DIR = process.env.KELVO_BUILD_DIR ? resolve(process.env.KELVO_BUILD_DIR) : resolve(FRONTEND_DIR, "../build");
export const ARTIFACTS = join(BUILD_DIR, "test-artifacts/e2e");
/** Everything one run makes besides its artifacts: the engine's program folder, its data folder, fixtures. */
export const RUN_DIR = join(BUILD_DIR, "e2e-run");
/**
 * The page built for tests (build-test-page), which the build makes anyway: the sign-in fake's address is known
 * only once it runs, and a page build takes most of a minute on a loaded machine; so each run's copy of that
 * page names the fake in place of the address the page was built with.
 */
const PAGE_BUILD = join(BUILD_DIR, "frontend-test-page");
const SIGN_IN_PLACEHOLDER = "http://127.0.0.1:9099";

export const pause = (ms: number) => new Promise((done) => setTimeout(done, ms));

/** Polls `probe` every `every` ms until it answers something other than undefined/false, or fails after `ms`. */
export async function until<T>(what: string, probe: () => Promise<T | undefined | false> | T | undefined | false, ms: number, every = 100): Promise<T> {
  const deadline = Date.now() + ms;
  let last: unknown;
  for (;;) {
    try {
      const value = await probe();
      if (value !== undefined && value !== false) return value as T;
    } catch (failure) {
      last = failure;
    }
    if (Date.now() > deadline) throw new Error(`Timed out after ${ms / 1000} s waiting for ${what}${last ? ` (${String(last)})` : ""}`);
    await pause(every);
  }
}

export async function freePort(): Promise<number> {
  return new Promise((done, fail) => {
    const probe = createServer();
    probe.once("error", fail);
    probe.listen(0, "127.0.0.1", () => {
      const address = probe.address();
      const port = typeof address === "object" && address ? address.port : 0;
      probe.close(() => done(port));
    });
  });
}

export function freshFolders() {
  rmSync(RUN_DIR, { recursive: true, force: true });
  rmSync(ARTIFACTS, { recursive: true, force: true });
  mkdirSync(RUN_DIR, { recursive: true });
  mkdirSync(ARTIFACTS, { recursive: true });
}

/** The consumer build of the page with the test sign-in settings, rebuilt only when a source changed. */
export function buildPage() {
  execFileSync("./build-test-page", [], { cwd: FRONTEND_DIR, stdio: "inherit", env: { ...process.env, KELVO_BUILD_DIR: BUILD_DIR } });
}

/**
 * The engine's program folder for this run: the developer build of the engine in bin/ and the page in
 * frontend/build beside it, where the engine looks for a web build to serve at its root.
 */
export function prepareProgramFolder(signInOrigin: string): string {
  const bin = join(RUN_DIR, "bin");
  mkdirSync(bin, { recursive: true });
  const program = join(bin, "kelvo-engine");
  const built = join(BUILD_DIR, "bin/kelvo-engine");
  if (!existsSync(built)) throw new Error(`The engine is not built (${built}); run scripts/build first.`);
  try {
    linkSync(built, program);
  } catch {
    copyFileSync(built, program);
  }
  const page = join(RUN_DIR, "frontend/build");
  cpSync(PAGE_BUILD, page, { recursive: true });
  const scripts = join(page, "static/js");
  const quoted = JSON.stringify(SIGN_IN_PLACEHOLDER);
  let found = 0;
  for (const name of readdirSync(scripts)) {
    const file = join(scripts, name);
    const text = readFileSync(file, "utf8");
    if (!text.includes(quoted)) continue;
    found += text.split(quoted).length - 1;
    writeFileSync(file, text.replaceAll(quoted, JSON.stringify(signInOrigin)));
  }
  if (!found) throw new Error("The page build carries no sign-in emulator address to point at the fake.");
  return program;
}

export interface Engine {
  origin: string;
  port: number;
  dataDir: string;
  logFile: string;
  child: ChildProcess;
  stop(): Promise<void>;
}

/** Starts the engine on a free port (another start on a port taken in between tries the next one). */
export async function startEngine(program: string, dataDir: string, logFile: string, env: Record<string, string>): Promise<Engine> {
  mkdirSync(dataDir, { recursive: true });
  for (let attempt = 0; ; attempt++) {
    const port = await freePort();
    const log = openSync(logFile, "a");
    const child = spawn(program, [], {
      env: { PATH: process.env.PATH ?? "/usr/bin:/bin", HOME: dataDir, APP_DATA_DIR: dataDir, PORT: String(port), ...env },
      stdio: ["ignore", log, log],
    });
    closeSync(log);
    const origin = `http://127.0.0.1:${port}`;
    const exited = new Promise<void>((done) => child.once("exit", () => done()));
    const stop = async () => {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill("SIGTERM");
        await exited;
      }
    };
    const up = await until(
      "the engine's first answer",
      async () => {
        if (child.exitCode !== null) return "ended";
        const answer = await fetch(`${origin}/api/`).catch(() => null);
        return answer?.ok ? "up" : undefined;
      },
      30_000,
      50,
    );
    if (up === "up") return { origin, port, dataDir, logFile, child, stop };
    if (attempt >= 2) throw new Error(`The engine ended at start; see ${logFile}.`);
  }
}

export interface Chapter {
  folder: string;
  panels: string[];
  pages: string[];
}

/** A generated chapter: 6 raw pages and 8 panels cut from them. */
export function generateChapter(folder: string, seed: number): Chapter {
  execFileSync(join(BUILD_DIR, "bin/kelvo-match"), ["generate", folder, "--pages", "6", "--panels", "8", "--plain", "--seed", String(seed)], {
    stdio: "ignore",
  });
  const named = (prefix: string) =>
    readdirSync(folder)
      .filter((name) => name.startsWith(prefix) && name.endsWith(".png"))
      .sort((a, b) => a.localeCompare(b, undefined, { numeric: true }))
      .map((name) => join(folder, name));
  return { folder, panels: named("panel_"), pages: named("page_") };
}

export interface Watch {
  problems: string[];
  /** Bearer tokens the page sent to the engine, in order. */
  tokens: string[];
  /** Which of WATCHED_TEXTS were ever on screen. */
  seen: Set<string>;
}

/** Texts that may be on screen only briefly (progress lines), remembered once they were shown. */
export const WATCHED_TEXTS = ["Reading panels", "Writing narration...", "Recording narration", "Rendering MP4"];

/**
 * Chromium at 1280×800. Anything the page reports as an error counts against the run: console errors,
 * uncaught exceptions, answers of 400 and above, error toasts and alerts, and native alert boxes.
 */
export async function openBrowser(engineOrigin: string): Promise<{ browser: Browser; context: BrowserContext; page: Page; watch: Watch }> {
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run"],
  });
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, acceptDownloads: true });
  const watch: Watch = { problems: [], tokens: [], seen: new Set() };
  await context.exposeFunction("__e2eAlert", (text: string) => watch.problems.push(`alert on screen: ${text}`));
  await context.exposeFunction("__e2eSaw", (text: string) => watch.seen.add(text));
  await context.addInitScript({ content: pageWatch(WATCHED_TEXTS) });
  context.on("request", (request) => {
    if (!request.url().startsWith(engineOrigin)) return;
    const authorization = request.headers()["authorization"];
    if (authorization?.startsWith("Bearer ")) {
      const token = authorization.slice("Bearer ".length);
      if (watch.tokens[watch.tokens.length - 1] !== token) watch.tokens.push(token);
    }
  });
  context.on("response", (response) => {
    if (response.status() >= 400) watch.problems.push(`${response.status()} ${response.request().method()} ${new URL(response.url()).pathname}`);
  });
  const page = await context.newPage();
  page.on("console", (message) => {
    if (message.type() === "error") watch.problems.push(`console: ${message.text()}`);
  });
  page.on("pageerror", (error) => watch.problems.push(`page error: ${error.message}`));
  page.on("dialog", (dialog) => {
    if (dialog.type() !== "confirm") watch.problems.push(`${dialog.type()} box: ${dialog.message()}`);
    void dialog.accept();
  });
  return { browser, context, page, watch };
}

/**
 * Added to the page before its scripts: reports each error alert and error toast as it appears (a toast
 * leaves after a few seconds) and each watched text whenever it comes on screen.
 */
function pageWatch(texts: string[]) {
  return `(() => {
  const watched = ${JSON.stringify(texts)};
  const noted = new WeakSet();
  const showing = new Set();
  const look = () => {
    if (!document.body) return;
    for (const element of document.querySelectorAll('[role="alert"], [data-sonner-toast][data-type="error"]')) {
      const text = (element.textContent || "").trim();
      if (text && !noted.has(element)) {
        noted.add(element);
        window.__e2eAlert(text);
      }
    }
    const shown = document.body.innerText || "";
    for (const text of watched) {
      const now = shown.includes(text);
      if (now && !showing.has(text)) window.__e2eSaw(text);
      if (now) showing.add(text);
      else showing.delete(text);
    }
  };
  new MutationObserver(look).observe(document, { subtree: true, childList: true, characterData: true });
})();`;
}

/** Waits a moment for the pictures in view to finish loading, so that a screenshot shows them. */
export async function picturesInView(page: Page, ms = 5_000) {
  await page
    .waitForFunction(
      () =>
        [...document.images].every((image) => {
          const box = image.getBoundingClientRect();
          const inView = box.bottom > 0 && box.top < innerHeight && box.width > 0;
          return !inView || (image.complete && image.naturalWidth > 0);
        }),
      undefined,
      { timeout: ms, polling: 100 },
    )
    .catch(() => {}); // a picture that never loads shows as missing in the screenshot
}
