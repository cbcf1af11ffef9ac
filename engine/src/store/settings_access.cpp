#include "store/settings_access.hpp"

#include "errors/errors.hpp"
#include "models/record.hpp"
#include "sys/machine.hpp"
#include "text/text.hpp"

namespace kelvo::store {

namespace fs = std::filesystem;

namespace {

bool set(const std::string& secret) { return !secret.empty(); }

}  // namespace

SettingsInvalid::SettingsInvalid()
    : std::runtime_error("The stored settings could not be used: a member holds a value of the wrong kind.") {}

models::Settings current_settings(Store& store) {
    Json doc = store.get_settings();
    try {
        return models::model_validate<models::Settings>(doc);
    } catch (const ValidationError&) {
        std::throw_with_nested(SettingsInvalid());
    }
}

Json _yt_masked(const models::YouTubeSettings& yt) {
    Json out = models::model_dump(yt);
    out.erase("client_secret");
    out.erase("refresh_token");
    out["client_secret_set"] = set(yt.client_secret);
    out["signed_in"] = set(yt.refresh_token);
    return out;
}

fs::path suwayomi_download_root(const models::Settings& s) {
    if (!s.suwayomi.download_folder.empty()) return fs::path(s.suwayomi.download_folder);
    return sys::home_folder() / "Documents" / "Kelvo Vaduz Studio" / "Downloads";
}

Json _masked_settings(const models::Settings& s, const AssistantLookup& cli_available) {
    Json out = Json::object();
    out["llm_provider"] = s.llm_provider;
    out["llm_model"] = s.llm_model;
    out["ollama_base_url"] = s.ollama_base_url;
    out["claude_cli_path"] = s.claude_cli_path;
    out["codex_cli_path"] = s.codex_cli_path;
    out["tts_provider"] = s.tts_provider;
    out["tts_voice"] = s.tts_voice;
    out["tts_model"] = s.tts_model;
    Json keys = Json::object();
    keys["gemini"] = set(s.gemini_api_key);
    keys["openai"] = set(s.openai_api_key);
    keys["anthropic"] = set(s.anthropic_api_key);
    keys["ollama"] = set(s.ollama_api_key);
    out["keys"] = std::move(keys);
    out["tts_engine"] = s.tts_engine;
    Json params = Json::object();
    for (const auto& [engine, p] : s.tts_engine_params) params[engine] = p;
    out["tts_engine_params"] = std::move(params);
    Json keys_set = Json::object();
    for (const auto& [engine, key] : s.tts_engine_keys) keys_set[engine] = set(key);
    out["tts_engine_keys_set"] = std::move(keys_set);
    out["silence"] = models::model_dump(s.silence);
    out["narration_mode"] = s.narration_mode;
    out["export_defaults"] = models::model_dump(s.export_defaults);
    out["automation"] = models::model_dump(s.automation);
    out["mp4_defaults"] = models::model_dump(s.mp4_defaults);
    Json suwayomi = models::model_dump(s.suwayomi);
    suwayomi.erase("password");
    suwayomi["password_set"] = set(s.suwayomi.password);
    suwayomi["download_folder_effective"] = suwayomi_download_root(s).string();
    out["suwayomi"] = std::move(suwayomi);
    out["youtube"] = _yt_masked(s.youtube);
    Json cli = Json::object();
    cli["claude_code"] = cli_available("claude_code", s.claude_cli_path);
    cli["codex"] = cli_available("codex", s.codex_cli_path);
    out["cli"] = std::move(cli);
    return out;
}

std::string _stored_key(std::string_view provider, const models::Settings& s) {
    return models::provider_api_key(provider, s);
}

void require_model(const models::Settings& s) {
    static const std::string message = "Choose a model and save its API key in Settings first.";
    // A provider without a key setting (the command-line assistants among them) has no key: the cloud
    // service cannot run it.
    if (text::is_blank(s.llm_model) || text::is_blank(_stored_key(s.llm_provider, s))) throw HttpError(400, message);
}

}  // namespace kelvo::store
