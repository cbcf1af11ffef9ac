// The test build in Chromium against the real engine and the sign-in stand-in.
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { BrowserContext, Page, Request } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { ARTIFACTS_DIR, ENGINE_PORT, openBrowser, PAGE_ORIGIN, shellStandIn, startEngine, type Engine } from "./harness";
import { SignInPeer } from "./signInPeer";

const LOG_PATH = "/tmp/kelvo-stand-in/logs/engine.log";
const EMAIL = "reader@example.test";
const PASSWORD = "correct horse 12";

let peer: SignInPeer;

beforeAll(async () => {
  mkdirSync(ARTIFACTS_DIR, { recursive: true });
  peer = new SignInPeer();
  await peer.start();
});

afterAll(async () => {
  await peer?.stop();
});

const shot = (page: Page, name: string) => page.screenshot({ path: join(ARTIFACTS_DIR, `${name}.png`) });
const text = (page: Page, value: string) => page.getByText(value, { exact: true });

async function signIn(page: Page, email: string, password: string) {
  await page.getByLabel("Email address").fill(email);
  await page.getByLabel("Password", { exact: true }).fill(password);
  await page.getByRole("button", { name: "Sign in" }).click();
}

describe("signed in against the engine", () => {
  let engine: Engine;
  let browser: { context: BrowserContext; close(): Promise<void> };
  const requests: Request[] = [];

  beforeAll(async () => {
    engine = await startEngine();
    browser = await openBrowser(peer, shellStandIn(LOG_PATH));
    browser.context.on("request", (request) => requests.push(request));
  });
  afterAll(async () => {
    await browser?.close();
    await engine?.stop();
  });

  it("refuses a wrong password, sends the address trimmed and the password as typed", async () => {
    const page = await browser.context.newPage();
    await page.goto(`${PAGE_ORIGIN}/`);
    await expect.poll(() => page.getByRole("heading", { name: "Pick up your story" }).count()).toBe(1);
    await signIn(page, `  ${EMAIL} `, " not it ");
    await expect.poll(() => page.getByRole("alert").textContent()).toBe("The email or password is incorrect.");
    expect(await page.getByLabel("Password", { exact: true }).inputValue()).toBe("");
    expect(peer.calls.filter((call) => call.action === "signInWithPassword")).toEqual([
      { action: "signInWithPassword", email: EMAIL, password: " not it " },
    ]);
    await shot(page, "browser-wrong-password");
    await page.close();
  });

  it("signs up, waits for verification, then shows the studio with the token on engine calls", async () => {
    const page = await browser.context.newPage();
    await page.goto(`${PAGE_ORIGIN}/`);
    await page.getByRole("button", { name: "Create an account" }).click();
    await page.getByLabel("User name").fill("Veltrane Reader");
    await page.getByLabel("Email address").fill(EMAIL);
    await page.getByLabel("Password", { exact: true }).fill("12345678901");
    const before = peer.calls.length;
    await page.getByRole("button", { name: "Create account" }).click();
    expect(await page.getByLabel("Password", { exact: true }).evaluate((input: HTMLInputElement) => input.validity.tooShort)).toBe(true);
    expect(peer.calls.length).toBe(before);

    await page.getByLabel("Password", { exact: true }).fill(PASSWORD);
    await page.getByRole("button", { name: "Create account" }).click();
    await expect.poll(() => text(page, "Verify your email").count()).toBe(1);
    await expect
      .poll(() => peer.calls.slice(before).map((call) => call.action))
      .toEqual(expect.arrayContaining(["signUp", "update", "sendOobCode"]));
    expect(peer.calls.find((call) => call.action === "update")?.displayName).toBe("Veltrane Reader");

    await page.getByRole("button", { name: "I have verified my email" }).click();
    await expect.poll(() => page.getByRole("status").textContent()).toBe("Your email has not been verified yet.");
    peer.markVerified(EMAIL);
    await page.getByRole("button", { name: "I have verified my email" }).click();
    await expect.poll(() => page.getByRole("heading", { name: "Veltrane" }).count()).toBe(1);
    expect(await text(page, "Vaduz studio").count()).toBe(1);
    await expect.poll(() => text(page, "Welcome to Veltrane").count()).toBe(1);
    await page.getByRole("button", { name: "Maybe later" }).click();
    await shot(page, "browser-signed-in");

    await expect.poll(() => requests.some((r) => r.url().endsWith("/api/sponsors"))).toBe(true);
    const sponsors = requests.find((r) => r.url() === `http://127.0.0.1:${ENGINE_PORT}/api/sponsors`)!;
    expect(await sponsors.headerValue("authorization")).toMatch(/^Bearer [\w-]+\.[\w-]+\.$/);
    const probes = requests.filter((r) => r.url() === `http://127.0.0.1:${ENGINE_PORT}/api/`);
    expect(probes.length).toBeGreaterThan(0);
    for (const probe of probes) expect(await probe.headerValue("authorization")).toBeNull();

    // The theme: light from the account menu, kept in storage, with the studio's light frame.
    await page.getByRole("button", { name: /^Account menu: / }).click();
    await page.getByRole("menuitemradio", { name: "Light" }).click();
    expect(await page.evaluate(() => document.documentElement.className)).toBe("light");
    expect(await page.evaluate(() => localStorage.getItem("vaduz-appearance"))).toBe("light");
    expect(await page.locator(".free-app").evaluate((el) => getComputedStyle(el).backgroundColor)).toBe("rgb(245, 246, 247)");
    await page.keyboard.press("Escape");

    // Keyboard focus draws the outline, a click does not.
    await page.goto(`${PAGE_ORIGIN}/#/settings`);
    const tutorial = page.getByRole("button", { name: "Tutorial", exact: true });
    await tutorial.click();
    const outline = () => tutorial.evaluate((el) => { const s = getComputedStyle(el); return `${s.outlineStyle} ${s.outlineWidth} ${s.outlineColor}`; });
    expect(await tutorial.evaluate((el) => el === document.activeElement)).toBe(true);
    expect((await outline()).startsWith("none")).toBe(true);
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Tab");
    expect(await tutorial.evaluate((el) => el === document.activeElement)).toBe(true);
    // the light theme's darker teal: the dark theme's #79c8c8 shows at under 2:1 on the light surfaces
    expect(await outline()).toBe("solid 2px rgb(61, 143, 143)");
    await shot(page, "browser-light-focus");
    await page.close();
  });

  it("a failing sign-in service shows the library's sentence", async () => {
    const page = await browser.context.newPage();
    // Not remembered: a new tab starts signed out.
    await page.goto(`${PAGE_ORIGIN}/`);
    await expect.poll(() => page.getByRole("heading", { name: "Pick up your story" }).count()).toBe(1);
    peer.failNext("signInWithPassword", "TOO_MANY_ATTEMPTS_TRY_LATER");
    await signIn(page, EMAIL, PASSWORD);
    await expect.poll(() => page.getByRole("alert").textContent()).toBe("Too many attempts. Wait a moment and try again.");
    await page.close();
  });
});

describe("a restart", () => {
  it("keeps a remembered session and the theme in the same storage folder", async () => {
    const engine = await startEngine();
    const profile = mkdtempSync(join(tmpdir(), "kelvo-remembered-"));
    try {
      peer.addAccount("remembered@example.test", PASSWORD);
      const first = await openBrowser(peer, shellStandIn(LOG_PATH), profile);
      const page = await first.context.newPage();
      await page.goto(`${PAGE_ORIGIN}/`);
      await page.getByLabel("Remember me on this computer").check();
      await signIn(page, "remembered@example.test", PASSWORD);
      await page.getByRole("button", { name: "Maybe later" }).click();
      await page.getByRole("button", { name: /^Account menu: / }).click();
      await page.getByRole("menuitemradio", { name: "Light" }).click();
      await first.close();

      const second = await openBrowser(peer, shellStandIn(LOG_PATH), profile);
      const again = await second.context.newPage();
      await again.goto(`${PAGE_ORIGIN}/`);
      await expect.poll(() => again.getByRole("button", { name: "Account menu: remembered" }).count()).toBe(1);
      expect(await again.evaluate(() => document.documentElement.className)).toBe("light");
      expect(await text(again, "Welcome to Veltrane").count()).toBe(0);
      await shot(again, "browser-remembered");
      await second.close();
    } finally {
      await engine.stop();
      // Chromium's helpers may still be writing into the profile for a moment after the browser closed; on
      // a loaded machine longer than any retry, and a folder left in /tmp is no fault of the studio's.
      try {
        rmSync(profile, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
      } catch {
        // left for the system's temporary-file cleanup
      }
    }
  });
});

describe("no engine on its port", () => {
  it("ends on the failure screen after the wait, with the log and a retry", async () => {
    const browser = await openBrowser(peer, shellStandIn(LOG_PATH));
    try {
      const page = await browser.context.newPage();
      peer.addAccount("waiting@example.test", PASSWORD);
      await page.clock.install();
      await page.goto(`${PAGE_ORIGIN}/`);
      await signIn(page, "waiting@example.test", PASSWORD);
      await expect.poll(() => text(page, "Starting the engine…").count()).toBe(1);
      await page.clock.fastForward(41_000);
      await expect.poll(() => text(page, "The local engine did not start.").count(), { timeout: 15_000 }).toBe(1);
      expect(await page.locator("p", { hasText: "Details were saved to" }).textContent()).toBe(`Details were saved to ${LOG_PATH}`);
      await shot(page, "browser-engine-failed");
      await page.getByRole("button", { name: "Open log" }).click();
      await expect
        .poll(() => page.evaluate(() => (window as unknown as { __shellCalls: { cmd: string }[] }).__shellCalls))
        .toContainEqual({ cmd: "open_path", args: { path: LOG_PATH } });
      await page.getByRole("button", { name: "Retry connection" }).click();
      // The click returns before the page has drawn the next state.
      await expect.poll(() => text(page, "Starting the engine…").count()).toBe(1);
    } finally {
      await browser.close();
    }
  });
});
