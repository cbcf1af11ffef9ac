// Builds the page with the test sign-in settings into the build folder when a source changed, after making
// sure the fixed ports are free. Each run's engine takes a free port of its own (harness).
import { execFileSync } from "node:child_process";
import { BUILD_DIR, FRONTEND_DIR, PAGE_PORT, requireFreePort, SIGN_IN_PORT } from "./harness";

export default async function setup() {
  await requireFreePort(PAGE_PORT, "the page");
  await requireFreePort(SIGN_IN_PORT, "the sign-in stand-in");
  execFileSync("./build-test-page", [], { cwd: FRONTEND_DIR, env: { ...process.env, KELVO_BUILD_DIR: BUILD_DIR }, stdio: "inherit" });
}
