// The few engine calls the run makes itself, as any client of the HTTP API would: with the user's token.
import { readFileSync } from "node:fs";
import { basename } from "node:path";
import { until } from "./stage";

// eslint-disable-next-line @typescript-eslint/no-explicit-any
export type Json = any;

export class EngineApi {
  constructor(
    readonly origin: string,
    private readonly token: () => string,
    /** The engine's per-launch token, when the engine was started with one. */
    private readonly engineToken?: string,
  ) {}

  async call(method: string, path: string, body?: Json | FormData): Promise<Response> {
    const headers: Record<string, string> = { Authorization: `Bearer ${this.token()}` };
    if (this.engineToken) headers["X-Kelvo-Token"] = this.engineToken;
    let payload: BodyInit | undefined;
    if (body instanceof FormData) payload = body;
    else if (body !== undefined) {
      headers["Content-Type"] = "application/json";
      payload = JSON.stringify(body);
    }
    return fetch(`${this.origin}/api${path}`, { method, headers, body: payload });
  }

  async json(method: string, path: string, body?: Json | FormData): Promise<Json> {
    const answer = await this.call(method, path, body);
    const text = await answer.text();
    if (!answer.ok) throw new Error(`${method} /api${path} answered ${answer.status}: ${text}`);
    return text ? JSON.parse(text) : null;
  }

  project(pid: string): Promise<Json> {
    return this.json("GET", `/projects/${pid}`);
  }

  /** PNG files as the form field "files", as the page uploads panels and pages. */
  files(paths: string[]): FormData {
    const form = new FormData();
    for (const file of paths) form.append("files", new Blob([readFileSync(file)], { type: "image/png" }), basename(file));
    return form;
  }

  uploadPages(pid: string, cid: string, files: string[]): Promise<Json> {
    return this.json("POST", `/projects/${pid}/chapters/${cid}/pages`, this.files(files));
  }

  /** Starts the chapter match and waits until it is done. */
  async match(pid: string, cid: string, ms: number, pollMs = 200): Promise<Json> {
    await this.json("POST", `/projects/${pid}/chapters/${cid}/match`);
    return until(
      "the chapter match",
      async () => {
        const chapter = (await this.project(pid)).chapters.find((c: Json) => c.id === cid);
        if (chapter.match_state === "error") throw new Error(`The chapter match failed: ${chapter.match_error}`);
        return chapter.match_state === "done" ? chapter : undefined;
      },
      ms,
      pollMs,
    );
  }

  async bytes(path: string): Promise<Buffer> {
    const answer = await this.call("GET", path);
    if (!answer.ok) throw new Error(`GET ${path} answered ${answer.status}: ${await answer.text()}`);
    return Buffer.from(await answer.arrayBuffer());
  }
}
