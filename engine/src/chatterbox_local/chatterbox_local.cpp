// The Chatterbox sidecar, the choices around it, and the WAV file of what it speaks.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include <sndfile.h>

#include "chatterbox_local/chatterbox_local.hpp"
#include "process/process.hpp"
#include "sys/unique_fd.hpp"
#include "text/dumps.hpp"
#include "text/text.hpp"
#include "tts_providers/tts_providers.hpp"

#ifndef KELVO_CHATTERBOX_BUILD_SCRIPT
#define KELVO_CHATTERBOX_BUILD_SCRIPT ""
#endif

namespace kelvo::chatterbox_local {

using tts_providers::truthy;

namespace {

constexpr auto STOP_WAIT = std::chrono::seconds(3);

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// A parameter, or none when absent or null.
std::optional<Json> param(const Json& p, const char* name) {
    if (!p.is_object() || !p.contains(name) || p.at(name).is_null()) return std::nullopt;
    return p.at(name);
}

std::optional<std::string> non_empty_text(const Json& p, const char* name) {
    auto v = param(p, name);
    if (!v) return std::nullopt;
    std::string s = tts_providers::as_text(*v);
    if (s.empty()) return std::nullopt;
    return s;
}

}  // namespace

std::optional<fs::path> python() {
    if (const char* chosen = std::getenv("KELVO_CHATTERBOX_PYTHON"); chosen && *chosen)
        return process::find_program(chosen);
    return process::find_program("python3");
}

bool installed(std::string_view module) {
    const auto interpreter = python();
    if (!interpreter) return false;
    process::RunOptions options;
    options.timeout = std::chrono::seconds(60);
    options.die_with_parent = true;
    try {
        const auto result = process::run(
            {interpreter->string(), "-c",
             "import importlib.util, sys; sys.exit(0 if importlib.util.find_spec(sys.argv[1]) else 1)",
             std::string(module)},
            options);
        return !result.timed_out && result.returncode == 0;
    } catch (const std::exception&) {
        return false;
    }
}

fs::path sidecar_script() {
    std::error_code ec;
    const fs::path beside = fs::read_symlink("/proc/self/exe", ec).parent_path() / "chatterbox_sidecar.py";
    if (!ec && fs::is_regular_file(beside, ec)) return beside;
#if !(defined(KELVO_PACKAGED) && KELVO_PACKAGED)
    return KELVO_CHATTERBOX_BUILD_SCRIPT;
#else
    return beside;
#endif
}

struct Sidecar::Impl {
    std::optional<process::Child> child;
    std::string pending;
};

Sidecar::Sidecar(std::vector<std::pair<std::string, std::string>> env) : impl_(std::make_unique<Impl>()) {
    const auto interpreter = python();
    if (!interpreter) throw RuntimeError("No Python runtime (python3) was found to run Chatterbox.");
    process::SpawnOptions options;
    options.env = std::move(env);
    options.stdin_pipe = true;
    options.stdout_sink = process::Sink::pipe();
    options.die_with_parent = true;
    impl_->child.emplace(process::Child::spawn({interpreter->string(), sidecar_script().string()}, options));
}

Sidecar::~Sidecar() {
    if (!impl_->child) return;
    impl_->child->close_stdin();
    if (!impl_->child->wait_for(STOP_WAIT)) {
        impl_->child->kill_group(SIGKILL);
        impl_->child->wait_for(STOP_WAIT);
    }
}

Json Sidecar::call(const Json& request) {
    const std::string line = text::dumps(request) + "\n";
    const int in = impl_->child->stdin_fd();
    for (std::string_view rest = line; !rest.empty();) {
        const ssize_t n = ::write(in, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw RuntimeError("The Chatterbox runtime stopped unexpectedly.");
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    std::string& pending = impl_->pending;
    for (;;) {
        if (auto end = pending.find('\n'); end != std::string::npos) {
            const std::string reply_line = pending.substr(0, end);
            pending.erase(0, end + 1);
            Json reply;
            try {
                reply = Json::parse(reply_line);
            } catch (const Json::exception&) {
                throw RuntimeError("The Chatterbox runtime answered something unreadable.");
            }
            if (reply.is_object() && reply.contains("error") && truthy(reply.at("error")))
                throw RuntimeError(tts_providers::as_text(reply.at("error")));
            return reply;
        }
        char buffer[4096];
        const ssize_t n = ::read(impl_->child->stdout_fd(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw RuntimeError("The Chatterbox runtime stopped unexpectedly.");
        pending.append(buffer, static_cast<std::size_t>(n));
    }
}

std::pair<std::string, std::string> detect_device_preference(Sidecar& sidecar) {
    try {
        const Json probe = sidecar.call({{"op", "probe"}});
        if (probe.contains("error") && probe.at("error").is_string())
            throw std::runtime_error(probe.at("error").get<std::string>());
        if (!probe.value("cuda", false)) return {"cpu", "No GPU detected by torch; using CPU"};
        const std::string hip = probe.value("hip", std::string());
        if (!hip.empty()) return {"cuda", "GPU detected via torch.cuda (HIP/ROCm build: " + hip + ")"};
        return {"cuda", "GPU detected via torch.cuda (CUDA build)"};
    } catch (const std::exception& e) {
        return {"cpu", std::string("PyTorch not available yet (") + e.what() +
                           "); will install and use CPU until GPU is detected"};
    }
}

ModelHandle load_model(std::shared_ptr<Sidecar> sidecar, const std::string& kind, const std::string& device_pref,
                       const LogFn& log_cb) {
    auto [device, reason] = detect_device_preference(*sidecar);
    if (device_pref == "cpu") {
        device = "cpu";
        reason = "User selected CPU";
    } else if (device_pref == "cuda" || device_pref == "amd") {
        if (device == "cuda") reason = "User selected " + upper(device_pref) + " and GPU is available";
        else reason = "User selected " + upper(device_pref) + ", but torch cannot see a GPU; using CPU";
    }
    if (log_cb) log_cb("Device: " + device + " (" + reason + ")");
    std::string module = "chatterbox.tts", cls = "ChatterboxTTS", handle_kind = "standard";
    if (kind == "turbo") module = "chatterbox.tts_turbo", cls = "ChatterboxTurboTTS", handle_kind = "turbo";
    else if (kind == "multilingual") module = "chatterbox.mtl_tts", cls = "ChatterboxMultilingualTTS", handle_kind = "multilingual";
    const Json loaded = sidecar->call({{"op", "load"}, {"module", module}, {"class", cls}, {"device", device}});
    ModelHandle handle{handle_kind, device, std::move(sidecar), 24000, {}};
    if (loaded.contains("sr") && loaded.at("sr").is_number_integer()) handle.sr = loaded.at("sr").get<int>();
    if (loaded.contains("params") && loaded.at("params").is_array())
        for (const auto& name : loaded.at("params")) handle.generate_params.push_back(name.get<std::string>());
    return handle;
}

std::string generating_line(std::string_view text) {
    std::string preview = text::cp_slice(text, 0, 80);
    for (char& c : preview)
        if (c == '\n') c = ' ';
    return "Generating: " + preview + (text::cp_len(text) > 80 ? "..." : "");
}

std::pair<std::vector<float>, int> generate_audio(const ModelHandle& handle, const std::string& text,
                                                  const std::optional<std::string>& audio_prompt_path,
                                                  double exaggeration, double cfg_pace, double temperature,
                                                  std::int64_t seed, bool remove_silence,
                                                  const std::optional<std::string>& language_id, const LogFn& log_cb) {
    if (log_cb) log_cb(generating_line(text));
    if (seed > 0) {
        try {
            handle.model->call({{"op", "seed"}, {"seed", seed}});
        } catch (...) {
        }
    }
    Json kwargs = Json::object();
    if (audio_prompt_path && !audio_prompt_path->empty()) kwargs["audio_prompt_path"] = *audio_prompt_path;
    if (handle.kind == "multilingual" && language_id && !language_id->empty()) kwargs["language_id"] = *language_id;
    auto declared = [&](std::string_view name) {
        return std::find(handle.generate_params.begin(), handle.generate_params.end(), name) != handle.generate_params.end();
    };
    if (declared("exaggeration")) kwargs["exaggeration"] = exaggeration;
    if (declared("cfg_weight")) kwargs["cfg_weight"] = cfg_pace;
    if (declared("temperature")) kwargs["temperature"] = temperature;

    // The samples come back through a private file: a line of JSON is no place for minutes of audio.
    std::string name = (fs::temp_directory_path() / "kelvo-chatterbox-XXXXXX.f32").string();
    sys::UniqueFd fd(::mkstemps(name.data(), 4));
    if (fd.get() < 0) throw std::system_error(errno, std::generic_category(), "Cannot create a temporary file");
    struct Remove {
        std::string path;
        ~Remove() { ::unlink(path.c_str()); }
    } remove{name};
    handle.model->call({{"op", "generate"}, {"text", text}, {"kwargs", kwargs}, {"output", name}});
    std::ifstream in(name, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<float> wav(bytes.size() / sizeof(float));
    std::memcpy(wav.data(), bytes.data(), wav.size() * sizeof(float));
    if (remove_silence) {
        try {
            wav = _trim_silence_vendal(wav, handle.sr);
        } catch (const std::exception& e) {
            if (log_cb) log_cb(std::string("Remove silence failed (ignored): ") + e.what());
        }
    }
    return {std::move(wav), handle.sr};
}

std::vector<float> _trim_silence_vendal(const std::vector<float>& wav, int sr, double threshold_db, int pad_ms) {
    constexpr std::size_t FRAME = 1024, HOP = 256;
    const std::size_t n = wav.size();
    if (n == 0 || sr <= 0 || n < FRAME) return wav;
    const std::size_t frames = (n - FRAME) / HOP + 1;
    std::optional<std::size_t> first, last;
    for (std::size_t i = 0; i < frames; ++i) {
        double sum = 0;
        for (std::size_t k = 0; k < FRAME; ++k) {
            const double s = wav[i * HOP + k];
            sum += s * s;
        }
        const double rms = std::sqrt(sum / FRAME + 1e-12);
        const double level = 20.0 * std::log10(rms + 1e-12);
        if (level > threshold_db) {
            if (!first) first = i;
            last = i;
        }
    }
    if (!first) return wav;
    const auto margin = static_cast<std::int64_t>(static_cast<double>(pad_ms) / 1000.0 * sr);
    const std::int64_t start = std::max<std::int64_t>(0, static_cast<std::int64_t>(*first * HOP) - margin);
    const std::int64_t end = std::min<std::int64_t>(static_cast<std::int64_t>(n),
                                                    static_cast<std::int64_t>(*last * HOP + FRAME) + margin);
    return {wav.begin() + start, wav.begin() + end};
}

void save_wav(const std::vector<float>& wav, int sr, const fs::path& out_path) {
    SF_INFO info{};
    info.samplerate = sr;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(out_path.c_str(), SFM_WRITE, &info);
    if (!file) throw RuntimeError(std::string("Error opening '") + out_path.string() + "': " + sf_strerror(nullptr));
    const sf_count_t written = sf_write_float(file, wav.data(), static_cast<sf_count_t>(wav.size()));
    const int closed = sf_close(file);
    if (written != static_cast<sf_count_t>(wav.size()) || closed != 0)
        throw RuntimeError("The audio could not be written to " + out_path.string() + ".");
}

void LocalModels::load(std::string_view engine, const Json& p) {
    Json sig = Json::array({engine, param(p, "model").value_or(nullptr), param(p, "device").value_or(nullptr),
                            param(p, "modelDir").value_or(nullptr), param(p, "language").value_or(nullptr),
                            param(p, "offline").value_or(false)});
    if (signature_ && model_ && *signature_ == sig) return;
    // The old model goes before anything else: two never share the memory.
    model_.reset();
    signature_.reset();
    const bool offline = truthy(param(p, "offline").value_or(false));
    // The offline switches are the sidecar's own environment from its start; the engine's never changes.
    auto sidecar = std::make_shared<Sidecar>(std::vector<std::pair<std::string, std::string>>{
        {"HF_HUB_OFFLINE", offline ? "1" : "0"}, {"TRANSFORMERS_OFFLINE", offline ? "1" : "0"}});
    const auto wanted = param(p, "device");
    const std::string wanted_text = wanted ? tts_providers::as_text(*wanted) : std::string();
    const bool gpu = detect_device_preference(*sidecar).first == "cuda";
    device_ = (wanted_text != "cpu" && gpu) ? "cuda" : "cpu";
    if (wanted_text == "cuda" && device_ != "cuda")
        throw tts_providers::SpeechProviderError(
            "Chatterbox cannot see a CUDA GPU. Select CPU as its device, or install a PyTorch build that supports "
            "your GPU.");
    if (log_) log_("Loading " + std::string(engine) + " on " + upper(device_) + "\u2026");
    const auto kind = param(p, "model");
    model_ = load_model(std::move(sidecar), kind ? tts_providers::as_text(*kind) : std::string("turbo"), device_, log_);
    signature_ = std::move(sig);
}

void LocalModels::generate(std::string_view engine, const Json& p, const std::string& text, const fs::path& path) {
    load(engine, p);
    const double exaggeration = tts_providers::as_float(param(p, "exaggeration").value_or(0.5));
    const double cfg = tts_providers::as_float(param(p, "cfg").value_or(0.5));
    const double temperature = tts_providers::as_float(param(p, "temperature").value_or(0.8));
    const std::int64_t seed = tts_providers::as_int(param(p, "seed").value_or(0));
    auto [wav, sr] = generate_audio(*model_, text, non_empty_text(p, "reference"), exaggeration, cfg, temperature,
                                    seed, false, non_empty_text(p, "language"), log_);
    save_wav(wav, sr, path);
}

}  // namespace kelvo::chatterbox_local
