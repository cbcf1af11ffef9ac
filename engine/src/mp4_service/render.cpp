// The MP4 renderer: one clip per narrated panel, then one join that copies the pictures and encodes the
// sound once.

#include <stdlib.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "errors/errors.hpp"
#include "models/settings_records.hpp"
#include "mp4_service/mp4_service.hpp"
#include "sys/work_folder.hpp"
#include "text/numbers.hpp"

namespace kelvo::mp4_service {

namespace fs = std::filesystem;

namespace {

// Bare names, one "file '<name>'" line each: the concat demuxer resolves them against the list's folder,
// and with "-safe 1" it refuses anything else.
void write_listing(const fs::path& listing, const std::vector<std::string>& names) {
    std::string body;
    for (const auto& name : names) body += "file '" + name + "'\n";
    std::ofstream out(listing, std::ios::binary | std::ios::trunc);
    out << body;
    out.close();
    if (!out) throw fs::filesystem_error("Could not write the clip list", listing, std::make_error_code(std::errc::io_error));
}

}  // namespace

std::vector<std::string> clip_command(const std::string& ffmpeg, const Scene& scene, const std::string& filter,
                                      std::int64_t frames, int fps, const fs::path& clip) {
    return {ffmpeg,
            "-hide_banner",
            "-loglevel",
            "error",
            "-y",
            "-i",
            scene.image,
            "-i",
            scene.audio,
            "-filter_complex_threads",
            "1",
            "-filter_complex",
            filter,
            "-map",
            "[v]",
            "-map",
            "1:a:0",
            "-frames:v",
            std::to_string(frames),
            "-t",
            fmt::format("{:.9f}", static_cast<double>(frames) / fps),
            "-af",
            "apad",
            "-c:v",
            "libx264",
            "-preset",
            "veryfast",
            "-crf",
            "18",
            "-threads",
            "2",
            "-c:a",
            "pcm_s16le",
            "-ar",
            "48000",
            "-ac",
            "2",
            clip.string()};
}

std::vector<std::string> join_command(const std::string& ffmpeg, const fs::path& listing, const fs::path& result) {
    return {ffmpeg, "-hide_banner", "-loglevel", "error", "-y",   "-f",        "concat",   "-safe",      "1", "-i",
            listing.string(), "-c:v", "copy", "-c:a", "aac", "-b:a", "192k", "-movflags", "+faststart",
            result.string()};
}

double render(const std::vector<Scene>& scenes, const fs::path& output, const models::ExportOptions& options,
              const Progress& progress) {
    const auto report = [&](int value) {
        if (progress) progress(value);
    };
    if (!check().ready) throw UserError("FFmpeg and FFprobe are required for MP4 export.");
    if (scenes.empty()) throw UserError("There are no narrated panels to export.");

    const fs::path folder = output.has_parent_path() ? output.parent_path() : fs::path(".");
    fs::create_directories(folder);
    const auto [width, height] = dimensions(options);
    const int fps = static_cast<int>(options.fps);
    const auto ffmpeg = executable("ffmpeg");
    if (!ffmpeg) throw UserError("FFmpeg and FFprobe are required for MP4 export.");

    const sys::WorkFolder work(folder, "render-", "Could not create the render folder.");
    const std::size_t count = scenes.size();
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) {
        const Scene& scene = scenes[i];
        const std::int64_t frames = clip_frames(duration(scene.audio), fps);
        const std::string filter =
            motion_filter(width, height, frames, fps, scene_move(options.motion, i), options.background);
        names.push_back(fmt::format("clip_{:05d}.mkv", i));
        run(clip_command(*ffmpeg, scene, filter, frames, fps, work.path() / names.back()));
        report(static_cast<int>(text::py_round(static_cast<double>(i + 1) / static_cast<double>(count) * 90.0)));
    }

    const fs::path listing = work.path() / "clips.txt";
    const fs::path result = work.path() / "finished.mp4";
    write_listing(listing, names);
    run(join_command(*ffmpeg, listing, result));
    const double seconds = duration(result);
    fs::rename(result, output);
    report(100);
    return seconds;
}

}  // namespace kelvo::mp4_service
