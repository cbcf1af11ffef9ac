#pragma once
// The narrow view of the settings the front end's settings screen works with.

#include <nlohmann/json.hpp>

#include "models/settings_records.hpp"

namespace kelvo::varaveda {

/// The front end's settings view: `llm_provider`, `llm_model`, `keys` (a boolean per key-holding provider:
/// gemini, openai, anthropic, ollama), `tts_engine`, `tts_engine_params`, `silence` and `mp4_defaults`. No
/// key's text appears in it.
nlohmann::ordered_json public_settings(const models::Settings& s);

/// The four provider-key booleans shared by the settings views.
nlohmann::ordered_json key_flags(const models::Settings& s);

}  // namespace kelvo::varaveda
