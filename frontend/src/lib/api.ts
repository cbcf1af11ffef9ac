// The page's only road to the engine and the shell: host tests, addresses, one HTTP client with one
// function per route, media addresses and the desktop bridge.
import axios, { type AxiosInstance } from "axios";
import { currentIdToken } from "@/auth/firebase";
import type { ApiRoutes, DownloadRequestBody, Settings } from "@/lib/api-types";
import { inDesktopShell, inWebviewHost } from "@/lib/host";

export { inDesktopHost, inDesktopShell, inWebviewHost } from "@/lib/host";

export const SHELL_ENGINE_ORIGIN = "http://127.0.0.1:8776";
const LOOPBACK_ORIGIN = /^http:\/\/127\.0\.0\.1:\d{1,5}$/;

export function engineOrigin(): string {
  if (inDesktopShell()) {
    // The shell names the address it started its engine at (a test run picks a free port for it).
    const given = window.__KELVO_SHELL__?.engine_origin;
    return typeof given === "string" && LOOPBACK_ORIGIN.test(given) ? given : SHELL_ENGINE_ORIGIN;
  }
  return (import.meta.env.REACT_APP_BACKEND_URL ?? "").trim();
}

export const ENGINE_ORIGIN = engineOrigin();
export const API_BASE = `${ENGINE_ORIGIN}/api`;

// --- the engine's per-launch token --------------------------------------------------------------------
// The shell hands its page a token that the engine requires on every call; requests send it as a header,
// addresses that page elements load themselves carry it as the query parameter "token".

let engineTokenValue = "";
let engineTokenLoad: Promise<string> | null = null;

export function loadEngineToken(): Promise<string> {
  const ask = inDesktopShell() ? window.__KELVO_SHELL__?.engine_token : undefined;
  if (typeof ask !== "function") return Promise.resolve(engineTokenValue);
  if (!engineTokenLoad) {
    engineTokenLoad = Promise.resolve()
      .then(() => ask.call(window.__KELVO_SHELL__))
      .then((token) => {
        engineTokenValue = typeof token === "string" ? token : "";
        return engineTokenValue;
      })
      .catch(() => {
        engineTokenLoad = null; // asked again next time
        return engineTokenValue;
      });
  }
  return engineTokenLoad;
}

/** Adds the engine token to an engine address that the page hands to an element (img, audio, video). */
export function withEngineToken(address: string): string {
  if (!engineTokenValue) return address;
  return `${address}${address.includes("?") ? "&" : "?"}token=${encodeURIComponent(engineTokenValue)}`;
}

// --- the HTTP client ----------------------------------------------------------------------------------

export const apiClient: AxiosInstance = axios.create({
  baseURL: API_BASE,
  headers: { "Content-Type": "application/json" },
});

apiClient.interceptors.request.use(async (config) => {
  const idToken = await currentIdToken();
  if (idToken) config.headers.set("Authorization", `Bearer ${idToken}`);
  const engineToken = await loadEngineToken();
  if (engineToken) config.headers.set("X-Kelvo-Token", engineToken);
  return config;
});

const seg = (value: string | number) => encodeURIComponent(String(value));
const chapterPath = (pid: string, cid: string) => `/projects/${seg(pid)}/chapters/${seg(cid)}`;

// Every route function is typed by the route it calls ("METHOD /path" in ApiRoutes, generated from the
// engine's description into api-types.ts): its body and its answer.
type Route = keyof ApiRoutes;
/** What a documented route answers. */
export type Answer<R extends Route> = ApiRoutes[R]["answer"];
/** The body a documented route takes. */
export type Body<R extends Route> = ApiRoutes[R]["body"];
/** The route's answer where the description gives it, else the shape the page reads (`Read`). */
type AnswerOr<R extends Route, Read> = unknown extends Answer<R> ? Read : Answer<R>;

// --- answers the engine's description leaves open: what the page reads of them ---------------------------

/** The answer of DELETE /api/settings/keys/{provider}: the settings without secrets, one flag per saved key. */
export type PublicSettings = Pick<
  Settings,
  "llm_provider" | "llm_model" | "tts_engine" | "tts_engine_params" | "silence" | "mp4_defaults"
> & { keys: Record<string, boolean> };

/** GET /api/settings and the answer of PUT: the settings without secrets, with flags for what is saved. */
export type SettingsView = PublicSettings &
  Pick<
    Settings,
    | "ollama_base_url"
    | "claude_cli_path"
    | "codex_cli_path"
    | "tts_provider"
    | "tts_voice"
    | "tts_model"
    | "narration_mode"
    | "export_defaults"
    | "automation"
  > & {
    tts_engine_keys_set: Record<string, boolean>;
    cli: Record<string, boolean>;
    suwayomi: Record<string, unknown>;
    youtube: Record<string, unknown>;
  };

export interface ProviderModel {
  id: string;
  label?: string;
}

export interface VoiceChoice {
  id: string;
  name: string;
}

/** Whether a speech engine can speak here, and if not, the sentence that says what is missing. */
export interface EngineCheck {
  ready: boolean;
  hint?: string;
}

export interface KokoroStatus {
  ready?: boolean;
  state?: string;
  progress?: number;
  error?: string;
  download_bytes?: number;
}

export interface Mp4Status {
  ready: boolean;
  missing: string[];
}

export interface Placement {
  name: string;
  headline: string;
  url: string;
  image_url?: string;
}

export interface PreparedDownload {
  filename: string;
  suggested_name: string;
}

const body = <T>(request: Promise<{ data: T }>) => request.then((response) => response.data);

export const fetchProjects = () => body(apiClient.get<Answer<"GET /api/projects">>("/projects"));
export const fetchProject = (pid: string) => body(apiClient.get<Answer<"GET /api/projects/{pid}">>(`/projects/${seg(pid)}`));
export const createProject = (fields: Body<"POST /api/projects">) =>
  body(apiClient.post<Answer<"POST /api/projects">>("/projects", fields));
export const deleteProject = (pid: string) =>
  body(apiClient.delete<AnswerOr<"DELETE /api/projects/{pid}", { ok: boolean }>>(`/projects/${seg(pid)}`));
export const addChapter = (pid: string, fields: Body<"POST /api/projects/{pid}/chapters">) =>
  body(apiClient.post<Answer<"POST /api/projects/{pid}/chapters">>(`/projects/${seg(pid)}/chapters`, fields));
export const deleteChapter = (pid: string, cid: string) =>
  body(apiClient.delete<Answer<"DELETE /api/projects/{pid}/chapters/{cid}">>(chapterPath(pid, cid)));
export const uploadPanels = (pid: string, cid: string, form: Body<"POST /api/projects/{pid}/chapters/{cid}/panels">) =>
  body(
    apiClient.post<Answer<"POST /api/projects/{pid}/chapters/{cid}/panels">>(`${chapterPath(pid, cid)}/panels`, form, {
      headers: { "Content-Type": "multipart/form-data" },
    }),
  );
export const reorderPanels = (pid: string, cid: string, ids: string[]) => {
  const order: Body<"PUT /api/projects/{pid}/chapters/{cid}/panels/reorder"> = { panel_ids: ids };
  return body(apiClient.put<Answer<"PUT /api/projects/{pid}/chapters/{cid}/panels/reorder">>(`${chapterPath(pid, cid)}/panels/reorder`, order));
};
export const deletePanel = (pid: string, cid: string, panelId: string) =>
  body(
    apiClient.delete<Answer<"DELETE /api/projects/{pid}/chapters/{cid}/panels/{panel_id}">>(
      `${chapterPath(pid, cid)}/panels/${seg(panelId)}`,
    ),
  );
export const analyzeChapter = (pid: string, cid: string) =>
  body(apiClient.post<Answer<"POST /api/projects/{pid}/chapters/{cid}/analyze">>(`${chapterPath(pid, cid)}/analyze`));
export const generateScript = (pid: string, cid: string) =>
  body(apiClient.post<Answer<"POST /api/projects/{pid}/chapters/{cid}/script">>(`${chapterPath(pid, cid)}/script`));
export const saveScript = (pid: string, cid: string, segments: Body<"PUT /api/projects/{pid}/chapters/{cid}/script">["segments"]) => {
  const script: Body<"PUT /api/projects/{pid}/chapters/{cid}/script"> = { segments };
  return body(apiClient.put<Answer<"PUT /api/projects/{pid}/chapters/{cid}/script">>(`${chapterPath(pid, cid)}/script`, script));
};
export const startChapterVoice = (pid: string, cid: string, options?: Body<"POST /api/projects/{pid}/chapters/{cid}/voice">) =>
  body(apiClient.post<Answer<"POST /api/projects/{pid}/chapters/{cid}/voice">>(`${chapterPath(pid, cid)}/voice`, options ?? {}));
export const startMp4Export = (pid: string, cid: string | null | undefined, options: Body<"POST /api/projects/{pid}/mp4">) =>
  body(
    apiClient.post<Answer<"POST /api/projects/{pid}/mp4"> | Answer<"POST /api/projects/{pid}/chapters/{cid}/mp4">>(
      cid ? `${chapterPath(pid, cid)}/mp4` : `/projects/${seg(pid)}/mp4`,
      options,
    ),
  );
export const getMp4Status = () => body(apiClient.get<AnswerOr<"GET /api/mp4/status", Mp4Status>>("/mp4/status"));
export const prepareScriptDownload = (pid: string, chapterId: string | null, format: DownloadRequestBody["format"]) => {
  const asked: Body<"POST /api/projects/{pid}/script-downloads"> = { chapter_id: chapterId ?? null, format };
  return body(
    apiClient.post<AnswerOr<"POST /api/projects/{pid}/script-downloads", PreparedDownload>>(
      `/projects/${seg(pid)}/script-downloads`,
      asked,
    ),
  );
};
/** The prepared file's bytes (GET /api/projects/{pid}/script-downloads/{filename} answers text, not JSON). */
export const fetchScriptDownload = (pid: string, filename: string) =>
  body(apiClient.get<ArrayBuffer>(`/projects/${seg(pid)}/script-downloads/${seg(filename)}`, { responseType: "arraybuffer" }));
export const fetchSettings = () => body(apiClient.get<AnswerOr<"GET /api/settings", SettingsView>>("/settings"));
export const updateSettings = (settings: Body<"PUT /api/settings">) =>
  body(apiClient.put<AnswerOr<"PUT /api/settings", SettingsView>>("/settings", settings));
export const removeProviderKey = (provider: string) =>
  body(apiClient.delete<AnswerOr<"DELETE /api/settings/keys/{provider}", PublicSettings>>(`/settings/keys/${seg(provider)}`));
export const listProviderModels = (provider: string, apiKey?: string) => {
  const asked: Body<"POST /api/providers/{provider}/models"> = { api_key: apiKey || "" };
  return body(
    apiClient.post<AnswerOr<"POST /api/providers/{provider}/models", { models?: ProviderModel[] }>>(
      `/providers/${seg(provider)}/models`,
      asked,
    ),
  ).then((answer) => answer?.models);
};
export const testProvider = (provider: string, apiKey?: string, model?: string) => {
  const asked: Body<"POST /api/providers/{provider}/test"> = { api_key: apiKey || "", model: model || "" };
  return body(apiClient.post<Answer<"POST /api/providers/{provider}/test">>(`/providers/${seg(provider)}/test`, asked));
};
export const checkSpeechEngine = (engine: string) =>
  body(apiClient.get<AnswerOr<"GET /api/tts/check/{engine}", EngineCheck>>(`/tts/check/${seg(engine)}`));
export const fetchVoices = (engine: string) =>
  body(apiClient.post<AnswerOr<"POST /api/tts/voices/{engine}", { voices?: VoiceChoice[] }>>(`/tts/voices/${seg(engine)}`)).then(
    (answer) => answer?.voices,
  );
export const previewVoice = (engine: string, text?: string) =>
  body(
    apiClient.post<AnswerOr<"POST /api/tts/preview/{engine}", { path: string }>>(
      `/tts/preview/${seg(engine)}`,
      undefined,
      text ? { params: { text } } : undefined,
    ),
  );
export const getKokoroSetup = () => body(apiClient.get<AnswerOr<"GET /api/tts/kokoro/setup", KokoroStatus>>("/tts/kokoro/setup"));
export const startKokoroSetup = () =>
  body(apiClient.post<AnswerOr<"POST /api/tts/kokoro/setup", KokoroStatus>>("/tts/kokoro/setup", {}));
export const getSponsors = () =>
  body(apiClient.get<AnswerOr<"GET /api/sponsors", { placements?: Placement[] }>>("/sponsors"));

// --- media addresses ----------------------------------------------------------------------------------

export function mediaUrl(path: string | null | undefined): string | null {
  if (!path) return null;
  return withEngineToken(`${ENGINE_ORIGIN}${path}`);
}

const STORED_IMAGE = /^\/api\/static\/([^/]+)\/([^/]+)\/(?:panels|pages)\/([^/]+)$/;

export function thumbUrl(path: string | null | undefined): string | null {
  const match = path ? STORED_IMAGE.exec(path) : null;
  if (!match) return mediaUrl(path);
  const [, pid, cid, file] = match;
  return withEngineToken(`${ENGINE_ORIGIN}/api/thumbs/${pid}/${cid}/${file}`);
}

// --- the desktop bridge -------------------------------------------------------------------------------

const NEEDS_DESKTOP = "This feature needs the desktop app.";
let invokeLoad: Promise<typeof import("./shellInvoke").shellInvoke> | null = null;

export async function desktopInvoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  if (!inDesktopShell()) throw new Error(NEEDS_DESKTOP);
  invokeLoad ??= import("./shellInvoke").then((module) => module.shellInvoke);
  const invoke = await invokeLoad;
  return (await invoke(command, args)) as T;
}

/** Opens a file or folder with the desktop's application for it; rejects with the host's sentence. */
export async function openPathOrFail(path: string): Promise<unknown> {
  if (inDesktopShell()) {
    await desktopInvoke("open_path", { path });
    return { ok: true };
  }
  const open = inWebviewHost() ? window.pywebview?.api?.open_path : undefined;
  return typeof open === "function" ? await open(path) : null;
}

/** `openPathOrFail` for callers that say nothing when it fails: null then. */
export async function openPath(path: string): Promise<unknown> {
  try {
    return await openPathOrFail(path);
  } catch {
    return null;
  }
}

const WEB_ONLY = "Only HTTP and HTTPS web links can be opened here.";

export async function openUrl(url: unknown): Promise<unknown> {
  const text = typeof url === "string" ? url.trim() : "";
  const parsed = new URL(text);
  // eslint-disable-next-line no-control-regex
  if ((parsed.protocol !== "http:" && parsed.protocol !== "https:") || /[\u0000-\u001f\u007f]/.test(text)) {
    throw new Error(WEB_ONLY);
  }
  if (inDesktopShell()) return desktopInvoke("open_url", { url: text });
  if (inWebviewHost()) {
    const open = window.pywebview?.api?.open_url;
    const answer = (typeof open === "function" ? await open(text) : null) as { ok?: unknown; error?: unknown } | null;
    if (!answer || answer.ok !== true) {
      throw new Error(typeof answer?.error === "string" && answer.error ? answer.error : "Could not open the default browser.");
    }
    return answer;
  }
  window.open(text, "_blank", "noopener,noreferrer");
  return null;
}
