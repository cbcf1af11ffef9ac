#pragma once
// Still-image clips for the chapter render, and the audio duration probe the voice-over and the render use.
// Each function blocks until its tool ends (no time limit), keeps no state and may run on any thread;
// callers on the event loop use a worker pool.

#include <filesystem>
#include <string>
#include <vector>

#include "mp4_service/mp4_service.hpp"

namespace kelvo::video_service {

inline constexpr int W = 1920;
inline constexpr int H = 1080;

/// The duration of the media file at `path` in seconds, as ffprobe prints it (not rounded; zero and negative
/// values come back as they are), by the ffprobe `tools` find, else the one on PATH. 0.0 when ffprobe is
/// missing or cannot start, or prints no finite number.
double probe_duration(const std::filesystem::path& path, const mp4_service::Tools& tools = {});

/// The filter graph of a clip: the picture centred over a blurred, darkened copy of itself filling W × H.
std::string clip_filter();

/// The ffmpeg arguments (program first) of one clip: `image` looped for as long as `audio` plays, H.264
/// yuv420p at 30 fps and AAC 192 kbit/s 44100 Hz, ending with the audio.
std::vector<std::string> clip_command(const std::string& ffmpeg, const std::string& image, const std::string& audio,
                                      const std::string& out);

/// Renders one clip into `out`. Throws UserError "ffmpeg clip render failed for <image>" (logging the end of
/// ffmpeg's error output) when ffmpeg fails, and process::SpawnError when "ffmpeg" is not on PATH.
void render_clip(const std::string& image_path, const std::string& audio_path, const std::string& out_path);

/// The concat list naming `clips` in order, each path quoted for ffmpeg. Throws UserError for a path with a
/// line break, which the list cannot carry.
std::string concat_list(const std::vector<std::string>& clips);

/// Joins `clips` into `out_path` through the list file "concat.txt" in `work_dir`: by stream copy, else once
/// more re-encoding. Throws UserError "ffmpeg concat failed" when both fail, and what `render_clip` throws
/// for a missing ffmpeg.
void concat_clips(const std::vector<std::string>& clip_paths, const std::string& out_path, const std::string& work_dir);

}  // namespace kelvo::video_service
