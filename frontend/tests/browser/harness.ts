// What the browser runs share: loopback ports, the test build of the page and a static server for it, the real
// engine, and Chromium from the system, which reaches the page's fixed addresses on servers of each run's own.
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve } from "node:path";
import { chromium, type BrowserContext } from "playwright-core";
import { freePort } from "../../e2e/stage";
import type { SignInPeer } from "./signInPeer";

export const FRONTEND_DIR = resolve(import.meta.dirname, "../..");
export const BUILD_DIR = process.env.KELVO_BUILD_DIR ? resolve(process.env.KELVO_BUILD_DIR) : resolve(FRONTEND_DIR, "../build");
export const TEST_PAGE_DIR = join(BUILD_DIR, "frontend-test-page");
export const ARTIFACTS_DIR = join(BUILD_DIR, "test-artifacts");

/**
 * The page's origin: the development server's address, which the engine trusts. The runs never listen there
 * (openBrowser), so that they leave the port to a developer's dev server or another run.
 */
export const PAGE_ORIGIN = "http://127.0.0.1:3000";
/** Each run's own engine port, never the studio's (8776), so that a run leaves an open studio alone. */
export const ENGINE_PORT = await freePort();
/** Where the test build of the page (build-test-page) sends its sign-in calls; the runs never listen there either. */
export const SIGN_IN_ORIGIN = "http://127.0.0.1:9099";

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".json": "application/json",
  ".png": "image/png",
  ".ico": "image/x-icon",
  ".txt": "text/plain; charset=utf-8",
};

/** Serves `folder` as a one-page app on a free port of 127.0.0.1. */
async function servePage(folder: string): Promise<Server> {
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url ?? "/", PAGE_ORIGIN).pathname));
    let file = join(folder, path);
    if (!file.startsWith(folder) || !existsSync(file) || statSync(file).isDirectory()) file = join(folder, "index.html");
    res.writeHead(200, { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream", "Cache-Control": "no-store" });
    res.end(readFileSync(file));
  });
  await new Promise<void>((done, fail) => {
    server.once("error", fail);
    server.listen(0, "127.0.0.1", () => done());
  });
  return server;
}

export interface Engine {
  child: ChildProcess;
  dataDir: string;
  stop(): Promise<void>;
}

export async function startEngine(port = ENGINE_PORT): Promise<Engine> {
  const program = join(BUILD_DIR, "bin/kelvo-engine");
  if (!existsSync(program)) throw new Error(`The engine is not built (${program}); run scripts/build first.`);
  const dataDir = mkdtempSync(join(tmpdir(), "kelvo-browser-engine-"));
  const child = spawn(program, [], {
    env: { PATH: process.env.PATH ?? "/usr/bin:/bin", HOME: dataDir, PORT: String(port), APP_DATA_DIR: dataDir },
    stdio: ["ignore", "ignore", "ignore"],
  });
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      const ended = new Promise((done) => child.once("exit", done));
      child.kill("SIGTERM");
      await ended;
    }
    rmSync(dataDir, { recursive: true, force: true });
  };
  const deadline = Date.now() + 20_000;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) break;
    try {
      if ((await fetch(`http://127.0.0.1:${port}/api/`)).ok) return { child, dataDir, stop };
    } catch {
      // not listening yet
    }
    await new Promise((done) => setTimeout(done, 100));
  }
  await stop();
  throw new Error(`The engine did not answer on port ${port}.`);
}

/**
 * Chromium from the system with a fresh profile (or `profile`, kept when closing, to reopen it), showing the
 * test build at PAGE_ORIGIN with its sign-in calls going to `peer`; `shellStandIn` is added to every page
 * before its scripts.
 */
export async function openBrowser(
  peer: SignInPeer,
  shellStandIn?: string,
  profile?: string,
): Promise<{ context: BrowserContext; profile: string; close(): Promise<void> }> {
  const pageServer = await servePage(TEST_PAGE_DIR);
  const stopPageServer = () => new Promise((done) => pageServer.close(done));
  // The browser connects to the page's fixed addresses on this run's own servers, so the page keeps the origin
  // the engine trusts, and its requests to the engine stay loopback to loopback, as from the dev server.
  const hostOf = (origin: string) => new URL(origin).host;
  const rules = [
    `MAP ${hostOf(PAGE_ORIGIN)} 127.0.0.1:${(pageServer.address() as AddressInfo).port}`,
    `MAP ${hostOf(SIGN_IN_ORIGIN)} 127.0.0.1:${peer.port}`,
  ];
  const keep = Boolean(profile);
  profile ??= mkdtempSync(join(tmpdir(), "kelvo-chromium-"));
  let context: BrowserContext;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: "/usr/bin/chromium",
      headless: true,
      args: [
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--no-first-run",
        `--host-resolver-rules=${rules.join(",")}`,
      ],
      viewport: { width: 1380, height: 900 },
    });
  } catch (failure) {
    await stopPageServer();
    throw failure;
  }
  if (shellStandIn) await context.addInitScript({ content: shellStandIn });
  return {
    context,
    profile,
    async close() {
      await context.close();
      await stopPageServer();
      if (!keep) rmSync(profile!, { recursive: true, force: true });
    },
  };
}

/**
 * A recording stand-in for the shell's page bridge: commands land in window.__shellCalls and answer
 * window.__shellAnswers[command] when a test set one, else null.
 */
export function shellStandIn(logPath: string) {
  return `(() => {
  const calls = [];
  window.__shellCalls = calls;
  const invoke = (cmd, args) => {
    calls.push({ cmd, args });
    if (cmd === "engine_log_path") return Promise.resolve(${JSON.stringify(logPath)});
    const answers = window.__shellAnswers || {};
    return Promise.resolve(cmd in answers ? answers[cmd] : null);
  };
  Object.defineProperty(window, "__KELVO_SHELL__", {
    value: Object.freeze({ invoke, label: "main", engine_origin: "http://127.0.0.1:${ENGINE_PORT}" }),
  });
  window.confirm = (message) => Promise.resolve(true);
})();`;
}

/** Relative luminance contrast of two "rgb(r, g, b)" colours, as the accessibility guidelines define it. */
export function contrast(a: string, b: string) {
  const luminance = (colour: string) => {
    const [r, g, b] = colour.match(/[\d.]+/g)!.slice(0, 3).map((part) => {
      const v = Number(part) / 255;
      return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const [x, y] = [luminance(a), luminance(b)];
  return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
}
