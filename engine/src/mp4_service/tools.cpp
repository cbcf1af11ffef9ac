// Finding, checking and running ffmpeg and ffprobe, and reading a media file's duration.

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <system_error>

#include "errors/errors.hpp"
#include "mp4_service/mp4_service.hpp"
#include "process/process.hpp"
#include "text/text.hpp"

namespace kelvo::mp4_service {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFailurePrefix = "FFmpeg could not finish the video: ";
constexpr long long kErrorTailCodePoints = 1600;

fs::path tool_folder(const Tools& tools) {
    if (!tools.folder.empty()) return tools.folder;
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return (ec ? fs::current_path() : exe.parent_path()) / "ffmpeg";
}

// Tools on this system end their lines with LF, but a tool built elsewhere may not; readers of the error
// text see one kind of line end.
std::string unify_line_ends(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\r') {
            out += s[i];
            continue;
        }
        out += '\n';
        if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    }
    return out;
}

}  // namespace

std::optional<std::string> executable(std::string_view name, const Tools& tools) {
    const fs::path folders[] = {tool_folder(tools)};
    if (auto found = process::find_program(name, folders)) return found->string();
    return std::nullopt;
}

Readiness check(const Tools& tools) {
    Readiness readiness;
    for (std::string_view name : {"ffmpeg", "ffprobe"}) {
        if (!executable(name, tools)) readiness.missing.emplace_back(name);
    }
    readiness.ready = readiness.missing.empty();
    return readiness;
}

namespace {

// ffmpeg words a failed write with the system's own message, and after a failed trailer or close it may
// still exit 0: a full disk is known by those words whatever the exit status.
bool says_disk_full(std::string_view err) {
    return err.find("No space left on device") != std::string_view::npos ||
           err.find("Disk quota exceeded") != std::string_view::npos;
}

std::string finish(int returncode, const std::string& out, const std::string& err) {
    if (says_disk_full(err)) throw DiskFullError();
    if (returncode != 0)
        throw UserError(std::string(kFailurePrefix) + text::cp_slice(unify_line_ends(err), -kErrorTailCodePoints));
    return unify_line_ends(out);
}

// process::run's drain loop with one more descriptor to watch: the tool's whole group dies as soon as
// `stop_fd` turns readable, so a caller can end every tool it runs at once from another thread.
std::string run_stoppable(const std::vector<std::string>& args, int stop_fd) {
    process::SpawnOptions options;
    options.stdout_sink = process::Sink::pipe();
    options.stderr_sink = process::Sink::pipe();
    options.die_with_parent = true;
    process::Child child = process::Child::spawn(args, options);
    std::string raw_out, raw_err;
    int out = child.stdout_fd(), err = child.stderr_fd();
    char buffer[65536];
    while (out >= 0 || err >= 0) {
        pollfd fds[3] = {{stop_fd, POLLIN, 0}, {out, POLLIN, 0}, {err, POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        if (fds[0].revents != 0) {
            child.kill_group();
            child.wait();
            throw Stopped();
        }
        for (int i = 1; i < 3; ++i) {
            if (fds[i].revents == 0) continue;
            const ssize_t r = ::read(fds[i].fd, buffer, sizeof buffer);
            if (r > 0) {
                (i == 1 ? raw_out : raw_err).append(buffer, static_cast<std::size_t>(r));
            } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                (i == 1 ? out : err) = -1;  // poll skips negative descriptors
            }
        }
    }
    const int returncode = child.wait();
    return finish(returncode, text::decode_lossy(raw_out), text::decode_lossy(raw_err));
}

}  // namespace

std::string run(const std::vector<std::string>& args, int stop_fd) {
    if (stop_fd >= 0) return run_stoppable(args, stop_fd);
    const process::RunResult result = process::run(args, {.die_with_parent = true});
    return finish(result.returncode, result.out, result.err);
}

double duration(const fs::path& path, const Tools& tools) {
    const auto ffprobe = executable("ffprobe", tools);
    if (!ffprobe) throw UserError("FFprobe is missing. Install FFmpeg and FFprobe, then restart the app.");
    const std::string out = run({*ffprobe, "-v", "error", "-show_entries", "format=duration", "-of",
                                 "default=noprint_wrappers=1:nokey=1", path.string()});
    std::string_view number = text::strip(out);
    // from_chars takes no leading plus; a decimal reader does.
    if (number.size() > 1 && number.front() == '+' && number[1] != '-') number.remove_prefix(1);
    double seconds = 0.0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), seconds);
    if (ec == std::errc::invalid_argument || end != number.data() + number.size() || number.empty())
        throw UserError("FFprobe reported no duration for the narration audio.");
    // Out of range means too large or too small to hold: neither is a usable length.
    if (ec == std::errc::result_out_of_range || !std::isfinite(seconds) || seconds <= 0.0)
        throw UserError("Narration audio has no measurable duration.");
    return seconds;
}

}  // namespace kelvo::mp4_service
