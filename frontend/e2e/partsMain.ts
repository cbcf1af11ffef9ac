// The parts as a program: `npx vite-node e2e/partsMain.ts -- OPTIONS.json`, the options of `runParts` as a
// JSON file; prints the result as JSON and ends with status 1 when a step failed.
import { readFileSync } from "node:fs";
import { runParts } from "./parts";

const file = process.argv.slice(2).find((arg) => arg.endsWith(".json"));
if (!file) {
  process.stderr.write("usage: vite-node e2e/partsMain.ts -- OPTIONS.json\n");
  process.exit(2);
}
const result = await runParts(JSON.parse(readFileSync(file, "utf8")));
process.stdout.write(`${JSON.stringify(result, null, 2)}\n`);
process.exitCode = result.ok ? 0 : 1;
