#pragma once
// The one way routes and jobs read the settings, and the views of them that may leave the engine.

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "models/settings_records.hpp"
#include "store/store.hpp"

namespace kelvo::store {

/// The stored settings hold a member that does not fit its field. Not a request's fault, so it is not a
/// kelvo::ValidationError (which answers 422): routes answer it as a server error. The nested exception is
/// the ValidationError with the problems.
class SettingsInvalid : public std::runtime_error {
public:
    SettingsInvalid();
};

/// A new settings record built from the stored document: absent members take their defaults, undeclared
/// ones are dropped. Throws what Store::get_settings throws, and SettingsInvalid when a stored member does
/// not fit its field. Keeps nothing: each call reads the store again.
models::Settings current_settings(Store& store);

/// Whether the command-line assistant `provider` ("claude_code", "codex") can be found, with the program path
/// the user set (empty: none); the language-model providers answer it (`llm_providers::cli_available`).
using AssistantLookup = std::function<bool(std::string_view provider, const std::string& override_path)>;

/// The settings as the front end sees them: 19 members in a fixed order, every secret replaced by a boolean
/// saying whether it is set (non-empty text; white space counts), and `cli` as `cli_available` answers on
/// this call. No secret's text appears at any depth. Throws std::runtime_error only when the download folder
/// falls back to a home folder that cannot be found.
Json _masked_settings(const models::Settings& s, const AssistantLookup& cli_available);

/// The YouTube section without its client secret and refresh token, followed by `client_secret_set` and
/// `signed_in`.
Json _yt_masked(const models::YouTubeSettings& yt);

/// Where comic chapters are downloaded: the `suwayomi.download_folder` setting when it is not empty, else
/// Documents/Kelvo Vaduz Studio/Downloads in the user's home folder. Throws std::runtime_error when the home
/// folder cannot be determined.
std::filesystem::path suwayomi_download_root(const models::Settings& s);

/// The stored API key of a language-model provider ("gemini", "openai", "anthropic", "ollama", exactly
/// spelled); the empty text for any other name.
std::string _stored_key(std::string_view provider, const models::Settings& s);

/// Checks that a model is chosen and that the chosen provider's key is stored, both ignoring surrounding
/// white space; a provider without a key setting (the command-line assistants included) has none. Throws
/// kelvo::HttpError 400 "Choose a model and save its API key in Settings first." otherwise.
void require_model(const models::Settings& s);

}  // namespace kelvo::store
