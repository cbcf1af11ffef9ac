#pragma once
// The speech providers: the engine groups, the check every speech request passes, the one HTTP exchange
// with the keyed cloud speech services, the cloud and Edge adapters that turn a line into audio, and the
// voice list of every engine. Everything here blocks its thread; callers run it on a worker, never on the
// event loop. No error text, log line or address ever holds an API key.

#include <array>
#include <filesystem>
#include <map>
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

inline constexpr std::array<std::string_view, 6> CLOUD = {"openai", "elevenlabs", "google", "minimax", "fish",
                                                         "wellsaid"};
inline constexpr std::array<std::string_view, 2> LOCAL = {"chatterbox", "kokoro"};
/// Every known engine id: LOCAL, CLOUD and edge.
inline constexpr std::array<std::string_view, 9> ENGINES = {"chatterbox", "kokoro",   "openai", "elevenlabs", "google",
                                                          "minimax",    "fish",     "wellsaid", "edge"};

bool is_cloud(std::string_view engine) noexcept;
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

/// The base address (scheme and host, no trailing "/") of a keyed cloud speech service (an id of CLOUD),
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
std::pair<std::string, std::string> cloud_audio(std::string_view engine, std::string_view key, const Params& p,
                                                std::string_view text);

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

struct Voice {
    std::string id;
    std::string name;
    std::string language;
};

inline constexpr std::array<std::string_view, 13> OPENAI_VOICES = {
    "alloy", "ash", "ballad", "coral", "echo", "fable", "nova", "onyx", "sage", "shimmer", "verse", "marin", "cedar"};
inline constexpr std::array<std::string_view, 20> KOKORO_VOICES = {
    "af_heart", "af_alloy", "af_aoede", "af_bella", "af_jessica", "af_kore", "af_nicole", "af_nova", "af_river",
    "af_sarah", "af_sky",   "am_adam",  "am_echo",  "am_eric",    "am_fenrir", "am_liam", "am_michael", "am_onyx",
    "am_puck",  "am_santa"};

/// The voices `engine` offers; `p` is its merged parameters (only `modelDir` is read, for kokoro).
std::vector<Voice> voice_list(std::string_view engine, std::string_view key, const Params& p);

/// Each run of letters with its first letter upper-cased and the rest lower-cased.
std::string title_case(std::string_view s);

}  // namespace kelvo::tts_providers
