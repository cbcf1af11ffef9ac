#pragma once
// The speech providers: one row per provider with everything the engine knows of it, the check every
// speech request passes, the one HTTP exchange with the keyed cloud speech services, the cloud and Edge
// adapters that turn a line into audio, and the voice list of every engine. Everything here blocks its
// thread; callers run it on a worker, never on the event loop. No error text, log line or address ever holds
// an API key.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors/errors.hpp"

namespace kelvo::tts_providers {

using Params = nlohmann::ordered_json;

/// Bad input to a speech operation (unknown engine, empty text, missing key, value out of range...).
class SpeechRequestError : public UserError {
public:
    using UserError::UserError;
};

/// A failing speech service, local runtime or converter.
class SpeechProviderError : public UserError {
public:
    using UserError::UserError;
};

struct Voice {
    std::string id;
    std::string name;
    std::string language;
};

/// Audio bytes and their container ("mp3" or "wav").
using Audio = std::pair<std::string, std::string>;

/// How the length of a line is counted.
enum class Count { characters, utf8_bytes };

/// The longest line a provider speaks in one request.
struct LineLimit {
    std::size_t size;
    Count count;
};

/// What a provider asks of the `voice` parameter.
enum class VoiceRule {
    /// Any text that is not blank: a voice name or id.
    required,
    /// A whole number that is not blank: a speaker id.
    speaker_number,
    /// Nothing: the provider speaks its own voice, or clones a reference recording.
    optional,
};

/// Everything the engine knows of one speech provider. The table is written with every member named, and a
/// row that leaves one out does not compile: a new provider states its limit, its voices and its synthesis
/// instead of inheriting a silent default.
struct Provider {
    // The catalogue entry, as the front end reads it.
    std::string_view id;
    std::string_view name;
    /// "Online" (Edge), "Cloud" (a keyed service) or "Local" (a model on this computer).
    std::string_view kind;
    std::string_view description;
    std::vector<std::string_view> models;
    std::string_view voice;
    std::string_view format;
    std::string_view language;
    /// The runtime components it needs on this computer, in check order.
    std::vector<std::string_view> requirements;
    /// A keyed service's base address (`base_url`); empty for the others.
    std::string_view address;
    /// One line through the keyed service; null for the others, which the speech catalogue's own runtimes
    /// speak (the Edge client, the local models).
    Audio (*speak)(std::string_view key, const Params& p, std::string_view text);
    /// The voices it offers; `p` is its merged parameters.
    std::vector<Voice> (*voices)(std::string_view key, const Params& p);
    LineLimit (*line_limit)(const Params& p);
    VoiceRule voice_rule;
    /// Its own checks after the common ones (model names, files, steps of a value); throws SpeechRequestError.
    void (*check)(const Params& p);
};

/// Every provider, in the order the catalogue serves them.
const std::vector<Provider>& providers();
/// The row of `id`, or null for an unknown id.
const Provider* find_provider(std::string_view id) noexcept;

/// Whether `engine` is a keyed cloud service.
bool is_cloud(std::string_view engine) noexcept;
/// Whether `engine` is a provider's id.
bool is_known(std::string_view engine) noexcept;

/// Python's float() of a parameter value: numbers as they are, true 1 and false 0, text parsed. Anything
/// else fails with a SpeechRequestError naming the value.
double as_float(const nlohmann::ordered_json& value);
/// Python's int() of a parameter value: whole numbers, text holding one, other numbers cut toward zero.
int64_t as_int(const nlohmann::ordered_json& value);
/// Python's bool() of a JSON value: false for false, null, 0, "", [] and {}.
bool truthy(const nlohmann::ordered_json& value);
/// Python's str() of a parameter value: text as it is, numbers in Python's form.
std::string as_text(const nlohmann::ordered_json& value);

/// Returns when the request may go ahead; otherwise throws SpeechRequestError with the refusal sentence.
void validate(std::string_view engine, const Params& p, const std::vector<std::string>& texts,
              std::string_view key);

// ---- transport ----

/// The base address (scheme and host, no trailing "/") of a keyed cloud speech service (a provider's id),
/// or of "edge_speech" / "edge_voices". Developer builds honour KELVO_SPEECH_<ID>_URL (KELVO_EDGE_SPEECH_URL,
/// KELVO_EDGE_VOICES_URL), accepted only as https/wss, or as http/ws to 127.0.0.1 or localhost.
std::string base_url(std::string_view service);

struct HttpCall {
    std::string url;
    std::string key;
    /// The JSON body; its presence makes the request a POST.
    std::optional<nlohmann::ordered_json> body;
    /// The header that carries the key; "Authorization" sends "Bearer <key>".
    std::string header = "Authorization";
    std::vector<std::pair<std::string, std::string>> extra;
};

/// One exchange expecting audio: the reply bytes of a 2xx answer. Throws SpeechProviderError with
/// "Provider error (<status>): <detail>", "Cannot reach the provider: <reason>" or "The provider returned
/// JSON instead of audio.", and SpeechRequestError for a key that cannot travel in a header.
std::string http_audio(const HttpCall& call);
/// One exchange expecting JSON: the parsed reply of a 2xx answer; fails as `http_audio` does.
nlohmann::ordered_json http_json(const HttpCall& call);

/// Throws SpeechProviderError "MiniMax: <message>" when a MiniMax reply reports a non-zero status.
void check_minimax(const nlohmann::ordered_json& data);

// ---- synthesis ----

/// One line through a keyed cloud service: the audio bytes and their container ("mp3" or "wav").
/// SpeechRequestError "Unsupported cloud engine." for any other engine.
Audio cloud_audio(std::string_view engine, std::string_view key, const Params& p, std::string_view text);

/// The Edge offsets: rate and volume as signed percents, pitch as signed Hz ("+12%", "-2Hz").
struct EdgeProsody {
    std::string rate;
    std::string pitch;
    std::string volume;
};
EdgeProsody edge_prosody(const Params& p);

/// One line through the Edge online voices, written as MP3 to `path`.
void edge_audio(const Params& p, std::string_view text, const std::filesystem::path& path);

// ---- voice lists ----

/// The voices `engine` offers; `p` is its merged parameters (only `modelDir` is read, for kokoro).
/// SpeechRequestError for an unknown engine, and for a keyed one without a key.
std::vector<Voice> voice_list(std::string_view engine, std::string_view key, const Params& p);

/// Each run of letters with its first letter upper-cased and the rest lower-cased.
std::string title_case(std::string_view s);

}  // namespace kelvo::tts_providers
