// The last step of the newcomer's run: the real desktop shell on the run's data folder, signed into by typing
// as a user would (xdotool on the current X display), until the series list is on screen; then a screenshot.
//
// The shell embeds its page and names the sign-in service's origins in its security policy when it is built,
// so the run builds its own copy of the shell program in <build>/e2e-shell with the shell's build settings:
// KELVO_SHELL_PAGE_DIR (the run's consumer build of the page, which carries the sign-in fake's address) and
// KELVO_SIGNIN_IDENTITY_ORIGIN / KELVO_SIGNIN_TOKEN_ORIGIN (the sign-in fake's origin). The shipped build keeps
// its defaults. Only the shell's own targets are built there; its engine is the one of the main build.
//
//   await buildShell({ pageDir, signin });               // may run early; later calls only re-embed the page
//   const shot = await runShellStep({ pageDir, signin, dataDir, email, password, outPng, showing, env });
//   shot.tokenFiles;  // files the web view left in its home that hold an address with a launch token
import { execFile, spawn, type ChildProcess } from "node:child_process";
import { existsSync, lstatSync, mkdirSync, mkdtempSync, openSync, closeSync, readdirSync, readFileSync, rmSync, symlinkSync, unlinkSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { promisify } from "node:util";
import { freePort } from "./stage";

const run = promisify(execFile);

const ROOT = resolve(import.meta.dirname, "../..");
const BUILD_DIR = process.env.KELVO_BUILD_DIR ? resolve(process.env.KELVO_BUILD_DIR) : join(ROOT, "build");
const WINDOW_TITLE = "Veltrane";

export interface ShellBuildOptions {
  /** The consumer build of the page to embed, carrying the sign-in fake's address. */
  pageDir: string;
  /** The sign-in fake's origin, admitted by the shell's security policy. */
  signin: string;
  /** The main build folder (the engine comes from its bin/); KELVO_BUILD_DIR or build/ when not given. */
  buildDir?: string;
  /** The shell's own build folder; <buildDir>/e2e-shell when not given. */
  shellBuildDir?: string;
}

export interface ShellStepOptions extends ShellBuildOptions {
  /** The data folder the engine of the run used (it must be stopped: the shell starts its own). */
  dataDir: string;
  email: string;
  password: string;
  /** Where the screenshot of the series list goes. */
  outPng: string;
  /** Added to the shell's environment, and so to its engine's (for example the fakes' engine settings). */
  env?: Record<string, string>;
  /** The shell's own output; none discards it. */
  logFile?: string;
  /** Longest wait for each stage (window, sign-in form, series list); 60 s when not given. */
  timeoutMs?: number;
  /** Texts the series list shows once it is on screen; the screenshot is taken when all of them can be read. */
  showing: string[];
  /** Requests the engine log must show (answered) before the shell is closed, such as the list's pictures. */
  requests?: RegExp[];
}

export interface ShellStepResult {
  /** Building (or bringing up to date) the shell program. */
  buildMs: number;
  /** Shell start to the sign-in form on screen. */
  startMs: number;
  /** First key typed to the series list on screen. */
  signInMs: number;
  screenshot: string;
  /** The engine log the shell wrote in the data folder. */
  engineLog: string;
  /** Files below the shell's home (its XDG data, cache and configuration folders) that hold an engine address
   * with a launch token, as `<file>: <count>`, once the shell and its helper processes have ended. */
  tokenFiles: string[];
}

const pause = (ms: number) => new Promise((done) => setTimeout(done, ms));

async function until<T>(what: string, probe: () => Promise<T | undefined> | T | undefined, ms: number, every = 100): Promise<T> {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await probe();
    if (value !== undefined) return value;
    if (Date.now() > deadline) throw new Error(`Timed out after ${ms / 1000} s waiting for ${what}.`);
    await pause(every);
  }
}

/** Asks what is left of a process group to end and waits until none of it runs (a zombie no longer runs). */
async function groupEnded(group: number, ms: number): Promise<void> {
  try {
    process.kill(-group, "SIGTERM");
  } catch {
    return; // ESRCH: the group is already empty
  }
  const running = () =>
    readdirSync("/proc").some((pid) => {
      if (!/^\d+$/.test(pid)) return false;
      try {
        // pid (comm) state ppid pgrp …; comm may hold spaces and parentheses, so read from the last ')'.
        const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
        const [state, , pgrp] = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
        return Number(pgrp) === group && state !== "Z";
      } catch {
        return false; // ended while we looked
      }
    });
  await until("the shell's helper processes to end", () => (running() ? undefined : true), ms, 50);
}

// An address with the launch token (43 characters of base64url) as the page puts it into a media element.
const TOKEN_ADDRESS = /[?&]token(?:=|%3D)[A-Za-z0-9_-]{43}(?![A-Za-z0-9_-])/gi;

/** Every file below `folder` that holds a launch token's address, with how many it holds. */
function filesWithTokenAddresses(folder: string): string[] {
  const found: string[] = [];
  for (const entry of readdirSync(folder, { recursive: true, withFileTypes: true })) {
    if (!entry.isFile()) continue;
    const path = join(entry.parentPath, entry.name);
    const count = readFileSync(path, "latin1").match(TOKEN_ADDRESS)?.length ?? 0;
    if (count) found.push(`${path}: ${count}`);
  }
  return found;
}

function folders(options: ShellBuildOptions) {
  const buildDir = options.buildDir ? resolve(options.buildDir) : BUILD_DIR;
  return { buildDir, shellBuildDir: options.shellBuildDir ? resolve(options.shellBuildDir) : join(buildDir, "e2e-shell") };
}

// How the main build was configured, for the shell's own build: compiled as the engine beside it was (CI's
// build has no debug information, which is a third of the compile time).
const INHERITED_OPTIONS = ["CMAKE_BUILD_TYPE", "KELVO_DEBUG_INFO", "KELVO_PRECOMPILED_HEADERS", "KELVO_UNITY_BUILD", "KELVO_USE_MOLD"];

function mainBuildOptions(buildDir: string): string[] {
  const cache = join(buildDir, "CMakeCache.txt");
  const values = new Map<string, string>([["CMAKE_BUILD_TYPE", "RelWithDebInfo"]]);
  if (existsSync(cache)) {
    for (const line of readFileSync(cache, "utf8").split("\n")) {
      const match = /^([A-Z_]+):[A-Z]+=(.*)$/.exec(line);
      if (match && INHERITED_OPTIONS.includes(match[1])) values.set(match[1], match[2]);
    }
  }
  return [...values].map(([name, value]) => `-D${name}=${value}`);
}

/** Configures and builds the shell program with the run's page and sign-in origin; returns its path. */
export async function buildShell(options: ShellBuildOptions): Promise<string> {
  const { buildDir, shellBuildDir } = folders(options);
  const origin = new URL(options.signin).origin;
  if (!existsSync(join(options.pageDir, "index.html"))) throw new Error(`No page build in ${options.pageDir}.`);
  const settings = [
    `-DKELVO_SHELL_PAGE_DIR=${resolve(options.pageDir)}`,
    `-DKELVO_SIGNIN_IDENTITY_ORIGIN=${origin}`,
    `-DKELVO_SIGNIN_TOKEN_ORIGIN=${origin}`,
  ];
  const fresh = !existsSync(join(shellBuildDir, "build.ninja"));
  const configure = ["-S", ROOT, "-B", shellBuildDir, ...(fresh ? ["-G", "Ninja", ...mainBuildOptions(buildDir)] : [])];
  const maxBuffer = 64 * 1024 * 1024;
  await run("cmake", [...configure, ...settings], { maxBuffer });
  await run("cmake", ["--build", shellBuildDir, "--target", "kelvo_vaduz_studio_varaveda"], { maxBuffer });
  // The shell looks for its engine in engine/ beside its program; this build makes no engine of its own.
  const engine = join(buildDir, "bin/kelvo-engine");
  if (!existsSync(engine)) throw new Error(`The engine is not built (${engine}); run scripts/build first.`);
  const link = join(shellBuildDir, "bin/engine/kelvo-engine");
  mkdirSync(join(shellBuildDir, "bin/engine"), { recursive: true });
  if (existsSync(link) || isLink(link)) unlinkSync(link);
  symlinkSync(engine, link);
  return join(shellBuildDir, "bin/kelvo_vaduz_studio_varaveda");
}

function isLink(path: string) {
  try {
    return lstatSync(path).isSymbolicLink();
  } catch {
    return false;
  }
}


async function xdotool(...args: string[]): Promise<string> {
  return (await run("xdotool", args)).stdout.trim();
}

interface Area {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** The window's place on the screen, cut to the screen. */
async function windowArea(id: string): Promise<Area> {
  const values = Object.fromEntries(
    (await xdotool("getwindowgeometry", "--shell", id)).split("\n").map((line) => line.split("=") as [string, string]),
  );
  const [screenWidth, screenHeight] = (await xdotool("getdisplaygeometry")).split(" ").map(Number);
  const x = Math.max(0, Number(values.X));
  const y = Math.max(0, Number(values.Y));
  return { x, y, width: Math.min(Number(values.WIDTH), screenWidth - x), height: Math.min(Number(values.HEIGHT), screenHeight - y) };
}

/** The window's pixels, grabbed from the X display by ffmpeg (as PNG when `png` names a file, else raw). */
async function grab(area: Area, png?: string): Promise<Buffer> {
  const display = process.env.DISPLAY ?? ":0";
  const input = ["-f", "x11grab", "-draw_mouse", "0", "-video_size", `${area.width}x${area.height}`, "-i", `${display}+${area.x},${area.y}`, "-frames:v", "1"];
  const output = png ? ["-y", png] : ["-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"];
  const { stdout } = await run("ffmpeg", ["-v", "error", ...input, ...output], { encoding: "buffer", maxBuffer: 64 * 1024 * 1024 });
  return stdout;
}

function plainColour(pixels: Buffer): boolean {
  for (let i = 3; i < pixels.length; i += 3) {
    if (pixels[i] !== pixels[0] || pixels[i + 1] !== pixels[1] || pixels[i + 2] !== pixels[2]) return false;
  }
  return true;
}

/** Waits until the window shows the same picture three grabs in a row, not one plain colour; gives it. */
async function settled(id: string, what: string, ms: number, differentFrom?: Buffer): Promise<Buffer> {
  let last: Buffer | null = null;
  let same = 0;
  return until(
    what,
    async () => {
      const area = await windowArea(id);
      const now = await grab(area);
      same = last && now.equals(last) ? same + 1 : 0;
      last = now;
      if (same >= 2 && !plainColour(now) && !(differentFrom && now.equals(differentFrom))) return now;
      return undefined;
    },
    ms,
    150,
  );
}

/** The text of a window picture (a PNG file), as OCR reads it, on one line. Light text on a dark page reads best
 * inverted and enlarged. */
export async function readText(png: string): Promise<string> {
  const readable = png.replace(/\.png$/, "-inverted.png");
  await run("ffmpeg", ["-v", "error", "-y", "-i", png, "-vf", "negate,scale=iw*2:ih*2", readable]);
  const { stdout } = await run("tesseract", [readable, "-"], { encoding: "utf8", env: { ...process.env, OMP_THREAD_LIMIT: "1" } });
  rmSync(readable, { force: true });
  return stdout.replace(/\s+/g, " ").trim();
}

/** Starts the shell on the data folder, signs in by typing, waits for the series list and takes a screenshot. */
export async function runShellStep(options: ShellStepOptions): Promise<ShellStepResult> {
  const timeout = options.timeoutMs ?? 60_000;
  if (!process.env.DISPLAY) throw new Error("The shell step needs an X display (DISPLAY), for example under xvfb-run.");

  const built = performance.now();
  const program = await buildShell(options);
  const buildMs = Math.round(performance.now() - built);

  // A fresh home for the web view's storage, so that the sign-in is typed, not remembered.
  const home = mkdtempSync(join(tmpdir(), "kelvo-e2e-shell-"));
  const engineLog = join(options.dataDir, "logs/engine.log");
  let child: ChildProcess | null = null;
  try {
    const output = options.logFile ? openSync(options.logFile, "a") : "ignore";
    const started = performance.now();
    child = spawn(program, [], {
      env: {
        ...process.env,
        ...options.env,
        APP_DATA_DIR: options.dataDir,
        // The run's own engine port (its page learns it from the shell), never the studio's.
        KELVO_ENGINE_PORT: String(await freePort()),
        HOME: home,
        XDG_DATA_HOME: join(home, "data"),
        XDG_CACHE_HOME: join(home, "cache"),
        XDG_CONFIG_HOME: join(home, "config"),
      },
      stdio: ["ignore", output, output],
      // Its own process group, so that the web view's helper processes can be waited for at the end.
      detached: true,
    });
    if (typeof output === "number") closeSync(output);
    const ended = new Promise<number | null>((done) => child!.once("exit", (code) => done(code)));
    const alive = () => {
      if (child!.exitCode !== null || child!.signalCode !== null) throw new Error(`The shell ended (status ${child!.exitCode ?? child!.signalCode}).`);
    };

    const id = await until(
      "the shell's window",
      async () => {
        alive();
        const found = await xdotool("search", "--onlyvisible", "--name", `^${WINDOW_TITLE}$`).catch(() => "");
        return found.split("\n")[0] || undefined;
      },
      timeout,
    );
    const signInForm = await settled(id, "the sign-in form", timeout);
    const startMs = Math.round(performance.now() - started);

    // A click on the brand side focuses the page without touching a control; the e-mail field is its first stop.
    const typing = performance.now();
    await xdotool("windowfocus", "--sync", id).catch(() => "");
    await xdotool("mousemove", "--sync", "--window", id, "20", "20", "click", "1");
    await xdotool("key", "Tab");
    await xdotool("type", "--delay", "5", options.email);
    await xdotool("key", "Tab");
    await xdotool("type", "--delay", "5", options.password);
    await xdotool("key", "Return");

    // The series list: the engine answered its request, and the window shows it settled.
    await until(
      "the series list's request to the engine",
      () => {
        alive();
        const log = existsSync(engineLog) ? readFileSync(engineLog, "utf8") : "";
        return /"GET \/api\/projects HTTP\/1\.1" 200/.test(log) ? true : undefined;
      },
      timeout,
    );
    // The page has the list by now, but the window may still show an older picture (a busy machine paints
    // late, and the typed form differs from the empty one), so the picture counts once the list can be read
    // in it. A first start greets with a tour offer over the list; Escape leaves it for later, as "Maybe
    // later" does, and is harmless when there is none.
    mkdirSync(resolve(options.outPng, ".."), { recursive: true });
    await until(
      "the series list on screen",
      async () => {
        alive();
        await settled(id, "the series list", timeout, signInForm);
        await grab(await windowArea(id), options.outPng);
        const shown = await readText(options.outPng);
        if (options.showing.every((text) => shown.includes(text))) return true;
        await xdotool("key", "Escape");
        return undefined;
      },
      timeout,
    );
    const signInMs = Math.round(performance.now() - typing);
    for (const request of options.requests ?? []) {
      await until(`the request ${request} in the engine log`, () => (request.test(readFileSync(engineLog, "utf8")) ? true : undefined), timeout);
    }

    child.kill("SIGTERM");
    await ended;
    // What the web view keeps on disk is complete once its helper processes have ended too.
    await groupEnded(child.pid!, timeout);
    return { buildMs, startMs, signInMs, screenshot: options.outPng, engineLog, tokenFiles: filesWithTokenAddresses(home) };
  } finally {
    if (child && child.exitCode === null && child.signalCode === null) {
      const ended = new Promise((done) => child!.once("exit", done));
      child.kill("SIGTERM");
      await ended;
    }
    // The web view's helper processes end after the shell, and until they have, they still write into the
    // home (its shader cache): removing it sooner fails on a folder that fills again.
    if (child?.pid) await groupEnded(child.pid, timeout);
    rmSync(home, { recursive: true, force: true });
  }
}
