import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { http, HttpResponse } from "msw";
import { MemoryRouter } from "react-router-dom";
import { Toaster } from "sonner";
import { describe, expect, it, vi } from "vitest";
import { confirmAnswering, runWorld, sent, server } from "./world";

vi.mock("firebase/auth", async () => (await import("../fakeFirebase")).authModule);
vi.mock("firebase/app", async () => (await import("../fakeFirebase")).appModule);

const { SettingsScreen, keyFootnote } = await import("@/screens/settings/SettingsScreen");
const { saveBody } = await import("@/screens/settings/useSettingsDraft");

runWorld();
vi.setConfig({ testTimeout: 20_000 });

// eslint-disable-next-line @typescript-eslint/no-explicit-any
type View = Record<string, any>;

/** The engine's settings as the view shows them; PUT keeps what the engine keeps. */
function settingsEngine(initial: View = {}) {
  const view: View = {
    llm_provider: "gemini",
    llm_model: "",
    keys: { gemini: false, openai: false, anthropic: false, ollama: false },
    tts_engine: "edge",
    tts_engine_params: {},
    silence: { enabled: true, threshold_db: -45 },
    ...initial,
  };
  server.use(
    http.get("*/api/settings", () => HttpResponse.json(view)),
    http.put("*/api/settings", async ({ request }) => {
      const body = (await request.json()) as View;
      sent.push({ method: "PUT", path: "/settings", body });
      for (const provider of ["gemini", "ollama"]) {
        if (body[`${provider}_api_key`]) view.keys[provider] = true;
      }
      for (const member of ["llm_provider", "llm_model", "tts_engine", "tts_engine_params", "silence", "mp4_defaults"]) {
        if (member in body) view[member] = body[member];
      }
      return HttpResponse.json(view);
    }),
    http.delete("*/api/settings/keys/:provider", ({ params }) => {
      sent.push({ method: "DELETE", path: `/settings/keys/${params.provider}` });
      view.keys[String(params.provider)] = false;
      return HttpResponse.json({ keys: view.keys });
    }),
  );
  return view;
}

async function showSettings() {
  render(
    <MemoryRouter>
      <SettingsScreen />
      <Toaster />
    </MemoryRouter>,
  );
  await screen.findByText("Studio settings");
}

const puts = () => sent.filter((request) => request.method === "PUT").map((request) => request.body as View);
const keyField = () => screen.getByLabelText("API key") as HTMLInputElement;
const pick = (label: string, value: string) => fireEvent.change(screen.getByLabelText(label), { target: { value } });

describe("settings screen", () => {
  it("shows Enter API key without a saved key, and Saved key with an empty field after saving one", async () => {
    sent.length = 0;
    settingsEngine();
    await showSettings();
    expect(keyField().placeholder).toBe("Enter API key");
    expect(screen.queryByRole("button", { name: "Remove saved API key" })).toBeNull();
    fireEvent.change(keyField(), { target: { value: "k-123" } });
    fireEvent.click(screen.getByRole("button", { name: "Save settings" }));
    expect(await screen.findByText("Settings saved")).toBeTruthy();
    expect(keyField().placeholder).toBe("Saved key");
    expect(keyField().value).toBe("");
    expect(puts()[0].gemini_api_key).toBe("k-123");
    expect("keys" in puts()[0]).toBe(false);
    expect(screen.getByRole("button", { name: "Remove saved API key" })).toBeTruthy();
  });

  it("keeps a key typed for the first provider and sends both, with an emptied field as empty text", async () => {
    sent.length = 0;
    settingsEngine({ llm_model: "gemini-pro" });
    await showSettings();
    fireEvent.change(keyField(), { target: { value: "g-key" } });
    pick("Provider", "ollama");
    expect((screen.getByLabelText("Model") as HTMLInputElement).value).toBe("");
    expect((screen.getByRole("button", { name: "Test connection" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(keyField(), { target: { value: "o-key" } });
    fireEvent.change(keyField(), { target: { value: "" } });
    fireEvent.click(screen.getByRole("button", { name: "Save AI settings" }));
    expect(await screen.findByText("AI settings saved")).toBeTruthy();
    expect(puts()[0]).toMatchObject({ llm_provider: "ollama", llm_model: "", gemini_api_key: "g-key", ollama_api_key: "" });
  });

  it("removes the saved key only after a yes", async () => {
    sent.length = 0;
    settingsEngine({ keys: { gemini: true, ollama: false } });
    await showSettings();
    confirmAnswering(false);
    fireEvent.click(screen.getByRole("button", { name: "Remove saved API key" }));
    await act(async () => {});
    expect(sent).toEqual([]);
    confirmAnswering(true);
    fireEvent.click(screen.getByRole("button", { name: "Remove saved API key" }));
    await waitFor(() => expect(screen.queryByRole("button", { name: "Remove saved API key" })).toBeNull());
    expect(sent).toEqual([{ method: "DELETE", path: "/settings/keys/gemini" }]);
  });

  it("keeps each engine's own voice, speed and language, and shows the speed", async () => {
    sent.length = 0;
    server.use(http.get("*/api/tts/kokoro/setup", () => HttpResponse.json({ ready: true, state: "ready", progress: 100, error: "" })));
    settingsEngine();
    await showSettings();
    expect((screen.getByLabelText("Voice") as HTMLInputElement).value).toBe("en-US-JennyNeural");
    expect(screen.queryByLabelText("Language")).toBeNull();
    fireEvent.change(screen.getByLabelText("Speed: 1x"), { target: { value: "0.5" } });
    expect(screen.getByText("Speed: 0.5x")).toBeTruthy();
    pick("Engine", "kokoro");
    expect((screen.getByLabelText("Voice") as HTMLInputElement).value).toBe("af_heart");
    pick("Language", "f");
    fireEvent.change(screen.getByLabelText("Speed: 1x"), { target: { value: "2" } });
    pick("Engine", "edge");
    expect(screen.getByText("Speed: 0.5x")).toBeTruthy();
    pick("Engine", "kokoro");
    expect(screen.getByText("Speed: 2x")).toBeTruthy();
    expect((screen.getByLabelText("Language") as HTMLSelectElement).value).toBe("f");
    expect(await screen.findByText("Kokoro is ready")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Save settings" }));
    await waitFor(() => expect(puts()).toHaveLength(1));
    expect(puts()[0].tts_engine_params).toEqual({ edge: { speed: 0.5 }, kokoro: { language: "f", speed: 2 } });
  });

  it("starts the MP4 defaults from the built-in options and sends the choice", async () => {
    sent.length = 0;
    settingsEngine();
    await showSettings();
    const section = screen.getByRole("heading", { name: "MP4 defaults" }).parentElement!;
    const selects = [...section.querySelectorAll("select")].map((select) => select.value);
    expect(selects).toEqual(["16:9", "1080", "30", "alternate", "blur"]);
    pick("Aspect ratio", "9:16");
    pick("Resolution", "720");
    fireEvent.click(screen.getByRole("button", { name: "Save settings" }));
    await waitFor(() => expect(puts()).toHaveLength(1));
    expect(puts()[0].mp4_defaults).toEqual({ aspect_ratio: "9:16", resolution: 720, fps: 30, motion: "alternate", background: "blur" });
  });

  it("drops an engine check that answers after the engine changed", async () => {
    let answerEdge: () => void = () => {};
    server.use(
      http.get("*/api/tts/check/edge", () => new Promise((resolve) => (answerEdge = () => resolve(HttpResponse.json({ ready: false, hint: "Edge is missing." }))))),
      http.get("*/api/tts/check/elevenlabs", () => HttpResponse.json({ ready: false, hint: "Add an ElevenLabs key." })),
    );
    settingsEngine();
    await showSettings();
    pick("Engine", "kokoro");
    server.use(http.get("*/api/tts/kokoro/setup", () => HttpResponse.json({ ready: false, state: "not_installed", progress: 0, error: "" })));
    await act(async () => answerEdge());
    await act(async () => {});
    expect(screen.queryByText("Edge is missing.")).toBeNull();
    expect(screen.getByText("One-click Kokoro setup")).toBeTruthy();
  });

  it("builds the save body and names what protects keys", () => {
    expect(saveBody({ llm_provider: "gemini", keys: { gemini: true }, cli: {} }, { gemini: "", ollama: "o" })).toEqual({
      llm_provider: "gemini",
      cli: {},
      gemini_api_key: "",
      ollama_api_key: "o",
    });
    expect(keyFootnote(false)).toBe(
      "Your AI provider bills your account separately. Saved keys are encrypted on this computer; cloud jobs send your key and panels through the studio service to your chosen provider.",
    );
    expect(keyFootnote(true)).toContain("Saved keys use Windows encryption;");
  });

  it("shows the load failure instead of the form", async () => {
    server.use(http.get("*/api/settings", () => HttpResponse.json({ detail: "The stored settings do not fit the settings record." }, { status: 500 })));
    render(
      <MemoryRouter>
        <SettingsScreen />
      </MemoryRouter>,
    );
    expect((await screen.findByRole("alert")).textContent).toBe("The stored settings do not fit the settings record.");
  });
});
