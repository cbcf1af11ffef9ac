// The table of speech providers: one row each, holding everything the engine knows of it.

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "tts_providers/detail/rows.hpp"
#include "tts_providers/params.hpp"
#include "tts_providers/tts_providers.hpp"

namespace kelvo::tts_providers {

namespace {

LineLimit characters(std::size_t size) { return {size, Count::characters}; }
LineLimit utf8_bytes(std::size_t size) { return {size, Count::utf8_bytes}; }

void no_check(const Params&) {}

void chatterbox_check(const Params& p) {
    const std::string model = text_or(p, "model");
    if (model != "turbo" && model != "standard" && model != "multilingual")
        throw SpeechRequestError("Choose a supported Chatterbox model.");
    const std::string reference = text_or(p, "reference");
    std::error_code ec;
    if (!reference.empty() && !std::filesystem::is_regular_file(reference, ec))
        throw SpeechRequestError("The reference audio file no longer exists. Choose it again.");
}

void elevenlabs_check(const Params& p) {
    if (text_or(p, "model") != "eleven_v3") return;
    const double s = float_or(p, "stability", 0.5);
    if (s != 0 && s != 0.5 && s != 1) throw SpeechRequestError("Eleven v3 stability must be 0, 0.5, or 1.");
}

}  // namespace

const std::vector<Provider>& providers() {
    using namespace detail;
    // Every row names every member: leaving one out is an error here, not a silent empty value.
#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wmissing-field-initializers"
    static const std::vector<Provider> rows = {
        {.id = "edge",
         .name = "Edge TTS",
         .kind = "Online",
         .description = "A world of voices. No API key needed.",
         .models = {},
         .voice = "en-US-JennyNeural",
         .format = "mp3",
         .language = "",
         .requirements = {"edge_tts"},
         .address = "",
         .speak = nullptr,
         .voices = edge_voice_list,
         .line_limit = [](const Params&) { return characters(10000); },
         .voice_rule = VoiceRule::required,
         .check = no_check},
        {.id = "openai",
         .name = "OpenAI",
         .kind = "Cloud",
         .description = "Give your voice a little direction.",
         .models = {"gpt-4o-mini-tts", "tts-1", "tts-1-hd"},
         .voice = "coral",
         .format = "mp3",
         .language = "",
         .requirements = {},
         .address = "https://api.openai.com",
         .speak = openai_audio,
         .voices = openai_voices,
         .line_limit = [](const Params&) { return characters(4096); },
         .voice_rule = VoiceRule::required,
         .check = no_check},
        {.id = "elevenlabs",
         .name = "ElevenLabs",
         .kind = "Cloud",
         .description = "Rich voices for stories worth telling.",
         .models = {"eleven_multilingual_v2", "eleven_flash_v2_5", "eleven_turbo_v2_5", "eleven_v3"},
         .voice = "",
         .format = "mp3",
         .language = "",
         .requirements = {},
         .address = "https://api.elevenlabs.io",
         .speak = elevenlabs_audio,
         .voices = elevenlabs_voices,
         .line_limit = [](const Params& p) { return characters(text_or(p, "model") == "eleven_v3" ? 5000 : 10000); },
         .voice_rule = VoiceRule::required,
         .check = elevenlabs_check},
        {.id = "google",
         .name = "Google TTS",
         .kind = "Cloud",
         .description = "Clear, multilingual speech from Google Cloud.",
         .models = {},
         .voice = "en-US-Neural2-F",
         .format = "mp3",
         .language = "en-US",
         .requirements = {},
         .address = "https://texttospeech.googleapis.com",
         .speak = google_audio,
         .voices = google_voices,
         .line_limit = [](const Params&) { return utf8_bytes(5000); },
         .voice_rule = VoiceRule::required,
         .check = no_check},
        {.id = "minimax",
         .name = "MiniMax",
         .kind = "Cloud",
         .description = "Fine-tune the way your words sound.",
         .models = {"speech-2.6-hd", "speech-2.6-turbo", "speech-02-hd", "speech-02-turbo"},
         .voice = "",
         .format = "mp3",
         .language = "",
         .requirements = {},
         .address = "https://api.minimax.io",
         .speak = minimax_audio,
         .voices = minimax_voices,
         .line_limit = [](const Params&) { return characters(10000); },
         .voice_rule = VoiceRule::required,
         .check = no_check},
        {.id = "fish",
         .name = "Fish Audio",
         .kind = "Cloud",
         .description = "Bring character to every line.",
         .models = {"s2.1-pro", "s2.1-pro-free", "s2-pro", "s1"},
         .voice = "",
         .format = "mp3",
         .language = "",
         .requirements = {},
         .address = "https://api.fish.audio",
         .speak = fish_audio,
         .voices = no_voices,
         .line_limit = [](const Params&) { return characters(10000); },
         .voice_rule = VoiceRule::required,
         .check = no_check},
        {.id = "wellsaid",
         .name = "WellSaid",
         .kind = "Cloud",
         .description = "A polished voice for your next project.",
         .models = {},
         .voice = "",
         .format = "mp3",
         .language = "",
         .requirements = {},
         .address = "https://api.wellsaidlabs.com",
         .speak = wellsaid_audio,
         .voices = wellsaid_voices,
         .line_limit = [](const Params&) { return characters(1000); },
         .voice_rule = VoiceRule::speaker_number,
         .check = no_check},
        {.id = "chatterbox",
         .name = "Chatterbox",
         .kind = "Local",
         .description = "Expressive speech, runs on your machine.",
         .models = {"turbo", "standard", "multilingual"},
         .voice = "",
         .format = "wav",
         .language = "en",
         .requirements = {"torch", "chatterbox", "soundfile"},
         .address = "",
         .speak = nullptr,
         .voices = no_voices,
         .line_limit = [](const Params&) { return characters(2000); },
         .voice_rule = VoiceRule::optional,
         .check = chatterbox_check},
        {.id = "kokoro",
         .name = "Kokoro",
         .kind = "Local",
         .description = "Small model. Beautifully natural speech.",
         .models = {"Kokoro 82M"},
         .voice = "af_heart",
         .format = "wav",
         .language = "a",
         .requirements = {},
         .address = "",
         .speak = nullptr,
         .voices = kokoro_voices,
         .line_limit = [](const Params&) { return characters(10000); },
         .voice_rule = VoiceRule::required,
         .check = no_check},
    };
#pragma GCC diagnostic pop
    return rows;
}

const Provider* find_provider(std::string_view id) noexcept {
    const auto& all = providers();
    auto it = std::find_if(all.begin(), all.end(), [&](const Provider& p) { return p.id == id; });
    return it == all.end() ? nullptr : &*it;
}

bool is_cloud(std::string_view engine) noexcept {
    const Provider* p = find_provider(engine);
    return p && p->kind == "Cloud";
}

bool is_known(std::string_view engine) noexcept { return find_provider(engine) != nullptr; }

}  // namespace kelvo::tts_providers
