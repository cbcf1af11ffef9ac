#pragma once
// The engine's one way into speech: the catalogue of the nine engines and their default parameters, the
// readiness of an engine, its voices, and the synthesis of one line into the container the caller asked
// for. Everything but the catalogue blocks its thread (network, ffmpeg, local runtimes): callers run it on
// the speech pool (`pool()`), never on the event loop.

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mp4_service/mp4_service.hpp"
#include "tts_providers/tts_providers.hpp"

namespace boost::asio {
class thread_pool;
}

namespace kelvo::tts_studio {

using tts_providers::Params;
using tts_providers::SpeechProviderError;
using tts_providers::SpeechRequestError;
using tts_providers::Voice;

/// A catalogue entry: the provider's row, of which the catalogue shows the first members.
using EngineInfo = tts_providers::Provider;

/// The nine engines in the order they are served.
const std::vector<EngineInfo>& ENGINES();
/// The 22 default speech parameters, in their order.
const nlohmann::ordered_json& DEFAULT_PARAMS();
bool is_engine(std::string_view engine) noexcept;

/// The runtime components an engine needs on this machine, in check order (none for most engines).
std::vector<std::string_view> local_requirements(std::string_view engine);

/// {"engines": [...], "defaults": {...}} with the catalogue's JSON field names.
nlohmann::ordered_json catalog();
nlohmann::ordered_json to_json(const EngineInfo& entry);

/// The entry of `engine`; SpeechRequestError "Unknown engine '<engine>'" for anything else.
const EngineInfo& engine_info(std::string_view engine);

/// The defaults, then the entry's model, voice, format and language, then every non-null user value.
Params merged_params(std::string_view engine, const Params& params = Params::object());

/// What the local runtimes provide: the engine's own are the Kokoro set-up and worker (kokoro_setup) and the
/// Chatterbox sidecar (chatterbox_local); tests give their own (every member set) to the calls below.
struct LocalRuntime {
    std::function<nlohmann::ordered_json()> kokoro_status;
    std::function<std::vector<Voice>()> kokoro_voices;
    std::function<void(const std::string& text, const std::filesystem::path& output, const Params& params)>
        kokoro_synthesize;
    /// Whether a local-model component ("torch", "chatterbox") is installed.
    std::function<bool(std::string_view)> component_installed;
    /// Speaks `text` with a local model into the WAV file `output`.
    std::function<void(std::string_view engine, const Params& params, const std::string& text,
                       const std::filesystem::path& output, const std::function<void(const std::string&)>& log)>
        generate;
};
/// The engine's own local runtimes.
const LocalRuntime& engine_runtime();

/// Whether the component `module` can be located.
bool _installed(std::string_view module, const LocalRuntime& local = engine_runtime());

/// The readiness record of `engine` (for kokoro: the Kokoro set-up status).
nlohmann::ordered_json check_engine(std::string_view engine, const LocalRuntime& local = engine_runtime());

std::vector<Voice> list_voices(std::string_view engine, std::string_view key = {},
                               const Params& params = Params::object(), const LocalRuntime& local = engine_runtime());

/// Speaks `text` with `engine` and returns the file holding it: `out_path` after a conversion (or when
/// none was needed), else the file the engine wrote beside it. The conversion uses the ffmpeg `tools` find.
std::string synthesize(std::string_view engine, std::string_view text, const std::filesystem::path& out_path,
                       std::string_view key = {}, const Params& params = Params::object(),
                       const std::function<void(const std::string&)>& log = {},
                       const LocalRuntime& local = engine_runtime(), const mp4_service::Tools& tools = {});

/// `written` converted to the container `wanted` names, when the suffixes differ and the ffmpeg `tools` find
/// can; returns the path that holds the audio afterwards.
std::string _match_container(const std::filesystem::path& written, const std::filesystem::path& wanted,
                             std::optional<std::chrono::milliseconds> deadline = std::nullopt,
                             const mp4_service::Tools& tools = {});

/// The longest a conversion of `written` may take: scaled with its size, so a hung ffmpeg never hangs a
/// voice-over.
std::chrono::milliseconds conversion_deadline(const std::filesystem::path& written);

/// The pool speech work runs on, apart from the I/O pool, so lines waiting on a local engine never hold it.
boost::asio::thread_pool& pool();

}  // namespace kelvo::tts_studio
