import { Play, Plug, RefreshCw, Save, Trash2 } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { toast } from "sonner";
import { PageHeader } from "@/components/PageHeader";
import { Button } from "@/components/ui/button";
import {
  fetchSettings,
  fetchVoices,
  listProviderModels,
  mediaUrl,
  previewVoice,
  removeProviderKey,
  testProvider,
  updateSettings,
} from "@/lib/api";
import { askConfirm } from "@/lib/confirm";
import { onWindows } from "@/lib/host";
import { apiErrorText } from "@/lib/errors";
import { IconButton } from "@/screens/IconButton";
import { DEFAULT_MP4_OPTIONS, Mp4SettingsFields, type Mp4Options } from "@/screens/export/Mp4SettingsFields";
import { KokoroSetup } from "@/screens/kokoro/KokoroSetup";
import { ApiKeyHelp } from "@/screens/settings/ApiKeyHelp";
import { useEngineCheck } from "@/screens/voice/VoiceStep";

export const KOKORO_LANGUAGES: [string, string][] = [
  ["a", "American English"],
  ["b", "British English"],
  ["e", "Spanish"],
  ["f", "French"],
  ["h", "Hindi"],
  ["i", "Italian"],
  ["p", "Portuguese"],
  ["z", "Mandarin"],
];

// eslint-disable-next-line @typescript-eslint/no-explicit-any
type SettingsView = Record<string, any>;

/** The body of a save: the view as edited, without the key flags, with each typed key under its own name. */
export function saveBody(settings: SettingsView, typedKeys: Record<string, string>): SettingsView {
  // eslint-disable-next-line @typescript-eslint/no-unused-vars
  const { keys, ...rest } = settings;
  const body: SettingsView = { ...rest };
  for (const [provider, text] of Object.entries(typedKeys)) body[`${provider}_api_key`] = text;
  return body;
}

export function keyFootnote(windows: boolean): string {
  const protection = windows ? "Saved keys use Windows encryption" : "Saved keys are encrypted on this computer";
  return `Your AI provider bills your account separately. ${protection}; cloud jobs send your key and panels through the studio service to your chosen provider.`;
}

export function SettingsScreen() {
  const [settings, setSettings] = useState<SettingsView | null>(null);
  const [loadError, setLoadError] = useState("");
  const [typedKeys, setTypedKeys] = useState<Record<string, string>>({});
  const [models, setModels] = useState<{ id: string; label?: string }[]>([]);
  const [voices, setVoices] = useState<{ id: string; name: string }[]>([]);
  const [busy, setBusy] = useState(false);
  const player = useRef<HTMLAudioElement>(null);

  useEffect(() => {
    let gone = false;
    fetchSettings()
      .then((answer) => !gone && setSettings(answer))
      .catch((failure) => !gone && setLoadError(apiErrorText(failure)));
    return () => {
      gone = true;
    };
  }, []);

  const engine: string | null = settings ? settings.tts_engine : null;
  const { check, recheck } = useEngineCheck(engine);
  useEffect(() => setVoices([]), [engine]);

  if (!settings) {
    return (
      <div className="free-app">
        <PageHeader title="Settings" />
        <main className="free-dashboard">
          {loadError ? (
            <p className="free-error" role="alert">
              {loadError}
            </p>
          ) : (
            <p role="status">Loading settings...</p>
          )}
        </main>
      </div>
    );
  }

  const provider: string = settings.llm_provider;
  const params = settings.tts_engine_params?.[engine ?? ""] ?? {};
  const keySaved = Boolean(settings.keys?.[provider]);
  const engineReady = Boolean(check?.ready);
  const edit = (change: SettingsView) => setSettings((current) => ({ ...current, ...change }));
  const editParam = (member: string, value: unknown) =>
    setSettings((current) => {
      const all = current?.tts_engine_params ?? {};
      const own = all[current?.tts_engine] ?? {};
      return { ...current, tts_engine_params: { ...all, [current?.tts_engine]: { ...own, [member]: value } } };
    });

  const run = async (work: () => Promise<unknown>, success?: string) => {
    setBusy(true);
    try {
      await work();
      if (success) toast.success(success);
    } catch (failure) {
      toast.error(apiErrorText(failure));
    } finally {
      setBusy(false);
    }
  };

  const save = async () => {
    const answer = await updateSettings(saveBody(settings, typedKeys));
    setSettings(answer);
    setTypedKeys({});
  };

  const removeKey = async () => {
    if (!(await askConfirm("Remove this provider's saved API key from this computer?"))) return;
    const answer = await removeProviderKey(provider);
    setSettings((current) => ({ ...current, keys: answer.keys }));
    setTypedKeys((current) => {
      const next = { ...current };
      delete next[provider];
      return next;
    });
  };

  const preview = async () => {
    await save();
    const answer = await previewVoice(settings.tts_engine);
    const audio = player.current;
    if (!audio) return;
    audio.src = mediaUrl(answer.path) ?? "";
    await audio.play();
  };

  const typedKey = typedKeys[provider] ?? "";
  const speed = Number(params.speed ?? 1);

  return (
    <div className="free-app">
      <PageHeader title="Settings" />
      <main className="free-settings">
        <div className="free-section-heading">
          <h2>Studio settings</h2>
          <Button className="free-primary" type="button" disabled={busy} onClick={() => void run(save, "Settings saved")}>
            <Save aria-hidden="true" />
            Save settings
          </Button>
        </div>

        <fieldset className="free-settings-section" data-tour="ai" disabled={busy}>
          <legend>Story &amp; script model</legend>
          <ApiKeyHelp provider={provider} />
          <div className="free-fields">
            <label>
              Provider
              <select
                value={provider}
                onChange={(event) => {
                  edit({ llm_provider: event.target.value, llm_model: "" });
                  setModels([]);
                }}
              >
                <option value="gemini">Google Gemini</option>
                <option value="ollama">Ollama Cloud</option>
              </select>
            </label>
            <label>
              API key
              <input
                type="password"
                autoComplete="off"
                value={typedKey}
                placeholder={keySaved ? "Saved key" : "Enter API key"}
                onChange={(event) => setTypedKeys((current) => ({ ...current, [provider]: event.target.value }))}
              />
            </label>
            <label>
              Model
              <input
                list="free-models"
                value={settings.llm_model ?? ""}
                placeholder="Choose or enter a model ID"
                onChange={(event) => edit({ llm_model: event.target.value })}
              />
              <datalist id="free-models">
                {models.map((model) => (
                  <option key={model.id} value={model.id}>
                    {model.label || model.id}
                  </option>
                ))}
              </datalist>
            </label>
          </div>
          <div className="free-actions">
            <button
              type="button"
              onClick={() =>
                void run(async () => {
                  const list = (await listProviderModels(provider, typedKey)) ?? [];
                  setModels(list);
                  toast.success(`${list.length} models loaded`);
                })
              }
            >
              <RefreshCw aria-hidden="true" />
              Load models
            </button>
            <button
              type="button"
              disabled={!settings.llm_model}
              onClick={() => void run(() => testProvider(provider, typedKey, settings.llm_model), "Connected")}
            >
              <Plug aria-hidden="true" />
              Test connection
            </button>
            <Button className="free-primary" type="button" onClick={() => void run(save, "AI settings saved")}>
              <Save aria-hidden="true" />
              Save AI settings
            </Button>
          </div>
          <div className="free-actions">
            {keySaved && <IconButton icon={Trash2} title="Remove saved API key" onClick={() => run(removeKey)} />}
            <p className="free-footnote">{keyFootnote(onWindows())}</p>
          </div>
        </fieldset>

        <fieldset className="free-settings-section" disabled={busy}>
          <legend>Voice</legend>
          <div className="free-fields">
            <label>
              Engine
              <select value={engine ?? "edge"} onChange={(event) => edit({ tts_engine: event.target.value })}>
                <option value="edge">Edge TTS</option>
                <option value="kokoro">Kokoro</option>
              </select>
            </label>
            <label>
              Voice
              <input
                list="free-voices"
                value={params.voice ?? (engine === "edge" ? "en-US-JennyNeural" : "af_heart")}
                onChange={(event) => editParam("voice", event.target.value)}
              />
              <datalist id="free-voices">
                {voices.map((voice) => (
                  <option key={voice.id} value={voice.id}>
                    {voice.name}
                  </option>
                ))}
              </datalist>
            </label>
            <label>
              {`Speed: ${speed}x`}
              <input
                type="range"
                min={0.5}
                max={2}
                step={0.05}
                value={speed}
                onChange={(event) => editParam("speed", Number(event.target.value))}
              />
            </label>
            {engine === "kokoro" && (
              <label>
                Language
                <select value={params.language ?? "a"} onChange={(event) => editParam("language", event.target.value)}>
                  {KOKORO_LANGUAGES.map(([value, text]) => (
                    <option key={value} value={value}>
                      {text}
                    </option>
                  ))}
                </select>
              </label>
            )}
          </div>
          {engine === "kokoro" ? (
            <KokoroSetup onReady={recheck} />
          ) : (
            check &&
            !check.ready && (
              <p className="free-error" role="alert">
                {check.hint}
              </p>
            )
          )}
          <div className="free-actions">
            <button
              type="button"
              disabled={!engineReady}
              onClick={() =>
                void run(async () => {
                  await save();
                  setVoices((await fetchVoices(settings.tts_engine)) ?? []);
                })
              }
            >
              <RefreshCw aria-hidden="true" />
              Load voices
            </button>
            <button type="button" disabled={!engineReady} onClick={() => void run(preview)}>
              <Play aria-hidden="true" />
              Preview voice
            </button>
          </div>
          <audio ref={player} controls className="free-audition" />
          <label className="free-checkbox">
            <input
              type="checkbox"
              checked={Boolean(settings.silence?.enabled)}
              onChange={(event) => edit({ silence: { ...settings.silence, enabled: event.target.checked } })}
            />
            Trim silence
          </label>
        </fieldset>

        <section className="free-settings-section">
          <h3>MP4 defaults</h3>
          <Mp4SettingsFields
            value={(settings.mp4_defaults as Mp4Options | undefined) ?? DEFAULT_MP4_OPTIONS}
            onChange={(next) => edit({ mp4_defaults: next })}
            disabled={busy}
          />
        </section>
      </main>
    </div>
  );
}
