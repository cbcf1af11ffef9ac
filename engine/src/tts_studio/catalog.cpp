// The catalogue of the nine speech engines and the merge of their speech parameters.

#include <algorithm>

#include "tts_studio/tts_studio.hpp"

namespace kelvo::tts_studio {

using json = nlohmann::ordered_json;

const std::vector<EngineInfo>& ENGINES() {
    static const std::vector<EngineInfo> engines = {
        {"edge", "Edge TTS", "Online", false, "A world of voices. No API key needed.", {}, "en-US-JennyNeural", "mp3", ""},
        {"openai", "OpenAI", "Cloud", true, "Give your voice a little direction.",
         {"gpt-4o-mini-tts", "tts-1", "tts-1-hd"}, "coral", "mp3", ""},
        {"elevenlabs", "ElevenLabs", "Cloud", true, "Rich voices for stories worth telling.",
         {"eleven_multilingual_v2", "eleven_flash_v2_5", "eleven_turbo_v2_5", "eleven_v3"}, "", "mp3", ""},
        {"google", "Google TTS", "Cloud", true, "Clear, multilingual speech from Google Cloud.", {}, "en-US-Neural2-F",
         "mp3", "en-US"},
        {"minimax", "MiniMax", "Cloud", true, "Fine-tune the way your words sound.",
         {"speech-2.6-hd", "speech-2.6-turbo", "speech-02-hd", "speech-02-turbo"}, "", "mp3", ""},
        {"fish", "Fish Audio", "Cloud", true, "Bring character to every line.",
         {"s2.1-pro", "s2.1-pro-free", "s2-pro", "s1"}, "", "mp3", ""},
        {"wellsaid", "WellSaid", "Cloud", true, "A polished voice for your next project.", {}, "", "mp3", ""},
        {"chatterbox", "Chatterbox", "Local", false, "Expressive speech, runs on your machine.",
         {"turbo", "standard", "multilingual"}, "", "wav", "en"},
        {"kokoro", "Kokoro", "Local", false, "Small model. Beautifully natural speech.", {"Kokoro 82M"}, "af_heart",
         "wav", "a"},
    };
    return engines;
}

const json& DEFAULT_PARAMS() {
    static const json defaults = json::parse(R"({
        "model": "", "voice": "", "format": "mp3", "language": "", "device": "auto", "modelDir": "",
        "reference": "", "offline": false, "speed": 1, "temperature": 0.8, "exaggeration": 0.5, "cfg": 0.5,
        "seed": 0, "stability": 0.5, "similarity": 0.75, "style": 0, "speakerBoost": true, "pitch": 0,
        "volume": 1, "topP": 0.7, "instructions": "", "trim": false})");
    return defaults;
}

bool is_engine(std::string_view engine) noexcept {
    const auto& all = ENGINES();
    return std::any_of(all.begin(), all.end(), [&](const EngineInfo& e) { return e.id == engine; });
}

std::vector<std::string_view> local_requirements(std::string_view engine) {
    if (engine == "chatterbox") return {"torch", "chatterbox", "soundfile"};
    if (engine == "edge") return {"edge_tts"};
    return {};
}

json to_json(const EngineInfo& e) {
    json models = json::array();
    for (std::string_view m : e.models) models.push_back(m);
    return {{"id", e.id},       {"name", e.name},   {"kind", e.kind},     {"needsKey", e.needsKey},
            {"description", e.description}, {"models", std::move(models)}, {"voice", e.voice},
            {"format", e.format}, {"language", e.language}};
}

json catalog() {
    json engines = json::array();
    for (const EngineInfo& e : ENGINES()) engines.push_back(to_json(e));
    return {{"engines", std::move(engines)}, {"defaults", DEFAULT_PARAMS()}};
}

const EngineInfo& engine_info(std::string_view engine) {
    for (const EngineInfo& e : ENGINES()) {
        if (e.id == engine) return e;
    }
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
