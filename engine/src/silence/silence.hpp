#pragma once
// Silence trimming of narration audio: quiet stretches of at least `min_silence_ms` lose all but `keep_ms` at
// each end, and the file is rewritten in place in its own format and subtype. The analysis works on frames of
// one millisecond (truncated to whole samples) of the channel mean. `trim_file` reports every outcome,
// failures included, instead of throwing; it blocks, so callers run it on a worker thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvo::silence {

using Json = nlohmann::ordered_json;

inline constexpr int FRAME_MS = 1;
/// libsndfile is linked into the engine, so trimming is available whenever the engine runs.
inline constexpr bool AVAILABLE = true;
inline constexpr std::string_view UNAVAILABLE_REASON = "";

/// {"enabled": true, "threshold_db": -70.0, "min_silence_ms": 10, "keep_ms": 0}
const Json& DEFAULTS();

/// What `trim_file` did. Durations in seconds, rounded to 3 decimals.
struct TrimReport {
    bool trimmed = false;
    double before_s = 0.0;
    double after_s = 0.0;
    double removed_s = 0.0;
    std::string reason;
};
Json to_json(const TrimReport& report);

/// DEFAULTS with every non-null member of `overrides` copied over (unknown members too; they do nothing).
Json merged(const Json& overrides);

/// One flag per sample frame of `samples` (interleaved, `channels` per frame), true where the frame stays;
/// empty when nothing is to be cut.
std::optional<std::vector<std::uint8_t>> _keep_mask(const float* samples, std::int64_t frames, int channels, int rate,
                                                    double threshold_db, std::int64_t min_silence_ms,
                                                    std::int64_t keep_ms);

/// Cuts the silence out of the audio file at `path` (settings over DEFAULTS; null means the defaults). The
/// remaining samples go to "<stem>.trimmed<ext>" beside it, which then replaces the file with one rename.
/// Never throws for the file's own problems; a settings value that is not a number throws.
TrimReport trim_file(const std::filesystem::path& path, const Json& settings = nullptr);

/// "<stem>.trimmed<last extension>" in the folder of `path`.
std::filesystem::path trimmed_sibling(const std::filesystem::path& path);

}  // namespace kelvo::silence
