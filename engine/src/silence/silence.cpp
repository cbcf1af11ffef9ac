#include "silence/silence.hpp"

#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

#include "log/log.hpp"
#include "silence/audio_file.hpp"
#include "text/numbers.hpp"

namespace kelvo::silence {

namespace fs = std::filesystem;

namespace {

auto logger() { return log::get("silence"); }

double r3(double x) { return text::py_round_n(x, 3); }

// A settings value as an integer: a real one is truncated toward zero.
std::int64_t whole(const Json& value) {
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number()) return static_cast<std::int64_t>(std::trunc(value.get<double>()));
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    throw std::invalid_argument("Silence settings need numbers.");
}

double real(const Json& value) {
    if (value.is_number()) return value.get<double>();
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    throw std::invalid_argument("Silence settings need numbers.");
}

bool truthy(const Json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0.0;
    if (value.is_string()) return !value.get<std::string>().empty();
    return !value.is_null() && !value.empty();
}

}  // namespace

const Json& DEFAULTS() {
    static const Json defaults{{"enabled", true}, {"threshold_db", -70.0}, {"min_silence_ms", 10}, {"keep_ms", 0}};
    return defaults;
}

Json to_json(const TrimReport& r) {
    return Json{{"trimmed", r.trimmed},
                {"before_s", r.before_s},
                {"after_s", r.after_s},
                {"removed_s", r.removed_s},
                {"reason", r.reason}};
}

Json merged(const Json& overrides) {
    Json out = DEFAULTS();
    if (!overrides.is_object()) return out;
    for (const auto& [key, value] : overrides.items()) {
        if (!value.is_null()) out[key] = value;
    }
    return out;
}

// Frame levels are compared with the threshold in decibels exactly as written (log10 of the clamped RMS), so a
// frame right at the threshold counts as quiet the same way on every machine.
std::optional<std::vector<std::uint8_t>> _keep_mask(const float* samples, std::int64_t frames, int channels, int rate,
                                                    double threshold_db, std::int64_t min_silence_ms,
                                                    std::int64_t keep_ms) {
    const auto length = std::max<std::int64_t>(1, static_cast<std::int64_t>(static_cast<double>(rate) * FRAME_MS / 1000.0));
    const std::int64_t count = frames / length;
    if (count < 1 || channels < 1) return std::nullopt;

    std::vector<std::uint8_t> quiet(static_cast<std::size_t>(count));
    bool any_quiet = false;
    const float divisor = static_cast<float>(channels);
    for (std::int64_t k = 0; k < count; ++k) {
        double sum = 0.0;
        const float* frame = samples + k * length * channels;
        for (std::int64_t j = 0; j < length; ++j) {
            double mono;
            if (channels == 1) {
                mono = frame[j];
            } else {
                float s = 0.0f;
                for (int c = 0; c < channels; ++c) s += frame[j * channels + c];
                mono = static_cast<double>(s / divisor);
            }
            sum += mono * mono;
        }
        const double rms = std::sqrt(sum / static_cast<double>(length));
        const double level = 20.0 * std::log10(std::max(rms, 1e-12));
        quiet[k] = level <= threshold_db;
        any_quiet = any_quiet || quiet[k];
    }
    if (!any_quiet) return std::nullopt;

    const auto min_run = std::max<std::int64_t>(1, static_cast<std::int64_t>(static_cast<double>(min_silence_ms) / FRAME_MS));
    const auto margin = std::max<std::int64_t>(0, static_cast<std::int64_t>(static_cast<double>(keep_ms) / FRAME_MS));
    std::vector<std::uint8_t> drop(static_cast<std::size_t>(count), 0);
    bool any_drop = false;
    for (std::int64_t s = 0; s < count;) {
        if (!quiet[s]) {
            ++s;
            continue;
        }
        std::int64_t e = s;
        while (e < count && quiet[e]) ++e;
        if (e - s >= min_run && e - margin > s + margin) {
            std::fill(drop.begin() + (s + margin), drop.begin() + (e - margin), 1);
            any_drop = true;
        }
        s = e;
    }
    if (!any_drop) return std::nullopt;

    std::vector<std::uint8_t> keep(static_cast<std::size_t>(frames), 1);
    for (std::int64_t k = 0; k < count; ++k) {
        if (drop[k]) std::fill_n(keep.begin() + k * length, length, 0);
    }
    return keep;
}

fs::path trimmed_sibling(const fs::path& path) {
    return path.parent_path() / (path.stem().string() + ".trimmed" + path.extension().string());
}

TrimReport trim_file(const fs::path& path, const Json& settings) {
    const Json s = merged(settings);
    TrimReport report;
    if (!truthy(s["enabled"])) {
        report.reason = "disabled";
        return report;
    }
    if (!AVAILABLE) {
        report.reason = "unavailable: " + std::string(UNAVAILABLE_REASON);
        return report;
    }
    const std::string name = path.filename().string();
    Audio audio;
    try {
        audio = read_audio(path);
    } catch (const std::exception& e) {
        report.reason = std::string("unreadable: ") + e.what();
        logger()->warn("Silence removal skipped for {} ({})", name, e.what());
        return report;
    }
    const std::int64_t frames = audio.frames();
    if (frames == 0 || audio.rate <= 0) {
        report.reason = "empty";
        return report;
    }
    const double rate = audio.rate;
    report.before_s = report.after_s = r3(static_cast<double>(frames) / rate);

    const auto mask = _keep_mask(audio.samples.data(), frames, audio.channels, audio.rate, real(s["threshold_db"]),
                                 whole(s["min_silence_ms"]), whole(s["keep_ms"]));
    if (!mask) {
        report.reason = "nothing to cut";
        return report;
    }
    // Kept frames move down in place: the samples are not needed afterwards.
    const std::size_t width = static_cast<std::size_t>(audio.channels);
    std::size_t kept = 0;
    for (std::int64_t i = 0; i < frames; ++i) {
        if (!(*mask)[i]) continue;
        if (kept != static_cast<std::size_t>(i))
            std::memmove(&audio.samples[kept * width], &audio.samples[i * width], width * sizeof(float));
        ++kept;
    }
    if (kept == 0) {
        report.reason = "would remove everything";
        logger()->warn("Silence removal skipped for {}: the whole file reads as silent", name);
        return report;
    }

    const fs::path temp = trimmed_sibling(path);
    try {
        write_audio(temp, audio.samples.data(), static_cast<std::int64_t>(kept), audio.channels, audio.rate,
                    audio.format);
        if (::rename(temp.c_str(), path.c_str()) != 0) throw std::system_error(errno, std::generic_category());
    } catch (const std::exception& e) {
        report.reason = std::string("write failed: ") + e.what();
        logger()->warn("Silence removal could not rewrite {} ({})", name, e.what());
        std::error_code ignored;
        fs::remove(temp, ignored);
        return report;
    }
    report.after_s = r3(static_cast<double>(kept) / rate);
    report.removed_s = r3(report.before_s - report.after_s);
    report.trimmed = true;
    return report;
}

}  // namespace kelvo::silence
