// The parts of the newcomer's run: the same work the screens ask of the engine, sent straight through its HTTP
// API with the signed-in user's token, each step timed from its first request to the engine's finished
// state. Polls are short (the engine's own time is what is measured, not a screen's polling rhythm).
//
//   import { runParts } from "./parts";
//   const result = await runParts({ engine, signin, chapters: [{ pages, panels }, { pages, panels }], outDir });
//
// or, as a program: npx vite-node e2e/partsMain.ts -- OPTIONS.json (prints the result as JSON).
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { EngineApi } from "./engineApi";

// eslint-disable-next-line @typescript-eslint/no-explicit-any
export type Json = any;

export interface PartsChapter {
  /** Raw page images of the chapter, in reading order. */
  pages: string[];
  /** Cut panel images of the chapter, in reading order. */
  panels: string[];
}

export interface PartsOptions {
  /** The engine's origin, e.g. "http://127.0.0.1:40123". */
  engine: string;
  /** The sign-in fake's origin (the fakes program's "signin" address). */
  signin: string;
  /** The two chapters; the first goes through the screens' steps, the second through the autopilot. */
  chapters: [PartsChapter, PartsChapter];
  /** Where the downloads (script .txt, script.pdf, both MP4s) are written; none keeps them in memory only. */
  outDir?: string;
  /** A fresh address is made when none is given; the account is signed up, verified and signed in. */
  email?: string;
  password?: string;
  /** The typed provider key, saved through the settings as the settings screen saves it. */
  apiKey?: string;
  title?: string;
  /** The engine's per-launch token, when the engine was started with one. */
  engineToken?: string;
  /** Longest wait for any one job; 180 s when not given. */
  jobTimeoutMs?: number;
  /** Poll interval of the job waits; 50 ms when not given. */
  pollMs?: number;
}

export interface PartStep {
  /** The flow's step number (1 to 11) this part stands for. */
  step: number;
  name: string;
  ms: number;
  /** Jobs awaited by polling in this step. */
  jobs: number;
  detail: Json;
}

export interface PartsResult {
  ok: boolean;
  /** The first failure's message, when a step failed (the steps before it are kept). */
  error?: string;
  projectId: string;
  steps: PartStep[];
  /** Sum of the steps' times. */
  totalMs: number;
  /** Jobs awaited by polling over all steps. */
  jobs: number;
}

// The key the page built for tests sends (build-test-page).
const SIGN_IN_KEY = "kelvo-test-key";
const MP4_720P = { aspect_ratio: "16:9", resolution: 720, fps: 30, motion: "alternate", background: "blur" };

const pause = (ms: number) => new Promise((done) => setTimeout(done, ms));

class Client extends EngineApi {
  private refreshToken = "";

  constructor(
    private readonly options: PartsOptions,
    private readonly session = { token: "" },
  ) {
    super(options.engine, () => session.token, options.engineToken);
  }

  get userToken() {
    return this.session.token;
  }

  get poll() {
    return this.options.pollMs ?? 50;
  }

  get jobTimeout() {
    return this.options.jobTimeoutMs ?? 180_000;
  }

  // --- the sign-in fake, as the sign-in library calls it -------------------------------------------------

  private async identity(action: string, body: Json): Promise<Json> {
    const answer = await fetch(`${this.options.signin}/identitytoolkit.googleapis.com/v1/accounts:${action}?key=${SIGN_IN_KEY}`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
    const data = await answer.json();
    if (!answer.ok) throw new Error(`Sign-in ${action} answered ${answer.status}: ${JSON.stringify(data)}`);
    return data;
  }

  async signUp(email: string, password: string): Promise<Json> {
    const made = await this.identity("signUp", { email, password, returnSecureToken: true });
    this.session.token = made.idToken;
    this.refreshToken = made.refreshToken;
    await this.identity("lookup", { idToken: this.userToken });
    await this.identity("sendOobCode", { requestType: "VERIFY_EMAIL", idToken: this.userToken });
    const verified = await fetch(`${this.options.signin}/emulator/verify`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ email }),
    });
    if (!verified.ok) throw new Error(`The sign-in fake did not verify ${email}: ${verified.status}`);
    // "I have verified my email": the account again, then a fresh token that carries the verified address.
    const looked = await this.identity("lookup", { idToken: this.userToken });
    const refreshed = await fetch(`${this.options.signin}/securetoken.googleapis.com/v1/token?key=${SIGN_IN_KEY}`, {
      method: "POST",
      headers: { "Content-Type": "application/x-www-form-urlencoded" },
      body: new URLSearchParams({ grant_type: "refresh_token", refresh_token: this.refreshToken }).toString(),
    });
    const session = await refreshed.json();
    if (!refreshed.ok) throw new Error(`Token refresh answered ${refreshed.status}: ${JSON.stringify(session)}`);
    this.session.token = session.id_token;
    this.refreshToken = session.refresh_token;
    return { email, emailVerified: looked.users?.[0]?.emailVerified === true };
  }

  // --- the engine ----------------------------------------------------------------------------------------

  /** A file the engine serves at `path` (a record's media address, as the page's player loads it). */
  async media(path: string): Promise<Buffer> {
    const headers: Record<string, string> = this.options.engineToken ? { "X-Kelvo-Token": this.options.engineToken } : {};
    const answer = await fetch(`${this.options.engine}${path}`, { headers });
    if (!answer.ok) throw new Error(`GET ${path} answered ${answer.status}`);
    return Buffer.from(await answer.arrayBuffer());
  }

  async chapter(pid: string, cid: string): Promise<Json> {
    const chapter = (await this.project(pid)).chapters.find((c: Json) => c.id === cid);
    if (!chapter) throw new Error(`Chapter ${cid} is gone from series ${pid}.`);
    return chapter;
  }

  /** Polls the project until `probe` gives a value; `probe` throws to fail at once. */
  async until<T>(what: string, pid: string, probe: (project: Json) => T | undefined): Promise<T> {
    const deadline = Date.now() + this.jobTimeout;
    for (;;) {
      const value = probe(await this.project(pid));
      if (value !== undefined) return value;
      if (Date.now() > deadline) throw new Error(`Timed out after ${this.jobTimeout / 1000} s waiting for ${what}.`);
      await pause(this.poll);
    }
  }

  /** Waits until the chapter leaves the job's busy status, and fails on its error. */
  chapterJob(pid: string, cid: string, busy: string, what: string): Promise<Json> {
    return this.until(what, pid, (project) => {
      const chapter = project.chapters.find((c: Json) => c.id === cid);
      if (chapter.status === busy) return undefined;
      if (chapter.status === "error") throw new Error(`${what} failed: ${chapter.error}`);
      return chapter;
    });
  }

  async exportMp4(pid: string, cid: string | null): Promise<Json> {
    await this.json("POST", cid ? `/projects/${pid}/chapters/${cid}/mp4` : `/projects/${pid}/mp4`, MP4_720P);
    return this.until("the MP4", pid, (project) => {
      if (project.production_status === "error") throw new Error(`The MP4 failed: ${project.production_error}`);
      return project.production_status === "complete" && project.export_video ? project.export_video : undefined;
    });
  }
}

/** The edit the run makes to a line, recognisable in the saved script, the PDF and the speech log. */
export const editedLine = (chapterNumber: number) => `Chapter ${chapterNumber} opens on the night ferry, as edited by hand.`;

/** Runs the eleven API steps on a new series and gives each step's time. */
export async function runParts(options: PartsOptions): Promise<PartsResult> {
  const client = new Client(options);
  const steps: PartStep[] = [];
  const out = options.outDir;
  if (out) mkdirSync(out, { recursive: true });
  const keep = (name: string, data: Buffer) => {
    if (out) writeFileSync(join(out, name), data);
    return data.length;
  };
  let pid = "";

  const time = async (step: number, name: string, work: () => Promise<{ jobs?: number; detail?: Json }>) => {
    const start = performance.now();
    const done = await work();
    steps.push({ step, name, ms: Math.round(performance.now() - start), jobs: done.jobs ?? 0, detail: done.detail ?? {} });
  };

  const [first, second] = options.chapters;
  const email = options.email ?? `parts-${Date.now()}@example.com`;
  const apiKey = options.apiKey ?? "parts-key-0000";
  try {
    await time(1, "sign-up and series list", async () => {
      const account = await client.signUp(email, options.password ?? "parts-password-1");
      const list = await client.json("GET", "/projects");
      return { detail: { ...account, series: Array.isArray(list) ? list.length : list } };
    });

    await time(2, "AI settings", async () => {
      await client.json("GET", "/settings");
      const models = (await client.json("POST", "/providers/gemini/models", { api_key: apiKey })).models ?? [];
      const model = models[0]?.id ?? "gemini-2.5-flash";
      await client.json("PUT", "/settings", { llm_provider: "gemini", llm_model: model, gemini_api_key: apiKey });
      return { detail: { models: models.length, model } };
    });

    let cid = "";
    await time(3, "new series and panels", async () => {
      const project = await client.json("POST", "/projects", { title: options.title ?? "Night Ferry" });
      pid = project.id;
      cid = project.chapters[0].id;
      const added = await client.json("POST", `/projects/${pid}/chapters/${cid}/panels`, client.files(first.panels));
      return { detail: { panels: added.chapters[0].panels.length } };
    });

    await time(4, "raw pages and chapter match", async () => {
      await client.json("POST", `/projects/${pid}/chapters/${cid}/pages`, client.files(first.pages));
      const chapter = await client.match(pid, cid, client.jobTimeout, client.poll);
      return { jobs: 1, detail: { pages: chapter.raw_pages.length, matched: chapter.panels.filter((p: Json) => p.match).length } };
    });

    await time(5, "story analysis", async () => {
      await client.json("POST", `/projects/${pid}/chapters/${cid}/analyze`);
      const chapter = await client.chapterJob(pid, cid, "analyzing", "The analysis");
      return { jobs: 1, detail: { beats: chapter.analysis?.beats?.length ?? 0 } };
    });

    await time(6, "narration, edit and script download", async () => {
      await client.json("POST", `/projects/${pid}/chapters/${cid}/script`);
      const chapter = await client.chapterJob(pid, cid, "scripting", "The narration");
      const lines = chapter.segments.map((s: Json, i: number) => ({ id: s.id, text: i === 0 ? editedLine(1) : s.text }));
      await client.json("PUT", `/projects/${pid}/chapters/${cid}/script`, { segments: lines });
      const prepared = await client.json("POST", `/projects/${pid}/script-downloads`, { chapter_id: cid, format: "txt" });
      const text = await client.bytes(`/projects/${pid}/script-downloads/${encodeURIComponent(prepared.filename)}`);
      return { jobs: 1, detail: { lines: lines.length, txt_bytes: keep("parts-script.txt", text) } };
    });

    await time(7, "voice", async () => {
      await client.json("POST", `/projects/${pid}/chapters/${cid}/voice`, { only_missing: true });
      const chapter = await client.chapterJob(pid, cid, "voicing", "The voice-over");
      const ready = chapter.segments.filter((s: Json) => s.audio_filename && (s.duration ?? 0) > 0).length;
      if (ready !== chapter.segments.length) throw new Error(`Only ${ready} of ${chapter.segments.length} lines are voiced.`);
      return { jobs: 1, detail: { ready } };
    });

    await time(8, "chapter MP4 720p", async () => {
      const video = await client.exportMp4(pid, cid);
      return { jobs: 1, detail: { duration: video.duration, mp4_bytes: keep("parts-chapter1.mp4", await client.media(video.path)) } };
    });

    await time(9, "script PDF", async () => {
      const pdf = await client.bytes(`/projects/${pid}/chapters/${cid}/export/script.pdf`);
      return { detail: { pdf_bytes: keep("parts-script.pdf", pdf) } };
    });

    await time(10, "chapter 2 by the supervised autopilot", async () => {
      const added = await client.json("POST", `/projects/${pid}/chapters`, {});
      const cid2 = added.chapters[added.chapters.length - 1].id;
      await client.json("POST", `/projects/${pid}/chapters/${cid2}/panels`, client.files(second.panels));
      await client.json("POST", `/projects/${pid}/chapters/${cid2}/pages`, client.files(second.pages));
      const settings = await client.json("GET", "/settings");
      await client.json("PUT", "/settings", { automation: { ...settings.automation, mode: "supervised", build_timeline: false } });
      await client.json("POST", `/projects/${pid}/autopilot`, { chapter_ids: [cid2] });
      const reviews: string[] = [];
      // The next review point not answered yet, or the run's end.
      const next = () =>
        client.until("the autopilot", pid, (project) => {
          const run = project.autopilot ?? {};
          if (run.state === "error") throw new Error(`The autopilot failed: ${run.error}`);
          if (run.waiting?.stage && !reviews.includes(run.waiting.stage)) return { review: run.waiting.stage as string, project };
          if (run.state === "done" || run.state === "stopped") return { review: "", project };
          return undefined;
        });
      let ended = await next();
      while (ended.review) {
        const stage = ended.review;
        reviews.push(stage);
        if (stage === "script") {
          const chapter = ended.project.chapters.find((c: Json) => c.id === cid2);
          const lines = chapter.segments.map((s: Json, i: number) => ({ id: s.id, text: i === 0 ? editedLine(2) : s.text }));
          await client.json("PUT", `/projects/${pid}/chapters/${cid2}/script`, { segments: lines });
        }
        await client.json("POST", `/projects/${pid}/autopilot/review`, { action: "continue" });
        ended = await next();
      }
      const run = ended.project.autopilot;
      if (run.state !== "done") throw new Error(`The autopilot ended "${run.state}".`);
      const last = run.log?.[run.log.length - 1]?.text;
      return { jobs: 1 + reviews.length, detail: { reviews, state: run.state, last_log: last } };
    });

    await time(11, "both-chapter MP4", async () => {
      const video = await client.exportMp4(pid, null);
      return { jobs: 1, detail: { duration: video.duration, mp4_bytes: keep("parts-series.mp4", await client.media(video.path)) } };
    });
  } catch (failure) {
    return summary(false, pid, steps, failure instanceof Error ? failure.message : String(failure));
  }
  return summary(true, pid, steps);
}

function summary(ok: boolean, projectId: string, steps: PartStep[], error?: string): PartsResult {
  return {
    ok,
    ...(error ? { error } : {}),
    projectId,
    steps,
    totalMs: steps.reduce((sum, step) => sum + step.ms, 0),
    jobs: steps.reduce((sum, step) => sum + step.jobs, 0),
  };
}
