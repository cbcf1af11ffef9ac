// One narration line through a keyed cloud speech service, and the Edge prosody offsets.

#include <cmath>

#include "text/numbers.hpp"
#include "text/text.hpp"
#include "tts_providers/detail/rows.hpp"
#include "tts_providers/params.hpp"
#include "tts_providers/tts_providers.hpp"

namespace kelvo::tts_providers {

using json = nlohmann::ordered_json;

namespace {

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

// What every service's request carries.
struct Line {
    std::string format;
    std::string model;
    std::string voice;
    double speed;
    HttpCall call;
};

Line line_of(std::string_view key, const Params& p) {
    Line l{as_text(p.at("format")), text_or(p, "model"), text_or(p, "voice"), float_or(p, "speed", 1), {}};
    l.call.key = std::string(key);
    return l;
}

}  // namespace

namespace detail {

Audio openai_audio(std::string_view key, const Params& p, std::string_view text) {
    Line l = line_of(key, p);
    json body = {
        {"model", l.model}, {"voice", l.voice}, {"input", text}, {"response_format", l.format}, {"speed", l.speed}};
    const std::string instructions = text_or(p, "instructions");
    if (!instructions.empty() && l.model.rfind("gpt-4o-mini-tts", 0) == 0) body["instructions"] = instructions;
    l.call.url = base_url("openai") + "/v1/audio/speech";
    l.call.body = std::move(body);
    return {http_audio(l.call), l.format};
}

Audio elevenlabs_audio(std::string_view key, const Params& p, std::string_view text) {
    Line l = line_of(key, p);
    json settings = {{"stability", float_or(p, "stability", 0.5)},
                     {"similarity_boost", float_or(p, "similarity", 0.75)}};
    if (l.model != "eleven_v3") {
        settings["style"] = float_or(p, "style", 0);
        settings["use_speaker_boost"] = truth_or(p, "speakerBoost", true);
        settings["speed"] = l.speed;
    }
    json body = {{"model_id", l.model}, {"text", text}, {"voice_settings", std::move(settings)}};
    if (const int64_t seed = int_or(p, "seed", 0); seed > 0) body["seed"] = seed;
    l.call.url =
        base_url("elevenlabs") + "/v1/text-to-speech/" + text::percent_encode(l.voice) + "?output_format=mp3_44100_128";
    l.call.header = "xi-api-key";
    l.call.body = std::move(body);
    return {http_audio(l.call), "mp3"};
}

Audio fish_audio(std::string_view key, const Params& p, std::string_view text) {
    Line l = line_of(key, p);
    json body = {{"text", text},
                 {"reference_id", l.voice},
                 {"format", l.format},
                 {"temperature", float_or(p, "temperature", 0.7)},
                 {"top_p", float_or(p, "topP", 0.7)},
                 {"prosody", {{"speed", l.speed}, {"volume", 0}}}};
    l.call.url = base_url("fish") + "/v1/tts";
    l.call.extra = {{"model", l.model}};
    l.call.body = std::move(body);
    return {http_audio(l.call), l.format};
}

Audio google_audio(std::string_view key, const Params& p, std::string_view text) {
    Line l = line_of(key, p);
    std::string language = text_or(p, "language");
    if (language.empty()) {
        const auto first = l.voice.find('-');
        const auto second = first == std::string::npos ? first : l.voice.find('-', first + 1);
        language = l.voice.substr(0, second);
    }
    json audio = {{"audioEncoding", l.format == "wav" ? "LINEAR16" : "MP3"}};
    if (l.voice.find("Chirp") == std::string::npos) {
        audio["speakingRate"] = l.speed;
        audio["pitch"] = float_or(p, "pitch", 0);
    }
    json body = {{"input", {{"text", text}}},
                 {"voice", {{"languageCode", language}, {"name", l.voice}}},
                 {"audioConfig", std::move(audio)}};
    l.call.url = base_url("google") + "/v1/text:synthesize";
    l.call.header = "x-goog-api-key";
    l.call.body = std::move(body);
    const json reply = http_json(l.call);
    if (!reply.is_object() || !reply.contains("audioContent") || !reply["audioContent"].is_string())
        throw SpeechProviderError("Google's reply has no audioContent.");
    return {strict_base64(reply["audioContent"].get<std::string>()), l.format};
}

Audio minimax_audio(std::string_view key, const Params& p, std::string_view text) {
    Line l = line_of(key, p);
    json body = {
        {"model", l.model},
        {"text", text},
        {"stream", false},
        {"output_format", "hex"},
        {"language_boost", "auto"},
        {"voice_setting",
         {{"voice_id", l.voice},
          {"speed", l.speed},
          {"vol", float_or(p, "volume", 1)},
          {"pitch", int_or(p, "pitch", 0)}}},
        {"audio_setting", {{"sample_rate", 32000}, {"bitrate", 128000}, {"format", l.format}, {"channel", 1}}}};
    l.call.url = base_url("minimax") + "/v1/t2a_v2";
    l.call.body = std::move(body);
    const json reply = http_json(l.call);
    check_minimax(reply);
    json data =
        reply.is_object() && reply.contains("data") && !reply["data"].is_null() ? reply["data"] : json::object();
    const std::string audio = data.is_object() && data.contains("audio") ? as_text(data["audio"]) : std::string();
    return {from_hex(audio), l.format};
}

Audio wellsaid_audio(std::string_view key, const Params& p, std::string_view text) {
    Line l = line_of(key, p);
    l.call.url = base_url("wellsaid") + "/v1/tts/stream";
    l.call.header = "X-API-KEY";
    l.call.body = json{{"text", text}, {"speaker_id", int_or(p, "voice", 0)}};
    return {http_audio(l.call), "mp3"};
}

}  // namespace detail

Audio cloud_audio(std::string_view engine, std::string_view key, const Params& p, std::string_view text) {
    const Provider* provider = find_provider(engine);
    if (!provider || !provider->speak) throw SpeechRequestError("Unsupported cloud engine.");
    return provider->speak(key, p, text);
}

EdgeProsody edge_prosody(const Params& p) {
    const double speed = float_or(p, "speed", 1);
    const double volume = float_or(p, "volume", 1);
    return {signed_text(static_cast<long long>(text::py_round((speed - 1) * 100)), "%"),
            signed_text(static_cast<long long>(int_or(p, "pitch", 0)), "Hz"),
            signed_text(static_cast<long long>(text::py_round((volume - 1) * 100)), "%")};
}

}  // namespace kelvo::tts_providers
