// Readiness, voices and synthesis of every engine, and the conversion into the container the caller wants.

#include <fstream>
#include <optional>
#include <system_error>

#include <boost/asio/thread_pool.hpp>

#include "chatterbox_local/chatterbox_local.hpp"
#include "kokoro_setup/kokoro_setup.hpp"
#include "mp4_service/mp4_service.hpp"
#include "process/process.hpp"
#include "text/text.hpp"
#include "tts_providers/params.hpp"
#include "tts_studio/tts_studio.hpp"
#include "voice_decode/voice_decode.hpp"

namespace kelvo::tts_studio {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

LocalRuntime own_runtime() {
    LocalRuntime r;
    r.kokoro_status = [] { return kokoro_setup::status(); };
    r.kokoro_voices = [] {
        std::vector<Voice> voices;
        for (auto& v : kokoro_setup::voices()) voices.push_back(Voice{v.id, v.name, ""});
        return voices;
    };
    r.kokoro_synthesize = [](const std::string& text, const fs::path& output, const Params& params) {
        kokoro_setup::synthesize(text, output, params);
    };
    r.component_installed = [](std::string_view module) { return chatterbox_local::installed(module); };
    r.generate = [](std::string_view engine, const Params& p, const std::string& text, const fs::path& output,
                    const std::function<void(const std::string&)>& log) {
        // One instance for the life of the engine; the dispatch's lock keeps its calls apart.
        static auto* models = new chatterbox_local::LocalModels({});
        models->set_log(log);
        models->generate(engine, p, text, output);
    };
    return r;
}

// One local generation at a time across the engine: the model is loaded once and is not re-entrant.
std::mutex local_models_mutex;

std::string install_hint(const EngineInfo& entry, const std::vector<std::string>& missing) {
    std::string names;
    for (const auto& m : missing) names += (names.empty() ? "" : " ") + m;
    if (entry.id == "chatterbox") {
        return "Install the " + std::string(entry.name) +
               " packages into the Python runtime that runs the local models: pip install " + names +
               "  (the right torch build depends on your GPU).";
    }
    return "pip install " + names;
}

fs::path with_suffix(const fs::path& wanted, std::string_view suffix) {
    fs::path out = wanted;
    out.replace_extension(suffix);
    return out;
}

}  // namespace

const LocalRuntime& engine_runtime() {
    static const LocalRuntime runtime = own_runtime();
    return runtime;
}

bool _installed(std::string_view module, const LocalRuntime& local) {
    // libsndfile is linked into the engine and the Edge client is built in.
    if (module == "soundfile" || module == "edge_tts") return true;
    if (module.empty()) return false;
    try {
        return local.component_installed(module);
    } catch (...) {
        return false;
    }
}

json check_engine(std::string_view engine, const LocalRuntime& local) {
    if (engine == "kokoro") return local.kokoro_status();
    const EngineInfo& entry = engine_info(engine);
    json packages = json::object();
    std::vector<std::string> missing;
    for (std::string_view component : local_requirements(engine)) {
        const bool found = _installed(component, local);
        packages[std::string(component)] = found;
        if (!found) missing.emplace_back(component);
    }
    const auto ffmpeg = process::find_program("ffmpeg");
    return {{"engine", engine},
            {"kind", entry.kind},
            {"ready", missing.empty()},
            {"packages", std::move(packages)},
            {"missing", missing},
            {"hint", missing.empty() ? std::string() : install_hint(entry, missing)},
            {"ffmpeg", ffmpeg ? ffmpeg->string() : std::string()}};
}

std::vector<Voice> list_voices(std::string_view engine, std::string_view key, const Params& params,
                               const LocalRuntime& local) {
    const Params merged = merged_params(engine, params);
    std::vector<Voice> voices;
    if (engine == "kokoro" && local.kokoro_status().value("ready", false)) {
        voices = local.kokoro_voices();
    } else {
        voices = tts_providers::voice_list(engine, key, merged);
    }
    for (Voice& v : voices) {
        if (v.name.empty()) v.name = v.id;
    }
    return voices;
}

std::string synthesize(std::string_view engine, std::string_view text, const fs::path& out_path, std::string_view key,
                       const Params& params, const std::function<void(const std::string&)>& log,
                       const LocalRuntime& local, const mp4_service::Tools& tools) {
    if (!is_engine(engine)) throw SpeechRequestError("Unknown engine '" + std::string(engine) + "'");
    const std::string line(text::strip(text));
    if (line.empty()) throw SpeechRequestError("Nothing to speak.");
    const Params p = merged_params(engine, params);
    const std::function<void(const std::string&)> say = log ? log : [](const std::string&) {};
    tts_providers::validate(engine, p, {line}, key);
    if (out_path.has_parent_path()) fs::create_directories(out_path.parent_path());

    fs::path written;
    if (tts_providers::is_cloud(engine)) {
        auto [audio, format] = tts_providers::cloud_audio(engine, key, p, line);
        if (audio.empty()) throw SpeechProviderError(std::string(engine) + " returned no audio.");
        written = with_suffix(out_path, "." + format);
        std::ofstream out(written, std::ios::binary | std::ios::trunc);
        out.write(audio.data(), static_cast<std::streamsize>(audio.size()));
        out.close();
        if (!out) throw SpeechProviderError("The audio could not be written to " + written.string() + ".");
    } else if (engine == "edge") {
        written = with_suffix(out_path, ".mp3");
        tts_providers::edge_audio(p, line, written);
    } else if (engine == "kokoro") {
        if (!local.kokoro_status().value("ready", false))
            throw SpeechRequestError("Click Set up Kokoro in Settings before generating voice.");
        written = with_suffix(out_path, ".wav");
        local.kokoro_synthesize(line, written, p);
    } else {
        const json ready = check_engine(engine, local);
        if (!ready.value("ready", false)) {
            std::string hint = ready.value("hint", std::string());
            throw SpeechProviderError(hint.empty() ? std::string(engine) + " is not installed." : hint);
        }
        written = with_suffix(out_path, ".wav");
        // The model reads only a recording checked and decoded as every library voice is, in a copy of its own:
        // the file the setting names could be anything, of any length.
        Params heard = p;
        std::optional<voice_decode::DecodedCopy> reference;
        if (const std::string named = tts_providers::text_or(p, "reference"); !named.empty()) {
            try {
                reference.emplace(voice_decode::decode_file(named, tools));
            } catch (const voice_decode::RecordingRefused& e) {
                throw SpeechRequestError("The reference audio can't be used. " + std::string(e.what()));
            }
            heard["reference"] = reference->wav().string();
        }
        std::lock_guard lock(local_models_mutex);
        local.generate(engine, heard, line, written, say);
    }
    return _match_container(written, out_path, std::nullopt, tools);
}

std::chrono::milliseconds conversion_deadline(const fs::path& written) {
    std::error_code ec;
    const auto size = fs::file_size(written, ec);
    // Uncompressed 8 kHz mono is 16 KB a second of audio; no container here is smaller per second, and
    // ffmpeg converts many times faster than real time. A minute on top covers a slow start.
    const auto seconds_of_audio = ec ? 0 : size / 16000;
    return std::chrono::seconds(60 + seconds_of_audio);
}

std::string _match_container(const fs::path& written, const fs::path& wanted,
                             std::optional<std::chrono::milliseconds> deadline, const mp4_service::Tools& tools) {
    if (text::lower(written.extension().string()) == text::lower(wanted.extension().string())) return written.string();
    const auto ffmpeg = mp4_service::executable("ffmpeg", tools);
    if (!ffmpeg) return written.string();
    process::RunOptions options;
    options.timeout = deadline ? *deadline : conversion_deadline(written);
    options.die_with_parent = true;
    process::RunResult result;
    try {
        result = process::run({*ffmpeg, "-y", "-i", written.string(), wanted.string()}, options);
    } catch (const process::SpawnError&) {
        return written.string();
    }
    std::error_code ec;
    if (result.timed_out || result.returncode != 0 || !fs::exists(wanted, ec)) {
        // A half-written file under the wanted name would pass for the audio.
        if (result.timed_out || result.returncode != 0) fs::remove(wanted, ec);
        return written.string();
    }
    fs::remove(written, ec);
    return wanted.string();
}

boost::asio::thread_pool& pool() {
    static boost::asio::thread_pool speech(4);
    return speech;
}

}  // namespace kelvo::tts_studio
