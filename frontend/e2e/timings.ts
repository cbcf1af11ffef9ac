// Each step's time, what the run noticed on the way, and the same work straight through the HTTP API (the
// parts), written as JSON into the artifacts folder with the comparison of the two.
import { writeFileSync } from "node:fs";

export interface StepTime {
  step: number;
  name: string;
  seconds: number;
  /** Jobs whose end the page learns by its 2-second polling. */
  polledJobs: number;
}

const round = (value: number) => Math.round(value * 1000) / 1000;

export class Timings {
  readonly steps: StepTime[] = [];
  readonly notes: Record<string, unknown> = {};
  parts: { ok: boolean; totalMs: number; steps: { step: number; ms: number }[] } | null = null;

  step(step: number, name: string, seconds: number, polledJobs: number) {
    this.steps.push({ step, name, seconds: round(seconds), polledJobs });
  }

  note(name: string, value: unknown) {
    this.notes[name] = value;
  }

  /** The flow's steps against the parts: at most 1.2 times the parts plus 2 s per job the page polls for. */
  comparison() {
    const flow = this.steps.filter((step) => step.step <= 11);
    if (!this.parts?.ok || flow.length !== 11) return null;
    const whole = flow.reduce((sum, step) => sum + step.seconds, 0);
    const parts = this.parts.totalMs / 1000;
    const polledJobs = flow.reduce((sum, step) => sum + step.polledJobs, 0);
    const target = 1.2 * parts + 2 * polledJobs;
    return { whole: round(whole), parts: round(parts), ratio: round(whole / parts), polledJobs, target: round(target), within: whole <= target };
  }

  write(file: string) {
    const comparison = this.comparison();
    writeFileSync(file, `${JSON.stringify({ comparison, steps: this.steps, notes: this.notes, parts: this.parts }, null, 2)}\n`);
    return comparison;
  }
}
