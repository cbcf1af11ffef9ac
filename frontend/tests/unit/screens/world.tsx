// A small engine in memory for the screen suites: one project map, recorded requests, msw routes.
import { render } from "@testing-library/react";
import { http, HttpResponse, type HttpHandler } from "msw";
import { setupServer } from "msw/node";
import type { ReactNode } from "react";
import { MemoryRouter, Route, Routes, useLocation } from "react-router-dom";
import { Toaster } from "sonner";
import { afterAll, afterEach, beforeAll, vi } from "vitest";
import type { Analysis, Chapter, Character, Panel, Project, ScriptSegment } from "@/screens/workspace/model";


// jsdom's Blob cannot be streamed, and a multipart request body is read as a stream on its way to msw.
if (typeof (Blob.prototype as { stream?: unknown }).stream !== "function") {
  Object.defineProperty(Blob.prototype, "stream", {
    value(this: Blob) {
      return new ReadableStream({
        start: (controller) => {
          const reader = new FileReader();
          reader.onload = () => {
            controller.enqueue(new Uint8Array(reader.result as ArrayBuffer));
            controller.close();
          };
          reader.readAsArrayBuffer(this);
        },
      });
    },
  });
}

export interface Sent {
  method: string;
  path: string;
  body?: unknown;
}

export const sent: Sent[] = [];
export const projects = new Map<string, Project>();

// Whole records, as the engine answers them: every field present, the engine's defaults where a test
// does not care.
export function chapter(fields: Partial<Chapter> = {}): Chapter {
  return {
    id: "c1",
    number: 1,
    title: "Chapter 1",
    genre_module: "",
    status: "draft",
    progress: 0,
    error: "",
    panels: [],
    raw_pages: [],
    strip_width: 0,
    match_state: "",
    match_progress: 0,
    match_error: "",
    analysis: null,
    analysis_source: "",
    cloud_panel_keys: [],
    segments: [],
    script_mode: "standard",
    standard_segments: [],
    editorial_segments: [],
    editorial_report: {},
    editorial_stale: false,
    editorial_stage: "",
    video: null,
    export_path: "",
    export_target: "",
    resolve_script: "",
    export_warnings: [],
    created_at: "",
    updated_at: "",
    ...fields,
  };
}

export function project(fields: Partial<Project> = {}): Project {
  return {
    id: "p1",
    title: "Demo",
    genre_module: "",
    editorial_enabled: false,
    voice: "",
    tts_model: "",
    cast: [],
    story_so_far: "",
    chapters: [chapter()],
    production_status: "idle",
    production_progress: 0,
    production_error: "",
    export_path: "",
    export_video: null,
    export_target: "",
    resolve_script: "",
    export_warnings: [],
    export_chapter_ids: [],
    export_options: {},
    motion: {},
    full_script: [],
    autopilot: {
      state: "",
      started_at: "",
      finished_at: "",
      chapter_ids: [],
      steps: [],
      plan: {},
      build: false,
      redo: false,
      lanes: {},
      mode: "",
      waiting: {},
      done: 0,
      total: 0,
      error: "",
      log: [],
    },
    publish: {},
    created_at: "",
    updated_at: "",
    ...fields,
  };
}

export const panel = (n: number): Panel => ({
  id: `k${n}`,
  order: n,
  filename: `k${n}.png`,
  path: `/api/static/p1/c1/panels/k${n}.png`,
  file_path: "",
  match: null,
});

export const line = (n: number, text = `Line ${n}`): ScriptSegment => ({
  id: `s${n}`,
  panel_order: n,
  panel_orders: [],
  text,
  duration: 0,
  audio_filename: null,
  source_text: null,
  origin: "generated",
  sequence: null,
  source_panel_orders: [],
  edit_reason: "",
  event_id: "",
});

export const analysis = (fields: Partial<Analysis> = {}): Analysis => ({
  genre_detected: "",
  story_summary: "A summary.",
  characters: [],
  beats: [{ panel_order: 1, description: "A beat." }],
  ...fields,
});
export const ANALYSIS = analysis();

export const character = (fields: Partial<Character> & { name: string }): Character => ({
  role: null,
  description: null,
  story: null,
  aliases: [],
  appears_in: [],
  ...fields,
});

const copy = <T,>(value: T): T => structuredClone(value);
const notFound = () => HttpResponse.json({ detail: "Project not found" }, { status: 404 });

async function record(request: Request, path: string) {
  let body: unknown;
  const type = request.headers.get("content-type") ?? "";
  if (type.includes("multipart/form-data")) {
    body = (await request.formData()).getAll("files").map((file) => (file as File).name);
  } else if (request.method !== "GET" && request.method !== "DELETE") {
    const text = await request.text();
    body = text ? JSON.parse(text) : undefined;
  }
  sent.push({ method: request.method, path, body });
  return body;
}

/** Answers for a path below /api: the default engine, which tests replace route by route with `server.use`. */
const routes: HttpHandler[] = [
  http.get("*/api/sponsors", () => HttpResponse.json({ placements: [] })),
  http.get("*/api/settings", () => HttpResponse.json({ tts_engine: "edge" })),
  http.get("*/api/tts/check/:engine", ({ params }) => HttpResponse.json({ engine: params.engine, ready: true, hint: "" })),
  http.get("*/api/mp4/status", () => HttpResponse.json({ ready: true, missing: [] })),
  http.all("*/api/projects*", async ({ request }) => {
    const path = new URL(request.url).pathname.replace(/^\/api/, "");
    const body = (await record(request, path)) as Record<string, unknown> | undefined;
    const parts = path.split("/").filter(Boolean).map(decodeURIComponent);
    if (parts.length === 1) {
      if (request.method === "GET") return HttpResponse.json([...projects.values()]);
      const created = project({ id: `p${projects.size + 1}`, title: String(body?.title) });
      projects.set(created.id, created);
      return HttpResponse.json(created);
    }
    const stored = projects.get(parts[1]);
    if (request.method === "DELETE" && parts.length === 2) {
      projects.delete(parts[1]);
      return HttpResponse.json({ ok: true });
    }
    if (!stored) return notFound();
    if (request.method === "POST" && parts.length === 3 && parts[2] === "chapters") {
      const number = stored.chapters.length + 1;
      stored.chapters.push(chapter({ id: `c${number}`, number, title: `Chapter ${number}` }));
    }
    const target = stored.chapters.find((item) => item.id === parts[3]);
    const job = `${request.method} ${parts.slice(4).join("/")}`;
    if (target && job === "POST analyze") Object.assign(target, { status: "analyzing", progress: 0 });
    if (target && job === "POST script") Object.assign(target, { status: "scripting", progress: 0 });
    if (target && job === "PUT script") {
      const lines = (body?.segments ?? []) as { id: string; text: string }[];
      if (lines.some((item) => !item.text.trim())) return HttpResponse.json({ detail: "Narration lines cannot be empty." }, { status: 422 });
      target.segments = target.segments.map((segment) => ({ ...segment, text: lines.find((item) => item.id === segment.id)?.text ?? "" }));
    }
    return HttpResponse.json(copy(stored));
  }),
];

export const server = setupServer(...routes);

/** Starts the routes for a suite, with spies restored after each test. */
export function runWorld() {
  beforeAll(() => server.listen({ onUnhandledRequest: "error" }));
  afterEach(() => {
    server.resetHandlers();
    vi.restoreAllMocks();
  });
  afterAll(() => server.close());
}

export function resetWorld(...stored: Project[]) {
  sent.length = 0;
  projects.clear();
  for (const item of stored) projects.set(item.id, copy(item));
}

export const gets = (path = "/projects/p1") => sent.filter((request) => request.method === "GET" && request.path === path).length;
export const changes = () => sent.filter((request) => request.method !== "GET");

function Where() {
  const location = useLocation();
  return <output data-testid="where">{location.pathname}</output>;
}

/** Renders the studio's routes at `path`, with the toast host and an optional wrapper (contexts). */
export async function showAt(path: string, wrap: (children: ReactNode) => ReactNode = (children) => children) {
  const { ProjectsHome } = await import("@/screens/projects/ProjectsHome");
  const { ProjectWorkspace } = await import("@/screens/workspace/ProjectWorkspace");
  return render(
    <MemoryRouter initialEntries={[path]}>
      {wrap(
        <Routes>
          <Route path="/" element={<ProjectsHome />} />
          <Route path="/project/:id" element={<ProjectWorkspace />} />
          <Route path="*" element={<p>elsewhere</p>} />
        </Routes>,
      )}
      <Where />
      <Toaster />
    </MemoryRouter>,
  );
}

/** A confirm that answers later, as the shell's native question does. */
export function confirmAnswering(answer: boolean) {
  return vi.spyOn(window, "confirm").mockImplementation(() => Promise.resolve(answer) as unknown as boolean);
}
