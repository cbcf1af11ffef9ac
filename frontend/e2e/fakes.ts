// The outside services of the run: the fakes program (engine/tests/e2e), started once, with its request
// logs in the artifacts folder.
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { BUILD_DIR } from "./stage";

export interface FakeAddresses {
  signin: string;
  cloud: string;
  speech: string;
  voices: string;
  ca_file: string;
  log_dir: string;
}

// eslint-disable-next-line @typescript-eslint/no-explicit-any
export type LogLine = Record<string, any>;

export class Fakes {
  private constructor(
    readonly addresses: FakeAddresses,
    private readonly child: ChildProcess,
  ) {}

  static async start(logDir: string, accounts: string[] = []): Promise<Fakes> {
    const program = [join(BUILD_DIR, "bin/kelvo-e2e-fakes"), join(BUILD_DIR, "engine/tests/e2e/kelvo-e2e-fakes")].find((path) => existsSync(path));
    if (!program) throw new Error("The fakes program kelvo-e2e-fakes is not built; run scripts/build first.");
    const args = ["--log-dir", logDir, ...accounts.flatMap((account) => ["--account", account])];
    const child = spawn(program, args, { stdio: ["ignore", "pipe", "inherit"] });
    const first = await new Promise<string>((done, fail) => {
      const lines = createInterface({ input: child.stdout! });
      lines.once("line", (line) => {
        lines.close();
        done(line);
      });
      child.once("exit", (code) => fail(new Error(`The fakes program ended at start (status ${code}).`)));
    });
    return new Fakes(JSON.parse(first), child);
  }

  /** The engine's settings for these fakes. */
  engineEnvironment(): Record<string, string> {
    return {
      VARAVEDA_CLOUD_API_URL: this.addresses.cloud,
      VARAVEDA_EMULATORS: "1",
      KELVO_EDGE_SPEECH_URL: this.addresses.speech,
      KELVO_EDGE_VOICES_URL: this.addresses.voices,
      KELVO_CA_BUNDLE: this.addresses.ca_file,
    };
  }

  /** What following the e-mailed verification link does. */
  async markVerified(email: string) {
    const answer = await fetch(`${this.addresses.signin}/emulator/verify`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ email }),
    });
    if (!answer.ok) throw new Error(`The sign-in fake did not verify ${email}: ${answer.status}`);
  }

  log(fake: "signin" | "cloud" | "speech"): LogLine[] {
    const file = join(this.addresses.log_dir, `${fake}.jsonl`);
    if (!existsSync(file)) return [];
    return readFileSync(file, "utf8")
      .split("\n")
      .filter((line) => line.trim())
      .map((line) => JSON.parse(line));
  }

  async stop() {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    const ended = new Promise((done) => this.child.once("exit", done));
    this.child.kill("SIGTERM");
    await ended;
  }
}
