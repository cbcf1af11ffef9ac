import { Play, Plug, RefreshCw, Save, Trash2 } from "lucide-react";
import { useRef } from "react";
import { PageHeader } from "@/components/PageHeader";
import { Button } from "@/components/ui/button";
import { mediaUrl, previewVoice, testProvider } from "@/lib/api";
import { askConfirm } from "@/lib/confirm";
import { useTask } from "@/lib/hooks/useTask";
import { onWindows } from "@/lib/host";
import { IconButton } from "@/screens/IconButton";
import { LoadingFrame } from "@/screens/StudioFrame";
import { DEFAULT_MP4_OPTIONS, Mp4SettingsFields } from "@/screens/export/Mp4SettingsFields";
import { KokoroSetup } from "@/screens/kokoro/KokoroSetup";
import { ApiKeyHelp } from "@/screens/settings/ApiKeyHelp";
import { useOffers, useSettingsDraft } from "@/screens/settings/useSettingsDraft";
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

export function keyFootnote(windows: boolean): string {
  const protection = windows ? "Saved keys use Windows encryption" : "Saved keys are encrypted on this computer";
  return `Your AI provider bills your account separately. ${protection}; cloud jobs send your key and panels through the studio service to your chosen provider.`;
}

export function SettingsScreen() {
  const { settings, loadError, edit, editParam, typedKeys, typeKey, save, removeKey } = useSettingsDraft();
  const engine = settings ? settings.tts_engine : null;
  const { check, recheck } = useEngineCheck(engine);
  const { models, voices, loadModels, loadVoices, forgetModels } = useOffers(engine);
  const { running: busy, run } = useTask();
  const player = useRef<HTMLAudioElement>(null);

  if (!settings) {
    return <LoadingFrame header={<PageHeader title="Settings" />} error={loadError} loading="Loading settings..." />;
  }

  const provider = settings.llm_provider;
  const params = settings.tts_engine_params?.[engine ?? ""] ?? {};
  const keySaved = Boolean(settings.keys?.[provider]);
  const engineReady = Boolean(check?.ready);

  const confirmRemoveKey = async () => {
    if (!(await askConfirm("Remove this provider's saved API key from this computer?"))) return;
    await removeKey(provider);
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
                  forgetModels();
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
                onChange={(event) => typeKey(provider, event.target.value)}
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
            <Button type="button" onClick={() => void run(() => loadModels(provider, typedKey))}>
              <RefreshCw aria-hidden="true" />
              Load models
            </Button>
            <Button
              type="button"
              disabled={!settings.llm_model}
              onClick={() => void run(() => testProvider(provider, typedKey, settings.llm_model), "Connected")}
            >
              <Plug aria-hidden="true" />
              Test connection
            </Button>
            <Button className="free-primary" type="button" onClick={() => void run(save, "AI settings saved")}>
              <Save aria-hidden="true" />
              Save AI settings
            </Button>
          </div>
          <div className="free-actions">
            {keySaved && <IconButton icon={Trash2} title="Remove saved API key" onClick={() => run(confirmRemoveKey)} />}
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
                value={String(params.voice ?? (engine === "edge" ? "en-US-JennyNeural" : "af_heart"))}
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
                <select value={String(params.language ?? "a")} onChange={(event) => editParam("language", event.target.value)}>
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
            <Button
              type="button"
              disabled={!engineReady}
              onClick={() =>
                void run(async () => {
                  await save();
                  await loadVoices(settings.tts_engine);
                })
              }
            >
              <RefreshCw aria-hidden="true" />
              Load voices
            </Button>
            <Button type="button" disabled={!engineReady} onClick={() => void run(preview)}>
              <Play aria-hidden="true" />
              Preview voice
            </Button>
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
            value={settings.mp4_defaults ?? DEFAULT_MP4_OPTIONS}
            onChange={(next) => edit({ mp4_defaults: next })}
            disabled={busy}
          />
        </section>
      </main>
    </div>
  );
}
