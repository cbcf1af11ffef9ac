#pragma once
// The Chatterbox voice. Its model packages (torch, chatterbox) are Python-only, so the model runs in a small
// sidecar script beside the engine, started with python3 (or KELVO_CHATTERBOX_PYTHON) and spoken to in JSON
// lines; every choice (device, model class, arguments, reloads, the WAV file) is made here. All calls block.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors/errors.hpp"

namespace kelvo::chatterbox_local {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using LogFn = std::function<void(const std::string&)>;

/// A failure of the model runtime, with its own message (the package's lookup or load error included).
class RuntimeError : public UserError {
public:
    using UserError::UserError;
};

/// The interpreter that runs the model: KELVO_CHATTERBOX_PYTHON when set, else python3 on the search path.
std::optional<fs::path> python();
/// Whether `module` can be imported by that interpreter.
bool installed(std::string_view module);
/// The sidecar script: beside the engine program, else the build's copy in a developer build.
fs::path sidecar_script();

/// One running sidecar. Ending it releases whatever model it held.
class Sidecar {
public:
    /// Starts the script with `env` added to its environment (the offline switches).
    explicit Sidecar(std::vector<std::pair<std::string, std::string>> env = {});
    ~Sidecar();
    Sidecar(const Sidecar&) = delete;
    Sidecar& operator=(const Sidecar&) = delete;
    /// Sends one request and returns its reply; a reply with "error" throws RuntimeError with it.
    Json call(const Json& request);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

struct ModelHandle {
    std::string kind;    ///< "turbo", "multilingual" or "standard"
    std::string device;  ///< "cuda" or "cpu"
    std::shared_ptr<Sidecar> model;
    int sr = 24000;
    std::vector<std::string> generate_params;
};

/// ("cuda" or "cpu", the reason), from what torch in `sidecar` reports.
std::pair<std::string, std::string> detect_device_preference(Sidecar& sidecar);
ModelHandle load_model(std::shared_ptr<Sidecar> sidecar, const std::string& kind, const std::string& device_pref,
                       const LogFn& log_cb = {});
/// The first 80 characters of `text`, line feeds as spaces, "..." when cut.
std::string generating_line(std::string_view text);
/// The samples and `handle.sr`.
std::pair<std::vector<float>, int> generate_audio(const ModelHandle& handle, const std::string& text,
                                                  const std::optional<std::string>& audio_prompt_path,
                                                  double exaggeration, double cfg_pace, double temperature,
                                                  std::int64_t seed, bool remove_silence,
                                                  const std::optional<std::string>& language_id,
                                                  const LogFn& log_cb = {});
/// `wav` without its leading and trailing silence (frames of 1024, hop 256, margin `pad_ms`).
std::vector<float> _trim_silence_vendal(const std::vector<float>& wav, int sr, double threshold_db = -45.0,
                                        int pad_ms = 30);
/// A mono 16-bit PCM WAV file.
void save_wav(const std::vector<float>& wav, int sr, const fs::path& out_path);

/// Keeps at most one model loaded, reloading only when the model settings change.
class LocalModels {
public:
    explicit LocalModels(LogFn log) : log_(std::move(log)) {}
    void load(std::string_view engine, const Json& p);
    void generate(std::string_view engine, const Json& p, const std::string& text, const fs::path& path);
    void set_log(LogFn log) { log_ = std::move(log); }
    const std::optional<Json>& signature() const { return signature_; }
    const std::string& device() const { return device_; }

private:
    LogFn log_;
    std::optional<Json> signature_;
    std::optional<ModelHandle> model_;
    std::string device_ = "cpu";
};

}  // namespace kelvo::chatterbox_local
