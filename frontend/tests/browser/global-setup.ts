// Builds the page with the test sign-in settings into the build folder (never into consumer-build, which
// the shell embeds and ships) when a source changed, after making sure the fixed ports are free.
import { execFileSync } from "node:child_process";
import { ENGINE_PORT, FRONTEND_DIR, PAGE_PORT, requireFreePort, SIGN_IN_PORT, TEST_BUILD_ENV, TEST_PAGE_DIR } from "./harness";

export default async function setup() {
  await requireFreePort(PAGE_PORT, "the page");
  await requireFreePort(ENGINE_PORT, "the engine");
  await requireFreePort(SIGN_IN_PORT, "the sign-in stand-in");
  execFileSync("./build-page", ["--keep-settings"], {
    cwd: FRONTEND_DIR,
    env: { ...process.env, ...TEST_BUILD_ENV, KELVO_PAGE_OUT_DIR: TEST_PAGE_DIR },
    stdio: "inherit",
  });
}
