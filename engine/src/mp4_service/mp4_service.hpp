#pragma once
// The MP4 export's media side: finding ffmpeg and ffprobe, running them, measuring media, the export's frame
// size and camera filter, and the renderer that turns narrated panels into one MP4. Nothing here keeps
// state or touches the project store; every function may run on any thread, and the ones that run a tool
// block their thread until it ends (callers on the event loop use a worker pool).

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvo::models {
struct ExportOptions;
}

namespace kelvo::mp4_service {

/// Where the tools are looked for before PATH. Hosts that keep their tools elsewhere, and tests, give their
/// own folder; the default (an empty folder) is the engine's own: the folder "ffmpeg" beside the running
/// program.
struct Tools {
    std::filesystem::path folder;
};

/// The absolute path of the tool `name` ("ffmpeg" or "ffprobe"): the executable regular file of that name
/// in the tools' folder, else the first one in an absolute PATH entry; nothing when neither has one. Looked
/// up again on every call, so a tool installed while the engine runs is found at once. Never fails.
std::optional<std::string> executable(std::string_view name, const Tools& tools = {});

/// Whether both tools are present; `missing` names the absent ones, "ffmpeg" before "ffprobe".
struct Readiness {
    bool ready = false;
    std::vector<std::string> missing;
};
Readiness check(const Tools& tools = {});

/// Runs `args` (the program's absolute path first, then one entry per argument; no shell) with standard
/// input on /dev/null until it ends, with no time limit; the child dies with the engine. Returns standard
/// output, decoded as UTF-8 (invalid bytes become U+FFFD) with every CR or CRLF read as LF. A non-zero
/// exit throws UserError "FFmpeg could not finish the video: " followed by the last 1600 code points of
/// standard error, decoded the same way; a program that cannot start throws process::SpawnError. A tool
/// whose error output says the disk or the user's quota is full throws DiskFullError, whatever its exit
/// status (ffmpeg can exit 0 after its trailer could not be written).
/// With `stop_fd` (a descriptor another thread makes readable to stop the work), the tool's process group
/// is killed as soon as that happens and `run` throws Stopped.
std::string run(const std::vector<std::string>& args, int stop_fd = -1);

/// A tool run ended early because its caller stopped it; never a failure of the tool itself.
struct Stopped : std::exception {
    const char* what() const noexcept override { return "The tool was stopped."; }
};

/// The duration in seconds of the media file at `path`, as ffprobe reports it: finite and above 0. Throws
/// UserError "FFprobe is missing. Install FFmpeg and FFprobe, then restart the app." without ffprobe, a
/// sentence of its own when ffprobe prints no number, "Narration audio has no measurable duration." for 0,
/// a negative or a non-finite number, and what `run` throws.
double duration(const std::filesystem::path& path, const Tools& tools = {});

/// The camera moves the filter can draw, in this order; "alternate" picks from positions 1 onward.
inline constexpr std::string_view MOVES[] = {"still", "zoom_in", "zoom_out", "pan_left", "pan_right", "pan_up", "pan_down"};

/// The frame size (width, height) of `options` in pixels, both even: the shorter side is the resolution.
/// Throws std::invalid_argument for an aspect ratio the options record does not allow.
std::pair<int, int> dimensions(const models::ExportOptions& options);

/// The ffmpeg filter graph of one clip: the picture on input "[0:v]" fitted over a blurred, darkened copy of
/// itself (`background` "blur") or black (anything else), then `frames` frames of `move` (a member of
/// MOVES) at `fps` with eased speed, delivered as yuv420p on "[v]". Throws std::invalid_argument
/// "Unsupported camera motion." for any other move.
std::string motion_filter(int width, int height, std::int64_t frames, int fps, std::string_view move,
                          std::string_view background);

/// One narrated panel of an export: its picture and its narration audio.
struct Scene {
    std::string image;
    std::string audio;
};

/// The ffmpeg arguments that render one clip of `frames` frames at `fps` from `scene` with the graph
/// `filter` into the Matroska file `clip`.
std::vector<std::string> clip_command(const std::string& ffmpeg, const Scene& scene, const std::string& filter,
                                      std::int64_t frames, int fps, const std::filesystem::path& clip);

/// The ffmpeg arguments that join the clips named in `listing` into `result` (video copied, audio to AAC).
std::vector<std::string> join_command(const std::string& ffmpeg, const std::filesystem::path& listing,
                                      const std::filesystem::path& result);

/// The frame count of a clip whose narration lasts `seconds`: ⌈seconds × fps⌉, at least 1.
std::int64_t clip_frames(double seconds, int fps);

/// The camera move of scene `index` (counted over the whole export) for the options' `motion`.
std::string_view scene_move(std::string_view motion, std::size_t index);

/// Called with whole percents as the render advances; may throw to stop it.
using Progress = std::function<void(int)>;

/// How many clip commands `render` runs at once by default: half the cores the process may use (each
/// clip's encoder takes two), but two on two or three cores (a clip keeps only about 1.2 cores busy), and
/// no more than one per GiB of memory (a 1080p clip's ffmpeg peaks near 365 MiB).
std::size_t default_clips_at_once();

/// Renders `scenes` in order into the MP4 file `output` and returns its duration in seconds. Each scene
/// becomes a clip as long as its narration (the picture with its camera move over the backdrop); the clips
/// are joined without encoding the picture again. Up to `clips_at_once` scenes are probed and encoded at
/// the same time on threads of the call's own, all joined before it returns; `progress` is still called on
/// the caller's thread, in scene order: round((i + 1) / count × 90) once clips 0 to i are all made, and 100
/// once the file is in place. The first failing scene in scene order decides the failure: scenes after it
/// are not started, and the ones running are stopped. Works in a fresh folder "render-…" beside `output`,
/// removed on every path; `output` is replaced by one rename only when everything succeeded. Throws
/// UserError "FFmpeg and FFprobe are required for MP4 export." or "There are no narrated panels to
/// export." before anything on disk changes; DiskFullError when a write of its own or of ffmpeg meets a
/// full disk or quota; and otherwise what `duration`, `run`, `progress` and the file system throw. The
/// tools are the ones `tools` finds.
double render(const std::vector<Scene>& scenes, const std::filesystem::path& output,
              const models::ExportOptions& options, const Progress& progress = {},
              std::size_t clips_at_once = default_clips_at_once(), const Tools& tools = {});

}  // namespace kelvo::mp4_service
