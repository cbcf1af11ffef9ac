#pragma once
// Voice-over jobs: every narration line of a chapter spoken, trimmed of silence, measured and recorded on its
// segment, one line after another on the speech pool; and a whole project voiced chapter by chapter. The jobs
// own the chapter's status, progress and error, the project's production fields, and the audio fields of the
// lines they voice; each write is one store operation that touches only those, so edits made meanwhile
// survive. Every job ends with a final state, whatever fails.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "models/settings_records.hpp"
#include "mp4_service/mp4_service.hpp"
#include "silence/silence.hpp"

namespace kelvo::store {
class Store;
}

namespace kelvo::voice_over {

using Json = nlohmann::ordered_json;

/// The blocking work of one line, run on the speech pool. Tests and benchmarks replace members.
struct Workers {
    /// Speaks `text` into `out` (or beside it) and returns the file written.
    std::function<std::string(const std::string& engine, const std::string& text, const std::filesystem::path& out,
                              const std::string& key, const Json& params)>
        synthesize;
    std::function<silence::TrimReport(const std::filesystem::path& path, const Json& settings)> trim;
    /// Length in seconds, 0.0 when it cannot be measured.
    std::function<double(const std::filesystem::path& path)> probe;
};

/// The engine's own workers: the synthesis dispatch, the silence trimmer and the duration probe, with the
/// ffmpeg and ffprobe `tools` find.
Workers engine_workers(const mp4_service::Tools& tools = {});

/// What the jobs work with. Lives as long as the application; used on the loop only.
struct Context {
    store::Store& store;
    std::filesystem::path storage_dir;
    Workers workers;
};

/// Tested before each line; true stops the job there.
using Stop = std::function<bool()>;

/// Voices chapter `cid` of project `pid`, which the caller has marked "voicing". `settings` empty reads the
/// current ones. True when the chapter ended "voiced"; false when it failed (the chapter holds "error" and
/// "Voice generation failed: <reason>"); empty when it had no line to voice or `stop` said so. Never throws.
boost::asio::awaitable<std::optional<bool>> run_voice(Context& ctx, std::string pid, std::string cid,
                                                      bool only_missing = true,
                                                      std::optional<models::Settings> settings = std::nullopt,
                                                      Stop stop = {});

/// Voices the chapters `chapter_ids` in that order with `settings`, keeping the project's production status
/// and progress; the first chapter that does not end "voiced" ends the run with "error". Never throws.
boost::asio::awaitable<void> run_project_voice(Context& ctx, std::string pid, std::vector<std::string> chapter_ids,
                                               bool only_missing, models::Settings settings);

/// int(done / total × 100) in that order of operations.
int line_progress(std::int64_t done, std::int64_t total);
/// round((done) / total × 100), halves to even.
int chapter_progress(std::int64_t done, std::int64_t total);

}  // namespace kelvo::voice_over
