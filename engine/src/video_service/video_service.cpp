#include "video_service/video_service.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "errors/errors.hpp"
#include "imaging/codec.hpp"
#include "log/log.hpp"
#include "mp4_service/mp4_service.hpp"
#include "process/process.hpp"
#include "sys/files.hpp"
#include "text/text.hpp"

namespace kelvo::video_service {

namespace fs = std::filesystem;

namespace {

auto logger() { return log::get("video_service"); }

// ffmpeg for clips and joins comes from PATH's absolute entries alone, never from the tool folder.
std::string ffmpeg_on_path() {
    if (auto found = process::find_program("ffmpeg")) return found->string();
    throw process::SpawnError(std::make_error_code(std::errc::no_such_file_or_directory),
                              "FFmpeg was not found on the program search path. Install FFmpeg, then try again.");
}

std::string tail(const std::string& text) { return text::cp_slice(text, -1500); }

process::RunResult run(const std::vector<std::string>& argv) { return process::run(argv, {.die_with_parent = true}); }

}  // namespace

double probe_duration(const fs::path& path, const mp4_service::Tools& tools) {
    std::optional<std::string> ffprobe = mp4_service::executable("ffprobe", tools);
    if (!ffprobe) {
        if (auto found = process::find_program("ffprobe")) ffprobe = found->string();
    }
    if (!ffprobe) return 0.0;
    process::RunResult result;
    try {
        result = run({*ffprobe, "-v", "error", "-show_entries", "format=duration", "-of",
                               "default=noprint_wrappers=1:nokey=1", path.string()});
    } catch (const process::SpawnError&) {
        return 0.0;
    }
    const std::string printed(text::strip(result.out));
    if (printed.empty()) return 0.0;
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(printed.c_str(), &end);
    // Non-finite lengths would poison the stored document, which refuses NaN and infinities.
    if (end != printed.c_str() + printed.size() || !std::isfinite(value)) return 0.0;
    return value;
}

std::string clip_filter() {
    const std::string w = std::to_string(W), h = std::to_string(H);
    return "[0:v]scale=" + w + ":" + h + ":force_original_aspect_ratio=increase,crop=" + w + ":" + h +
           ",boxblur=24:4,eq=brightness=-0.18[bg];[0:v]scale=" + w + ":" + h +
           ":force_original_aspect_ratio=decrease[fg];[bg][fg]overlay=(W-w)/2:(H-h)/2,format=yuv420p[v]";
}

std::vector<std::string> clip_command(const std::string& ffmpeg, const std::string& image, const std::string& audio,
                                      const std::string& out) {
    // "-shortest" alone lets the looped picture run almost a second past the audio; the muxer flag and a
    // wide interleave window end the clip with its audio.
    return {ffmpeg,      "-y",       "-loop",     "1",           "-i",   image,    "-i",      audio,
            "-filter_complex", clip_filter(), "-map", "[v]",      "-map", "1:a",    "-c:v",    "libx264",
            "-preset",   "veryfast", "-tune",     "stillimage",  "-r",   "30",     "-c:a",    "aac",
            "-b:a",      "192k",     "-ar",       "44100",       "-pix_fmt", "yuv420p", "-shortest",
            "-fflags",   "+shortest", "-max_interleave_delta", "100M", out};
}

// A file that is there but holds no picture would keep ffmpeg's looping picture input running for ever;
// a missing one fails inside ffmpeg at once.
static bool usable_picture(const std::string& path) {
    try {
        imaging::pixel_size(sys::read_regular_file(path, imaging::kMaxPictureBytes));
        return true;
    } catch (const sys::ReadError& e) {
        return e.reason() == sys::ReadError::Reason::missing;
    } catch (const std::exception&) {
        return false;
    }
}

void render_clip(const std::string& image_path, const std::string& audio_path, const std::string& out_path) {
    const std::string ffmpeg = ffmpeg_on_path();
    if (!usable_picture(image_path)) {
        logger()->error("render_clip failed: {} is not a picture", image_path);
        throw UserError("ffmpeg clip render failed for " + image_path);
    }
    const auto result = run(clip_command(ffmpeg, image_path, audio_path, out_path));
    if (result.returncode == 0) return;
    logger()->error("render_clip failed: {}", tail(result.err));
    throw UserError("ffmpeg clip render failed for " + image_path);
}

std::string concat_list(const std::vector<std::string>& clips) {
    std::string list;
    for (const auto& clip : clips) {
        if (clip.find_first_of("\r\n") != std::string::npos)
            throw UserError("The clip path " + text::cp_slice(clip, 0, 200) +
                            " holds a line break, which ffmpeg's clip list cannot carry.");
        list += "file '";
        for (char c : clip) {
            if (c == '\'') list += "'\\''";
            else list += c;
        }
        list += "'\n";
    }
    return list;
}

void concat_clips(const std::vector<std::string>& clip_paths, const std::string& out_path, const std::string& work_dir) {
    const fs::path listing = fs::path(work_dir) / "concat.txt";
    const std::string content = concat_list(clip_paths);
    {
        std::ofstream out(listing, std::ios::binary | std::ios::trunc);
        out << content;
        out.close();
        if (!out) throw fs::filesystem_error("cannot write the clip list", listing, std::make_error_code(std::errc::io_error));
    }
    const std::string ffmpeg = ffmpeg_on_path();
    const std::string list = listing.string();
    if (run({ffmpeg, "-y", "-f", "concat", "-safe", "0", "-i", list, "-c", "copy", out_path}).returncode == 0)
        return;
    const auto again = run({ffmpeg, "-y", "-f", "concat", "-safe", "0", "-i", list, "-c:v", "libx264",
                                     "-preset", "veryfast", "-c:a", "aac", "-pix_fmt", "yuv420p", out_path});
    if (again.returncode == 0) return;
    logger()->error("concat failed: {}", tail(again.err));
    throw UserError("ffmpeg concat failed");
}

}  // namespace kelvo::video_service
