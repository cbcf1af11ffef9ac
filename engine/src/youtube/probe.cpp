// Whether a file in the watch folder is a video at all, as ffprobe reads it.

#include <sys/stat.h>

#include <charconv>
#include <cmath>

#include "errors/errors.hpp"
#include "mp4_service/mp4_service.hpp"
#include "process/process.hpp"
#include "youtube/detail.hpp"
#include "youtube/youtube.hpp"

namespace kelvo::youtube {

namespace {

// Far beyond what reading a container's header takes; a file that holds ffprobe longer is no video for us.
constexpr std::chrono::seconds PROBE_LIMIT{60};

bool positive_number(const std::string& text) {
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && std::isfinite(value) && value > 0;
}

}  // namespace

namespace {

// ffprobe's verdict on `target`, which it reads with `input_fd` as its standard input (-1 for none).
bool probe(const std::string& target, int input_fd, const mp4_service::Tools& tools) {
    const auto ffprobe = mp4_service::executable("ffprobe", tools);
    if (!ffprobe) throw UserError("FFprobe is missing. Install FFmpeg and FFprobe, then restart the app.");
    const process::RunResult result =
        process::run({*ffprobe, "-v", "error", "-print_format", "json", "-show_entries",
                      "stream=codec_type:stream_disposition=attached_pic:format=duration", target},
                     {.input_fd = input_fd, .timeout = PROBE_LIMIT, .die_with_parent = true});
    if (result.timed_out || result.returncode != 0) return false;
    const json probed = json::parse(result.out, nullptr, false);
    bool picture = false;
    const json& streams = detail::member(probed, "streams");
    for (const json& stream : streams.is_array() ? streams : json::array()) {
        const json& attached = detail::member(detail::member(stream, "disposition"), "attached_pic");
        picture = picture || (detail::text_of(detail::member(stream, "codec_type")) == "video" && attached != 1);
    }
    return picture && positive_number(detail::text_of(detail::member(detail::member(probed, "format"), "duration")));
}

}  // namespace

bool is_video(const std::filesystem::path& path, const mp4_service::Tools& tools) {
    // "file:" keeps a name that looks like an option or another protocol a plain file name.
    return probe("file:" + path.string(), -1, tools);
}

bool is_video(int fd, const mp4_service::Tools& tools) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // The child's standard input is this very file; opening it again through /proc (where ffprobe can seek)
    // gives the same file, not whatever its name names by then.
    return probe("file:/proc/self/fd/0", fd, tools);
}

}  // namespace kelvo::youtube
