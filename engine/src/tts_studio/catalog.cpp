// The catalogue of the nine speech engines and the merge of their speech parameters.

#include "tts_studio/tts_studio.hpp"

namespace kelvo::tts_studio {

using json = nlohmann::ordered_json;

const std::vector<EngineInfo>& ENGINES() { return tts_providers::providers(); }

const json& DEFAULT_PARAMS() {
    static const json defaults = json::parse(R"({
        "model": "", "voice": "", "format": "mp3", "language": "", "device": "auto", "modelDir": "",
        "reference": "", "offline": false, "speed": 1, "temperature": 0.8, "exaggeration": 0.5, "cfg": 0.5,
        "seed": 0, "stability": 0.5, "similarity": 0.75, "style": 0, "speakerBoost": true, "pitch": 0,
        "volume": 1, "topP": 0.7, "instructions": "", "trim": false})");
    return defaults;
}

bool is_engine(std::string_view engine) noexcept { return tts_providers::is_known(engine); }

std::vector<std::string_view> local_requirements(std::string_view engine) {
    const EngineInfo* entry = tts_providers::find_provider(engine);
    return entry ? entry->requirements : std::vector<std::string_view>();
}

json to_json(const EngineInfo& e) {
    json models = json::array();
    for (std::string_view m : e.models) models.push_back(m);
    return {{"id", e.id},
            {"name", e.name},
            {"kind", e.kind},
            {"needsKey", tts_providers::is_cloud(e.id)},
            {"description", e.description},
            {"models", std::move(models)},
            {"voice", e.voice},
            {"format", e.format},
            {"language", e.language}};
}

json catalog() {
    json engines = json::array();
    for (const EngineInfo& e : ENGINES()) engines.push_back(to_json(e));
    return {{"engines", std::move(engines)}, {"defaults", DEFAULT_PARAMS()}};
}

const EngineInfo& engine_info(std::string_view engine) {
    if (const EngineInfo* entry = tts_providers::find_provider(engine)) return *entry;
    throw SpeechRequestError("Unknown engine '" + std::string(engine) + "'");
}

Params merged_params(std::string_view engine, const Params& params) {
    const EngineInfo& entry = engine_info(engine);
    Params merged = DEFAULT_PARAMS();
    merged["model"] = entry.models.empty() ? std::string_view() : entry.models.front();
    merged["voice"] = entry.voice;
    merged["format"] = entry.format;
    merged["language"] = entry.language;
    if (params.is_object()) {
        for (const auto& [name, value] : params.items()) {
            if (!value.is_null()) merged[name] = value;
        }
    }
    return merged;
}

}  // namespace kelvo::tts_studio
