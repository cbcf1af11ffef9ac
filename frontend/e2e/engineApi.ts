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
  ) {}

  async call(method: string, path: string, body?: Json | FormData): Promise<Response> {
    const headers: Record<string, string> = { Authorization: `Bearer ${this.token()}` };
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
    if (!answer.ok) throw new Error(`${method} ${path} answered ${answer.status}: ${text}`);
    return JSON.parse(text);
  }

  project(pid: string): Promise<Json> {
    return this.json("GET", `/projects/${pid}`);
  }

  uploadPages(pid: string, cid: string, files: string[]): Promise<Json> {
    const form = new FormData();
    for (const file of files) form.append("files", new Blob([readFileSync(file)], { type: "image/png" }), basename(file));
    return this.json("POST", `/projects/${pid}/chapters/${cid}/pages`, form);
  }

  /** Starts the chapter match and waits until it is done. */
  async match(pid: string, cid: string, ms: number): Promise<Json> {
    await this.json("POST", `/projects/${pid}/chapters/${cid}/match`);
    return until(
      "the chapter match",
      async () => {
        const chapter = (await this.project(pid)).chapters.find((c: Json) => c.id === cid);
        if (chapter.match_state === "error") throw new Error(chapter.match_error);
        return chapter.match_state === "done" ? chapter : undefined;
      },
      ms,
      200,
    );
  }

  async bytes(path: string): Promise<Buffer> {
    const answer = await this.call("GET", path);
    if (!answer.ok) throw new Error(`GET ${path} answered ${answer.status}: ${await answer.text()}`);
    return Buffer.from(await answer.arrayBuffer());
  }
}
