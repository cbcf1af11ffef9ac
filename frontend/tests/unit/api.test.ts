import { http, HttpResponse } from "msw";
import { setupServer } from "msw/node";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { announce, fakeUser, resetFakeFirebase } from "./fakeFirebase";

vi.mock("firebase/auth", async () => (await import("./fakeFirebase")).authModule);
vi.mock("firebase/app", async () => (await import("./fakeFirebase")).appModule);

interface Seen {
  method: string;
  path: string;
  query: string;
  body: string;
  contentType: string | null;
  authorization: string | null;
  engineToken: string | null;
}

const seen: Seen[] = [];
const server = setupServer(
  http.all("*", async ({ request }) => {
    const url = new URL(request.url);
    seen.push({
      method: request.method,
      path: url.pathname,
      query: url.search,
      body: request.body ? await request.text() : "",
      contentType: request.headers.get("content-type"),
      authorization: request.headers.get("authorization"),
      engineToken: request.headers.get("x-kelvo-token"),
    });
    return HttpResponse.json({ ok: true, models: ["m1"], voices: ["v1"], placements: [] });
  }),
);

beforeAll(() => server.listen({ onUnhandledRequest: "error" }));
afterAll(() => server.close());
beforeEach(() => {
  seen.length = 0;
  resetFakeFirebase();
});
afterEach(() => server.resetHandlers());

const api = await import("@/lib/api");
const form = new FormData();
form.append("files", new Blob(["png"], { type: "image/png" }), "p 1.png");

// [name, call, method, path (under /api), query, JSON body ("" for none)]
const ROUTES: [string, () => Promise<unknown>, string, string, string, unknown][] = [
  ["fetchProjects", () => api.fetchProjects(), "GET", "/projects", "", ""],
  ["fetchProject", () => api.fetchProject("p/1 ?"), "GET", "/projects/p%2F1%20%3F", "", ""],
  ["createProject", () => api.createProject({ title: "One" }), "POST", "/projects", "", { title: "One" }],
  ["deleteProject", () => api.deleteProject("p1"), "DELETE", "/projects/p1", "", ""],
  ["addChapter", () => api.addChapter("p1", {}), "POST", "/projects/p1/chapters", "", {}],
  ["deleteChapter", () => api.deleteChapter("p1", "c#1"), "DELETE", "/projects/p1/chapters/c%231", "", ""],
  ["reorderPanels", () => api.reorderPanels("p1", "c1", ["b", "a"]), "PUT", "/projects/p1/chapters/c1/panels/reorder", "", { panel_ids: ["b", "a"] }],
  ["deletePanel", () => api.deletePanel("p1", "c1", "x/y"), "DELETE", "/projects/p1/chapters/c1/panels/x%2Fy", "", ""],
  ["analyzeChapter", () => api.analyzeChapter("p1", "c1"), "POST", "/projects/p1/chapters/c1/analyze", "", ""],
  ["generateScript", () => api.generateScript("p1", "c1"), "POST", "/projects/p1/chapters/c1/script", "", ""],
  ["saveScript", () => api.saveScript("p1", "c1", [{ id: "s1", text: "Hi" }]), "PUT", "/projects/p1/chapters/c1/script", "", { segments: [{ id: "s1", text: "Hi" }] }],
  ["startChapterVoice", () => api.startChapterVoice("p1", "c1"), "POST", "/projects/p1/chapters/c1/voice", "", {}],
  ["startChapterVoice with options", () => api.startChapterVoice("p1", "c1", { only_missing: false }), "POST", "/projects/p1/chapters/c1/voice", "", { only_missing: false }],
  ["startMp4Export chapter", () => api.startMp4Export("p1", "c1", { fps: 30 }), "POST", "/projects/p1/chapters/c1/mp4", "", { fps: 30 }],
  ["startMp4Export project", () => api.startMp4Export("p1", null, { fps: 24 }), "POST", "/projects/p1/mp4", "", { fps: 24 }],
  ["getMp4Status", () => api.getMp4Status(), "GET", "/mp4/status", "", ""],
  ["prepareScriptDownload", () => api.prepareScriptDownload("p1", null, "txt"), "POST", "/projects/p1/script-downloads", "", { chapter_id: null, format: "txt" }],
  ["fetchScriptDownload", () => api.fetchScriptDownload("p1", "script_0123456789ab.txt"), "GET", "/projects/p1/script-downloads/script_0123456789ab.txt", "", ""],
  ["fetchSettings", () => api.fetchSettings(), "GET", "/settings", "", ""],
  ["updateSettings", () => api.updateSettings({ llm_model: "m" }), "PUT", "/settings", "", { llm_model: "m" }],
  ["removeProviderKey", () => api.removeProviderKey("gemini"), "DELETE", "/settings/keys/gemini", "", ""],
  ["listProviderModels", () => api.listProviderModels("gemini"), "POST", "/providers/gemini/models", "", { api_key: "" }],
  ["listProviderModels with key", () => api.listProviderModels("gemini", "k"), "POST", "/providers/gemini/models", "", { api_key: "k" }],
  ["testProvider", () => api.testProvider("ollama"), "POST", "/providers/ollama/test", "", { api_key: "", model: "" }],
  ["checkSpeechEngine", () => api.checkSpeechEngine("edge"), "GET", "/tts/check/edge", "", ""],
  ["fetchVoices", () => api.fetchVoices("edge"), "POST", "/tts/voices/edge", "", ""],
  ["previewVoice without text", () => api.previewVoice("edge", ""), "POST", "/tts/preview/edge", "", ""],
  ["previewVoice", () => api.previewVoice("edge", "Hi there & more"), "POST", "/tts/preview/edge", "?text=Hi+there+%26+more", ""],
  ["getKokoroSetup", () => api.getKokoroSetup(), "GET", "/tts/kokoro/setup", "", ""],
  ["startKokoroSetup", () => api.startKokoroSetup(), "POST", "/tts/kokoro/setup", "", {}],
  ["getSponsors", () => api.getSponsors(), "GET", "/sponsors", "", ""],
];

describe("engine routes", () => {
  it.each(ROUTES)("%s", async (_name, call, method, path, query, body) => {
    await call();
    expect(seen).toHaveLength(1);
    const request = seen[0];
    expect([request.method, request.path, request.query]).toEqual([method, `/api${path}`, query]);
    if (body === "") expect(request.body).toBe("");
    else expect(JSON.parse(request.body)).toEqual(body);
    expect(request.authorization).toBeNull();
    expect(request.engineToken).toBeNull();
  });

  it("sends panels as the caller's multipart form", async () => {
    // jsdom's form bodies do not reach the request interceptor, so the client call itself is checked.
    const post = vi.spyOn(api.apiClient, "post").mockResolvedValue({ data: { id: "p1" } });
    expect(await api.uploadPanels("p1", "c 1", form)).toEqual({ id: "p1" });
    expect(post).toHaveBeenCalledWith("/projects/p1/chapters/c%201/panels", form, {
      headers: { "Content-Type": "multipart/form-data" },
    });
    post.mockRestore();
  });

  it("answers the member the screens read", async () => {
    expect(await api.listProviderModels("gemini")).toEqual(["m1"]);
    expect(await api.fetchVoices("edge")).toEqual(["v1"]);
    expect(await api.getSponsors()).toEqual({ ok: true, models: ["m1"], voices: ["v1"], placements: [] });
  });

  it("carries the signed-in user's current ID token, asked from the library at each call", async () => {
    const user = fakeUser({ getIdToken: vi.fn(async () => "token-A") });
    announce(user);
    await api.fetchProjects();
    user.getIdToken.mockResolvedValue("token-B");
    await api.getSponsors();
    expect(seen.map((request) => request.authorization)).toEqual(["Bearer token-A", "Bearer token-B"]);
    expect(user.getIdToken).toHaveBeenCalledWith();
    announce(null);
    await api.getSponsors();
    expect(seen[2].authorization).toBeNull();
  });

  it("fails the call when the token cannot be had", async () => {
    announce(fakeUser({ getIdToken: vi.fn(async () => Promise.reject(new Error("token refresh failed"))) }));
    await expect(api.fetchProjects()).rejects.toThrow("token refresh failed");
    expect(seen).toHaveLength(0);
  });

  it("passes an engine refusal on with its answer", async () => {
    server.use(http.post("*/api/projects/p1/chapters/c1/analyze", () => HttpResponse.json({ detail: "Upload panels first" }, { status: 400 })));
    await expect(api.analyzeChapter("p1", "c1")).rejects.toMatchObject({ response: { status: 400, data: { detail: "Upload panels first" } } });
  });
});

describe("media addresses", () => {
  it.each([
    ["/api/static/p1/c1/panels/a.png", "/api/thumbs/p1/c1/a.png"],
    ["/api/static/p1/c1/pages/raw 1.jpg", "/api/thumbs/p1/c1/raw 1.jpg"],
    ["/api/static/p1/c1/panels/sub/a.png", "/api/static/p1/c1/panels/sub/a.png"],
    ["/api/static/p1/c1/audio/line.mp3", "/api/static/p1/c1/audio/line.mp3"],
    ["/api/static/p1/exports/vaduz_1.mp4", "/api/static/p1/exports/vaduz_1.mp4"],
  ])("%s shows as %s", (path, shown) => {
    expect(api.thumbUrl(path)).toBe(shown);
  });

  it.each([[""], [null], [undefined]])("an empty path (%s) has no address", (path) => {
    expect(api.mediaUrl(path)).toBeNull();
    expect(api.thumbUrl(path)).toBeNull();
  });
});

describe("in the desktop shell", () => {
  const loadInShell = async (token: unknown, engineOrigin?: string) => {
    vi.resetModules();
    const invoke = vi.fn(async () => "/data/logs/engine.log");
    window.__KELVO_SHELL__ = { invoke, engine_token: vi.fn(async () => token), engine_origin: engineOrigin };
    return { shellApi: await import("@/lib/api"), invoke };
  };

  it("reaches the engine at its fixed address with the launch token on calls and media", async () => {
    const { shellApi } = await loadInShell("t0k/en+");
    expect(shellApi.API_BASE).toBe("http://127.0.0.1:8776/api");
    announce(fakeUser());
    await shellApi.fetchProjects();
    expect(seen[0]).toMatchObject({ path: "/api/projects", engineToken: "t0k/en+", authorization: "Bearer id-token-1" });
    expect(shellApi.mediaUrl("/api/static/p1/c1/audio/a.mp3")).toBe(
      "http://127.0.0.1:8776/api/static/p1/c1/audio/a.mp3?token=t0k%2Fen%2B",
    );
    expect(shellApi.thumbUrl("/api/static/p1/c1/panels/a.png")).toBe("http://127.0.0.1:8776/api/thumbs/p1/c1/a.png?token=t0k%2Fen%2B");
  });

  it.each([
    ["http://127.0.0.1:41234", "http://127.0.0.1:41234/api"],
    ["http://127.0.0.1:8776", "http://127.0.0.1:8776/api"],
    ["https://example.com", "http://127.0.0.1:8776/api"],
    ["http://127.0.0.1:41234/x", "http://127.0.0.1:8776/api"],
  ])("reaches the engine where the shell started it (%s)", async (origin, base) => {
    const { shellApi } = await loadInShell("t", origin);
    expect(shellApi.API_BASE).toBe(base);
    expect(shellApi.mediaUrl("/api/static/a.png")).toBe(`${base}/static/a.png`);
  });

  it("sends no token header when the shell gives none", async () => {
    const { shellApi } = await loadInShell(undefined);
    await shellApi.getSponsors();
    expect(seen[0].engineToken).toBeNull();
    expect(shellApi.mediaUrl("/api/static/a.png")).toBe("http://127.0.0.1:8776/api/static/a.png");
  });

  it("calls shell commands and passes their bare failure sentence on", async () => {
    const { shellApi, invoke } = await loadInShell("t");
    expect(await shellApi.desktopInvoke("engine_log_path")).toBe("/data/logs/engine.log");
    expect(invoke).toHaveBeenCalledWith("engine_log_path", {});
    invoke.mockRejectedValueOnce("A Save As dialog is already open.");
    await expect(shellApi.desktopInvoke("save_mp4", { filename: "a.mp4" })).rejects.toBe("A Save As dialog is already open.");
    expect(await shellApi.openPath("/tmp/x")).toEqual({ ok: true });
    invoke.mockRejectedValueOnce("No such file");
    expect(await shellApi.openPath("/tmp/missing")).toBeNull();
    await shellApi.openUrl("  https://example.test/a  ");
    expect(invoke).toHaveBeenLastCalledWith("open_url", { url: "https://example.test/a" });
  });
});

describe("hosts", () => {
  it("in a plain browser: no commands, no paths, links in a new tab", async () => {
    await expect(api.desktopInvoke("engine_log_path")).rejects.toThrow("This feature needs the desktop app.");
    expect(await api.openPath("/tmp")).toBeNull();
    const open = vi.spyOn(window, "open").mockReturnValue(null);
    await api.openUrl(" https://example.test ");
    expect(open).toHaveBeenCalledWith("https://example.test", "_blank", "noopener,noreferrer");
  });

  it("in the second desktop host: its own functions, no shell commands", async () => {
    const open_url = vi.fn(async () => ({ ok: false }));
    const open_path = vi.fn(async () => "opened");
    window.pywebview = { api: { open_url, open_path } };
    await expect(api.desktopInvoke("engine_log_path")).rejects.toThrow("This feature needs the desktop app.");
    expect(await api.openPath("/x")).toBe("opened");
    await expect(api.openUrl("https://example.test")).rejects.toThrow("Could not open the default browser.");
    open_url.mockResolvedValueOnce({ ok: false, error: "No browser." } as never);
    await expect(api.openUrl("https://example.test")).rejects.toThrow("No browser.");
    open_url.mockResolvedValueOnce({ ok: true } as never);
    await expect(api.openUrl("https://example.test")).resolves.toEqual({ ok: true });
  });

  it.each([["javascript:alert(1)"], ["file:///etc/passwd"], ["https://exa\tmple.test"], ["https://example.test/\nx"], ["ftp://example.test"]])(
    "refuses %j before any host is asked",
    async (link) => {
      const open = vi.spyOn(window, "open");
      await expect(api.openUrl(link)).rejects.toThrow("Only HTTP and HTTPS web links can be opened here.");
      expect(open).not.toHaveBeenCalled();
    },
  );

  it("fails an unparsable link with the parser's error", async () => {
    await expect(api.openUrl("not a link")).rejects.toBeInstanceOf(TypeError);
    await expect(api.openUrl(42)).rejects.toBeInstanceOf(TypeError);
  });
});
