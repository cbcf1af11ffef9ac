// Each step's time, what the run noticed on the way, and the same work straight through the HTTP API (the
// parts), written as JSON into the artifacts folder.
import { writeFileSync } from "node:fs";

export interface StepTime {
  step: number;
  name: string;
  seconds: number;
}

export class Timings {
  readonly steps: StepTime[] = [];
  readonly notes: Record<string, unknown> = {};
  parts: unknown = null;

  step(step: number, name: string, seconds: number) {
    this.steps.push({ step, name, seconds: Math.round(seconds * 1000) / 1000 });
  }

  note(name: string, value: unknown) {
    this.notes[name] = value;
  }

  write(file: string) {
    writeFileSync(file, `${JSON.stringify({ steps: this.steps, notes: this.notes, parts: this.parts }, null, 2)}\n`);
  }
}
