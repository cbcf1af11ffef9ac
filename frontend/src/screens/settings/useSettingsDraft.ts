import { useEffect, useState } from "react";
import { toast } from "sonner";
import {
  fetchSettings,
  fetchVoices,
  listProviderModels,
  removeProviderKey,
  updateSettings,
  type ProviderModel,
  type SettingsView,
  type VoiceChoice,
} from "@/lib/api";
import type { SettingsUpdateBody } from "@/lib/api-types";
import { apiErrorText } from "@/lib/errors";

/** The body of a save: the view as edited, without the key flags, with each typed key under its own name. */
export function saveBody(settings: Partial<SettingsView>, typedKeys: Record<string, string>): SettingsUpdateBody {
  // eslint-disable-next-line @typescript-eslint/no-unused-vars
  const { keys, ...rest } = settings;
  const body: Record<string, unknown> = { ...rest };
  for (const [provider, text] of Object.entries(typedKeys)) body[`${provider}_api_key`] = text;
  // The view's members are the update's (the engine ignores the ones it shows but never takes), and each
  // provider's key field is named after the provider.
  return body as SettingsUpdateBody;
}

/**
 * The studio settings as the engine shows them, edited here until saved. API keys the user types are kept
 * apart, per provider: the engine never shows a saved key, only whether there is one.
 */
export function useSettingsDraft() {
  const [settings, setSettings] = useState<SettingsView | null>(null);
  const [loadError, setLoadError] = useState("");
  const [typedKeys, setTypedKeys] = useState<Record<string, string>>({});

  useEffect(() => {
    let gone = false;
    fetchSettings()
      .then((answer) => !gone && setSettings(answer))
      .catch((failure) => !gone && setLoadError(apiErrorText(failure)));
    return () => {
      gone = true;
    };
  }, []);

  const edit = (change: Partial<SettingsView>) => setSettings((current) => current && { ...current, ...change });

  /** Changes one parameter of the chosen speech engine. */
  const editParam = (member: string, value: unknown) =>
    setSettings((current) => {
      if (!current) return current;
      const all = current.tts_engine_params ?? {};
      const own = all[current.tts_engine] ?? {};
      return { ...current, tts_engine_params: { ...all, [current.tts_engine]: { ...own, [member]: value } } };
    });

  const typeKey = (provider: string, text: string) => setTypedKeys((current) => ({ ...current, [provider]: text }));

  const save = async () => {
    if (!settings) return;
    const answer = await updateSettings(saveBody(settings, typedKeys));
    setSettings(answer);
    setTypedKeys({});
  };

  const removeKey = async (provider: string) => {
    const answer = await removeProviderKey(provider);
    setSettings((current) => current && { ...current, keys: answer.keys });
    setTypedKeys((current) => {
      const next = { ...current };
      delete next[provider];
      return next;
    });
  };

  return { settings, loadError, edit, editParam, typedKeys, typeKey, save, removeKey };
}

/** What the engine offers to choose from: the provider's models and the speech engine's voices. */
export function useOffers(engine: string | null) {
  const [models, setModels] = useState<ProviderModel[]>([]);
  const [voices, setVoices] = useState<VoiceChoice[]>([]);
  useEffect(() => setVoices([]), [engine]);

  const loadModels = async (provider: string, apiKey: string) => {
    const list = (await listProviderModels(provider, apiKey)) ?? [];
    setModels(list);
    toast.success(`${list.length} models loaded`);
  };
  const loadVoices = async (of: string) => setVoices((await fetchVoices(of)) ?? []);
  const forgetModels = () => setModels([]);

  return { models, voices, loadModels, loadVoices, forgetModels };
}
