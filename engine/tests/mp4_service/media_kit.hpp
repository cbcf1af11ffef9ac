#pragma once
// Test media and tools for the MP4 export: tiny pictures and sounds made with the real ffmpeg's lavfi
// sources, fake tools written as shell scripts, and a PATH that lasts for one test.

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "process/process.hpp"

namespace kelvo::testing {

/// The real tool `name` from PATH; throws when the machine has none.
inline std::string real_tool(const std::string& name) {
    auto found = process::find_program(name);
    if (!found) throw std::runtime_error(name + " is not installed");
    return found->string();
}

/// Runs the real ffmpeg with `args` (after the usual quiet flags); throws with its error output on failure.
inline void ffmpeg(std::vector<std::string> args) {
    std::vector<std::string> argv{real_tool("ffmpeg"), "-hide_banner", "-loglevel", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto result = process::run(argv, {.timeout = std::chrono::minutes(2)});
    if (result.returncode != 0) throw std::runtime_error("ffmpeg failed: " + result.err);
}

/// A one-frame PNG from a lavfi source such as "color=red:size=400x1200" or "testsrc2=size=400x600".
inline std::filesystem::path make_picture(const std::filesystem::path& path, const std::string& source) {
    ffmpeg({"-f", "lavfi", "-i", source, "-frames:v", "1", path.string()});
    return path;
}

/// A 48 kHz mono WAV tone of `seconds`.
inline std::filesystem::path make_sound(const std::filesystem::path& path, double seconds) {
    ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=" + std::to_string(seconds), "-ar", "48000",
            path.string()});
    return path;
}

/// Writes an executable /bin/sh script at `path` with `body` after the interpreter line.
inline std::filesystem::path write_tool(const std::filesystem::path& path, const std::string& body) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
    return path;
}

/// Sets PATH for the lifetime of the object, then puts the old value back.
class PathVariable {
public:
    explicit PathVariable(const std::string& value) {
        if (const char* old = std::getenv("PATH")) old_ = old;
        ::setenv("PATH", value.c_str(), 1);
    }
    ~PathVariable() {
        if (old_) {
            ::setenv("PATH", old_->c_str(), 1);
        } else {
            ::unsetenv("PATH");
        }
    }
    PathVariable(const PathVariable&) = delete;
    PathVariable& operator=(const PathVariable&) = delete;

private:
    std::optional<std::string> old_;
};

/// The bytes of a file.
inline std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

/// Frame `index` of a video as packed RGB bytes (width × height × 3), decoded by the real ffmpeg.
inline std::string rgb_frame(const std::filesystem::path& video, int index, const std::filesystem::path& scratch) {
    const auto out = scratch / ("frame-" + std::to_string(index) + ".rgb");
    ffmpeg({"-i", video.string(), "-vf", "select=eq(n\\," + std::to_string(index) + ")", "-frames:v", "1", "-f",
            "rawvideo", "-pix_fmt", "rgb24", out.string()});
    return file_bytes(out);
}

}  // namespace kelvo::testing
