// Builds the page with the test sign-in settings into the build folder when a source changed. Nothing the runs
// start listens on a fixed port (harness).
import { execFileSync } from "node:child_process";
import { BUILD_DIR, FRONTEND_DIR } from "./harness";

export default async function setup() {
  execFileSync("./build-test-page", [], { cwd: FRONTEND_DIR, env: { ...process.env, KELVO_BUILD_DIR: BUILD_DIR }, stdio: "inherit" });
}
