// The page's only road to the engine and the shell: host tests, addresses, one HTTP client with one
// function per route, media addresses and the desktop bridge.
import axios, { type AxiosInstance } from "axios";
import { currentIdToken } from "@/auth/firebase";
import { inDesktopShell, inWebviewHost } from "@/lib/host";

export { inDesktopHost, inDesktopShell, inWebviewHost } from "@/lib/host";

export const SHELL_ENGINE_ORIGIN = "http://127.0.0.1:8776";

export function engineOrigin(): string {
  if (inDesktopShell()) return SHELL_ENGINE_ORIGIN;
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

// Records are passed through as the engine answers them; the screens own their shapes.
// eslint-disable-next-line @typescript-eslint/no-explicit-any
type Json = any;

const body = <T = Json>(request: Promise<{ data: T }>) => request.then((response) => response.data);

export const fetchProjects = () => body(apiClient.get("/projects"));
export const fetchProject = (pid: string) => body(apiClient.get(`/projects/${seg(pid)}`));
export const createProject = (fields: Json) => body(apiClient.post("/projects", fields));
export const deleteProject = (pid: string) => body(apiClient.delete(`/projects/${seg(pid)}`));
export const addChapter = (pid: string, fields: Json) =>
  body(apiClient.post(`/projects/${seg(pid)}/chapters`, fields));
export const deleteChapter = (pid: string, cid: string) => body(apiClient.delete(chapterPath(pid, cid)));
export const uploadPanels = (pid: string, cid: string, form: FormData) =>
  body(apiClient.post(`${chapterPath(pid, cid)}/panels`, form, { headers: { "Content-Type": "multipart/form-data" } }));
export const reorderPanels = (pid: string, cid: string, ids: string[]) =>
  body(apiClient.put(`${chapterPath(pid, cid)}/panels/reorder`, { panel_ids: ids }));
export const deletePanel = (pid: string, cid: string, panelId: string) =>
  body(apiClient.delete(`${chapterPath(pid, cid)}/panels/${seg(panelId)}`));
export const analyzeChapter = (pid: string, cid: string) => body(apiClient.post(`${chapterPath(pid, cid)}/analyze`));
export const generateScript = (pid: string, cid: string) => body(apiClient.post(`${chapterPath(pid, cid)}/script`));
export const saveScript = (pid: string, cid: string, segments: Json[]) =>
  body(apiClient.put(`${chapterPath(pid, cid)}/script`, { segments }));
export const startChapterVoice = (pid: string, cid: string, options?: Json) =>
  body(apiClient.post(`${chapterPath(pid, cid)}/voice`, options ?? {}));
export const startMp4Export = (pid: string, cid: string | null | undefined, options: Json) =>
  body(apiClient.post(cid ? `${chapterPath(pid, cid)}/mp4` : `/projects/${seg(pid)}/mp4`, options));
export const getMp4Status = () => body(apiClient.get("/mp4/status"));
export const prepareScriptDownload = (pid: string, chapterId: string | null, format: string) =>
  body(apiClient.post(`/projects/${seg(pid)}/script-downloads`, { chapter_id: chapterId ?? null, format }));
export const fetchScriptDownload = (pid: string, filename: string) =>
  body<ArrayBuffer>(apiClient.get(`/projects/${seg(pid)}/script-downloads/${seg(filename)}`, { responseType: "arraybuffer" }));
export const fetchSettings = () => body(apiClient.get("/settings"));
export const updateSettings = (settings: Json) => body(apiClient.put("/settings", settings));
export const removeProviderKey = (provider: string) => body(apiClient.delete(`/settings/keys/${seg(provider)}`));
export const listProviderModels = (provider: string, apiKey?: string) =>
  body(apiClient.post(`/providers/${seg(provider)}/models`, { api_key: apiKey || "" })).then((answer) => answer?.models);
export const testProvider = (provider: string, apiKey?: string, model?: string) =>
  body(apiClient.post(`/providers/${seg(provider)}/test`, { api_key: apiKey || "", model: model || "" }));
export const checkSpeechEngine = (engine: string) => body(apiClient.get(`/tts/check/${seg(engine)}`));
export const fetchVoices = (engine: string) =>
  body(apiClient.post(`/tts/voices/${seg(engine)}`)).then((answer) => answer?.voices);
export const previewVoice = (engine: string, text?: string) =>
  body(apiClient.post(`/tts/preview/${seg(engine)}`, undefined, text ? { params: { text } } : undefined));
export const getKokoroSetup = () => body(apiClient.get("/tts/kokoro/setup"));
export const startKokoroSetup = () => body(apiClient.post("/tts/kokoro/setup", {}));
export const getSponsors = () => body(apiClient.get("/sponsors"));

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

export async function openPath(path: string): Promise<unknown> {
  try {
    if (inDesktopShell()) {
      await desktopInvoke("open_path", { path });
      return { ok: true };
    }
    const open = inWebviewHost() ? window.pywebview?.api?.open_path : undefined;
    if (typeof open === "function") return await open(path);
  } catch {
    // callers decide whether to say anything
  }
  return null;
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
