// One narration line through a keyed cloud speech service, and the Edge prosody offsets.

#include <cmath>

#include "text/numbers.hpp"
#include "text/text.hpp"
#include "tts_providers/params.hpp"
#include "tts_providers/tts_providers.hpp"

namespace kelvo::tts_providers {

using json = nlohmann::ordered_json;

namespace {

std::string text_or(const Params& p, std::string_view name, std::string fallback = {}) {
    const json* v = find_param(p, name);
    return v ? as_text(*v) : fallback;
}

double float_or(const Params& p, std::string_view name, double fallback) {
    const json* v = find_param(p, name);
    return v ? as_float(*v) : fallback;
}

int64_t int_or(const Params& p, std::string_view name, int64_t fallback) {
    const json* v = find_param(p, name);
    return v ? as_int(*v) : fallback;
}

bool truth_or(const Params& p, std::string_view name, bool fallback) {
    const json* v = find_param(p, name);
    if (!v) return fallback;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_number()) return v->get<double>() != 0;
    if (v->is_string() || v->is_array() || v->is_object()) return !v->empty();
    return false;
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

std::string strict_base64(std::string_view s) {
    if (s.size() % 4 != 0) throw SpeechProviderError("The provider's audio is not valid base64.");
    std::string out;
    out.reserve(s.size() / 4 * 3);
    for (std::size_t i = 0; i < s.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = s[i + k];
            if (c == '=' && i + 4 == s.size() && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            if (pad > 0 || (v[k] = base64_value(c)) < 0)
                throw SpeechProviderError("The provider's audio is not valid base64.");
        }
        const unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out += static_cast<char>(n >> 16);
        if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
        if (pad < 1) out += static_cast<char>(n & 0xff);
    }
    return out;
}

std::string from_hex(std::string_view s) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (s.size() % 2 != 0) throw SpeechProviderError("MiniMax audio is not valid hexadecimal text.");
    std::string out;
    out.reserve(s.size() / 2);
    for (std::size_t i = 0; i < s.size(); i += 2) {
        const int hi = digit(s[i]), lo = digit(s[i + 1]);
        if (hi < 0 || lo < 0) throw SpeechProviderError("MiniMax audio is not valid hexadecimal text.");
        out += static_cast<char>(hi << 4 | lo);
    }
    return out;
}

std::string signed_text(long long v, std::string_view unit) {
    return (v >= 0 ? "+" : "") + std::to_string(v) + std::string(unit);
}

}  // namespace

std::pair<std::string, std::string> cloud_audio(std::string_view engine, std::string_view key, const Params& p,
                                                std::string_view text) {
    const json& format_value = p.at("format");
    const std::string format = as_text(format_value);
    const std::string model = text_or(p, "model");
    const std::string voice = text_or(p, "voice");
    const double speed = float_or(p, "speed", 1);
    HttpCall call;
    call.key = std::string(key);
    if (engine == "openai") {
        json body = {{"model", model}, {"voice", voice}, {"input", text}, {"response_format", format}, {"speed", speed}};
        const std::string instructions = text_or(p, "instructions");
        if (!instructions.empty() && model.rfind("gpt-4o-mini-tts", 0) == 0) body["instructions"] = instructions;
        call.url = base_url("openai") + "/v1/audio/speech";
        call.body = std::move(body);
        return {http_audio(call), format};
    }
    if (engine == "elevenlabs") {
        json settings = {{"stability", float_or(p, "stability", 0.5)},
                         {"similarity_boost", float_or(p, "similarity", 0.75)}};
        if (model != "eleven_v3") {
            settings["style"] = float_or(p, "style", 0);
            settings["use_speaker_boost"] = truth_or(p, "speakerBoost", true);
            settings["speed"] = speed;
        }
        json body = {{"model_id", model}, {"text", text}, {"voice_settings", std::move(settings)}};
        if (const int64_t seed = int_or(p, "seed", 0); seed > 0) body["seed"] = seed;
        call.url = base_url("elevenlabs") + "/v1/text-to-speech/" + text::percent_encode(voice) +
                   "?output_format=mp3_44100_128";
        call.header = "xi-api-key";
        call.body = std::move(body);
        return {http_audio(call), "mp3"};
    }
    if (engine == "fish") {
        json body = {{"text", text},
                     {"reference_id", voice},
                     {"format", format},
                     {"temperature", float_or(p, "temperature", 0.7)},
                     {"top_p", float_or(p, "topP", 0.7)},
                     {"prosody", {{"speed", speed}, {"volume", 0}}}};
        call.url = base_url("fish") + "/v1/tts";
        call.extra = {{"model", model}};
        call.body = std::move(body);
        return {http_audio(call), format};
    }
    if (engine == "google") {
        std::string language = text_or(p, "language");
        if (language.empty()) {
            const auto first = voice.find('-');
            const auto second = first == std::string::npos ? first : voice.find('-', first + 1);
            language = voice.substr(0, second);
        }
        json audio = {{"audioEncoding", format == "wav" ? "LINEAR16" : "MP3"}};
        if (voice.find("Chirp") == std::string::npos) {
            audio["speakingRate"] = speed;
            audio["pitch"] = float_or(p, "pitch", 0);
        }
        json body = {{"input", {{"text", text}}},
                     {"voice", {{"languageCode", language}, {"name", voice}}},
                     {"audioConfig", std::move(audio)}};
        call.url = base_url("google") + "/v1/text:synthesize";
        call.header = "x-goog-api-key";
        call.body = std::move(body);
        const json reply = http_json(call);
        if (!reply.is_object() || !reply.contains("audioContent") || !reply["audioContent"].is_string())
            throw SpeechProviderError("Google's reply has no audioContent.");
        return {strict_base64(reply["audioContent"].get<std::string>()), format};
    }
    if (engine == "minimax") {
        json body = {{"model", model},
                     {"text", text},
                     {"stream", false},
                     {"output_format", "hex"},
                     {"language_boost", "auto"},
                     {"voice_setting",
                      {{"voice_id", voice},
                       {"speed", speed},
                       {"vol", float_or(p, "volume", 1)},
                       {"pitch", int_or(p, "pitch", 0)}}},
                     {"audio_setting", {{"sample_rate", 32000}, {"bitrate", 128000}, {"format", format}, {"channel", 1}}}};
        call.url = base_url("minimax") + "/v1/t2a_v2";
        call.body = std::move(body);
        const json reply = http_json(call);
        check_minimax(reply);
        json data = reply.is_object() && reply.contains("data") && !reply["data"].is_null() ? reply["data"] : json::object();
        const std::string audio = data.is_object() && data.contains("audio") ? as_text(data["audio"]) : std::string();
        return {from_hex(audio), format};
    }
    if (engine == "wellsaid") {
        call.url = base_url("wellsaid") + "/v1/tts/stream";
        call.header = "X-API-KEY";
        call.body = json{{"text", text}, {"speaker_id", int_or(p, "voice", 0)}};
        return {http_audio(call), "mp3"};
    }
    throw SpeechRequestError("Unsupported cloud engine.");
}

EdgeProsody edge_prosody(const Params& p) {
    const double speed = float_or(p, "speed", 1);
    const double volume = float_or(p, "volume", 1);
    return {signed_text(static_cast<long long>(text::py_round((speed - 1) * 100)), "%"),
            signed_text(static_cast<long long>(int_or(p, "pitch", 0)), "Hz"),
            signed_text(static_cast<long long>(text::py_round((volume - 1) * 100)), "%")};
}

}  // namespace kelvo::tts_providers
