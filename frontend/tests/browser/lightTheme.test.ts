// The light theme as a returning user meets it in Chromium: stored, it is the page's first paint; the texts
// our own styles colour keep 4.5:1; the sign-in screen on a low window still reaches its button; and the
// drop-downs beside a text field, photographed for comparison with the shell's picture of the same fixture
// (shell/tests/test_page.cpp).
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { ARTIFACTS_DIR, contrast, PAGE_ORIGIN } from "./harness";
import { openStudioSession, type StudioSession } from "./studioSession";

const EMAIL = "light@example.test";
const PASSWORD = "correct horse 12";

let session: StudioSession;
let page: Page;

const shot = (target: Page, name: string) => target.screenshot({ path: join(ARTIFACTS_DIR, `${name}.png`) });

/** A tab of the same browser that is not signed in (the session was not remembered), in the light theme. */
async function signedOutTab(size = { width: 1280, height: 800 }) {
  const tab = await page.context().newPage();
  await tab.setViewportSize(size);
  await tab.goto(`${PAGE_ORIGIN}/`);
  await tab.getByRole("button", { name: "Sign in" }).waitFor();
  return tab;
}

beforeAll(async () => {
  session = await openStudioSession(EMAIL, PASSWORD);
  page = session.page;
  await page.evaluate(() => localStorage.setItem("vaduz-appearance", "light"));
  await page.reload();
  await page.getByText("Your series").waitFor();
});

afterAll(async () => {
  await session?.close();
});

describe("the light theme", () => {
  it("is on the page before the application script has run", async () => {
    const tab = await page.context().newPage();
    // Without the application script the page stays as the document and the style sheet first draw it.
    await tab.route(/\/static\/js\/main\.[^/]+\.js$/, (route) => route.abort());
    await tab.goto(`${PAGE_ORIGIN}/`);
    const first = await tab.evaluate(() => ({
      root: document.documentElement.className,
      body: getComputedStyle(document.body).backgroundColor,
      app: document.getElementById("root")!.childElementCount,
    }));
    expect({ root: first.root, app: first.app }).toEqual({ root: "light", app: 0 });
    // the light page colour, near white (the dark one is near black)
    expect(contrast(first.body, "rgb(0, 0, 0)")).toBeGreaterThan(15);
    await shot(tab, "browser-first-paint-light");
    await tab.close();
  });

  it("keeps placeholders and the sign-in messages at 4.5:1 or more", async () => {
    await page.goto(`${PAGE_ORIGIN}/#/settings`);
    const key = page.getByLabel("API key");
    await key.waitFor();
    const placeholder = await key.evaluate((input) => ({
      text: getComputedStyle(input, "::placeholder").color,
      background: getComputedStyle(input).backgroundColor,
    }));

    const tab = await signedOutTab();
    await tab.getByLabel("Email address").fill(EMAIL);
    await tab.getByLabel("Password", { exact: true }).fill("not the password");
    await tab.getByRole("button", { name: "Sign in" }).click();
    const alert = tab.getByRole("alert");
    await expect.poll(() => alert.textContent()).toBe("The email or password is incorrect.");
    const line = async (target: typeof alert) =>
      target.evaluate((element) => {
        let behind: Element | null = element;
        while (behind && /rgba\(.*, 0\)$/.test(getComputedStyle(behind).backgroundColor)) behind = behind.parentElement;
        return { text: getComputedStyle(element).color, background: getComputedStyle(behind ?? document.body).backgroundColor };
      });
    const error = await line(alert);
    await shot(tab, "browser-sign-in-error-light");

    await tab.getByRole("button", { name: "Forgot password?" }).click();
    await tab.getByLabel("Email address").fill(EMAIL);
    await tab.getByRole("button", { name: "Send reset link" }).click();
    const status = tab.getByRole("status").filter({ hasText: "password reset link" });
    await status.waitFor();
    const notice = await line(status);
    await tab.close();

    expect({
      placeholder: contrast(placeholder.text, placeholder.background) >= 4.5,
      error: contrast(error.text, error.background) >= 4.5,
      notice: contrast(notice.text, notice.background) >= 4.5,
    }).toEqual({ placeholder: true, error: true, notice: true });
  });

  it("lets the sign-in screen scroll to its button in an 800 × 600 window", async () => {
    const tab = await signedOutTab({ width: 800, height: 600 });
    const button = tab.getByRole("button", { name: "Sign in" });
    const inView = () => button.evaluate((element) => element.getBoundingClientRect().bottom <= window.innerHeight);
    expect(await inView()).toBe(false);
    // As a user scrolls: the wheel over the brand artwork, then over the form.
    await tab.mouse.move(400, 300);
    await tab.mouse.wheel(0, 1200);
    await expect.poll(inView).toBe(true);
    await shot(tab, "browser-sign-in-800x600");
    await tab.close();
  });

  it("draws a drop-down beside a text field (the picture the shell's is compared with)", async () => {
    await page.goto(`${PAGE_ORIGIN}/#/`);
    await page.getByText("Your series").waitFor();
    const height = await page.evaluate(() => {
      const host = document.createElement("div");
      host.className = "free-app";
      host.style.cssText = "position: fixed; inset: 0; z-index: 2147483647; padding: 24px";
      host.innerHTML =
        '<div style="width: 320px; display: grid; gap: 16px"><label>Chapters<select id="fx-select">' +
        '<option>All chapters</option></select></label><label>Title<input id="fx-input" value="Title"></label></div>';
      document.body.append(host);
      const box = (id: string) => document.getElementById(id)!.getBoundingClientRect().height;
      return { select: box("fx-select"), input: box("fx-input") };
    });
    expect(height.select).toBe(height.input);
    await page.evaluate(() => document.documentElement.classList.remove("light"));
    await shot(page, "browser-drop-down-dark");
    await page.evaluate(() => document.documentElement.classList.add("light"));
    await shot(page, "browser-drop-down-light");
  });
});
