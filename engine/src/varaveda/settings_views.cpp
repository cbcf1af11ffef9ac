#include "varaveda/settings_views.hpp"

#include "models/record.hpp"

namespace kelvo::varaveda {

using Json = nlohmann::ordered_json;

Json key_flags(const models::Settings& s) {
    Json keys = Json::object();
    keys["gemini"] = !s.gemini_api_key.empty();
    keys["openai"] = !s.openai_api_key.empty();
    keys["anthropic"] = !s.anthropic_api_key.empty();
    keys["ollama"] = !s.ollama_api_key.empty();
    return keys;
}

Json public_settings(const models::Settings& s) {
    Json view = Json::object();
    view["llm_provider"] = s.llm_provider;
    view["llm_model"] = s.llm_model;
    view["keys"] = key_flags(s);
    view["tts_engine"] = s.tts_engine;
    Json params = Json::object();
    for (const auto& [engine, values] : s.tts_engine_params) params[engine] = values;
    view["tts_engine_params"] = std::move(params);
    view["silence"] = models::model_dump(s.silence);
    view["mp4_defaults"] = models::model_dump(s.mp4_defaults);
    return view;
}

}  // namespace kelvo::varaveda
