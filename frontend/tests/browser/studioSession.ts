// A signed-in studio for a browser run: the test page, the sign-in peer, the real engine and Chromium with
// the shell stand-in, one account signed in and the welcome dismissed.
import { mkdirSync } from "node:fs";
import type { BrowserContext, Page } from "playwright-core";
import { ARTIFACTS_DIR, openBrowser, PAGE_ORIGIN, shellStandIn, startEngine, type Engine } from "./harness";
import { SignInPeer } from "./signInPeer";

export interface StudioSession {
  page: Page;
  close(): Promise<void>;
}

export async function openStudioSession(email: string, password: string): Promise<StudioSession> {
  mkdirSync(ARTIFACTS_DIR, { recursive: true });
  const peer = new SignInPeer();
  await peer.start();
  const engine: Engine = await startEngine();
  const browser: { context: BrowserContext; close(): Promise<void> } = await openBrowser(
    peer,
    shellStandIn("/tmp/kelvo-stand-in/logs/engine.log"),
  );
  const page = await browser.context.newPage();
  peer.addAccount(email, password);
  await page.goto(`${PAGE_ORIGIN}/`);
  await page.getByLabel("Email address").fill(email);
  await page.getByLabel("Password", { exact: true }).fill(password);
  await page.getByRole("button", { name: "Sign in" }).click();
  await page.getByRole("button", { name: "Maybe later" }).click();
  return {
    page,
    async close() {
      await browser.close();
      await engine.stop();
      await peer.stop();
    },
  };
}
