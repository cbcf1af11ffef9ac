// The MP4 renderer: one clip per narrated panel, then one join that copies the pictures and encodes the
// sound once.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "errors/errors.hpp"
#include "models/settings_records.hpp"
#include "mp4_service/mp4_service.hpp"
#include "sys/files.hpp"
#include "sys/machine.hpp"
#include "sys/unique_fd.hpp"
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
    const sys::UniqueFd fd(::open(listing.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0) throw fs::filesystem_error("Could not write the clip list", listing, {errno, std::generic_category()});
    sys::write_all(fd.get(), std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()), listing);
}

// Makes the clips of one render on threads of its own, several at a time, and hands them back in scene
// order. A scene is claimed only while no earlier-or-equal scene is known to have failed, so after a
// failure nothing later starts; `stop` ends every clip still running through the readable eventfd that
// all their tool runs watch. The destructor stops and joins, so no thread outlives the work folder.
class ClipPool {
public:
    using Make = std::function<void(std::size_t index, int stop_fd)>;

    ClipPool(std::size_t count, std::size_t threads, Make make) : make_(std::move(make)), outcome_(count) {
        stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
        if (stop_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
        threads = std::clamp<std::size_t>(threads, 1, count);
        try {
            for (std::size_t t = 0; t < threads; ++t) workers_.emplace_back([this] { work(); });
        } catch (...) {
            stop();
            ::close(stop_fd_);
            throw;
        }
    }
    ~ClipPool() {
        stop();
        ::close(stop_fd_);
    }
    ClipPool(const ClipPool&) = delete;
    ClipPool& operator=(const ClipPool&) = delete;

    /// Blocks until scene `index` is done; throws its failure.
    void wait_for(std::size_t index) {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return outcome_[index].has_value(); });
        if (*outcome_[index]) std::rethrow_exception(*outcome_[index]);
    }

    /// Ends the clips that run, starts no more, and joins the threads.
    void stop() noexcept {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(stop_fd_, &one, sizeof one);
        for (auto& worker : workers_)
            if (worker.joinable()) worker.join();
    }

private:
    void work() {
        for (;;) {
            std::size_t index = 0;
            {
                std::lock_guard lock(mutex_);
                if (stopping_ || next_ >= std::min(outcome_.size(), first_failed_)) return;
                index = next_++;
            }
            std::exception_ptr failure;
            try {
                make_(index, stop_fd_);
            } catch (...) {
                failure = std::current_exception();
            }
            {
                std::lock_guard lock(mutex_);
                if (failure) first_failed_ = std::min(first_failed_, index);
                outcome_[index] = failure;
            }
            done_.notify_all();
        }
    }

    Make make_;
    std::mutex mutex_;
    std::condition_variable done_;
    std::vector<std::optional<std::exception_ptr>> outcome_;  // empty while the scene is not done
    std::size_t next_ = 0;
    std::size_t first_failed_ = SIZE_MAX;
    bool stopping_ = false;
    int stop_fd_ = -1;
    std::vector<std::thread> workers_;
};

}  // namespace

std::size_t default_clips_at_once() {
    // One clip keeps about 1.2 cores busy (its filter graph runs on one thread and waits on the encoder's
    // two), so two clips still fit two cores; from four cores on, half of them.
    const std::size_t usable = sys::usable_cores();
    const std::size_t by_cores = std::max<std::size_t>(usable / 2, std::min<std::size_t>(usable, 2));
    const long pages = ::sysconf(_SC_PHYS_PAGES), page_size = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return by_cores;
    const auto gib = static_cast<std::size_t>(static_cast<double>(pages) * static_cast<double>(page_size) / (1u << 30));
    return std::clamp<std::size_t>(gib, 1, by_cores);
}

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

namespace {

double render_steps(const std::vector<Scene>& scenes, const fs::path& output, const models::ExportOptions& options,
                    const Progress& progress, std::size_t clips_at_once, const Tools& tools) {
    const auto report = [&](int value) {
        if (progress) progress(value);
    };
    if (!check(tools).ready) throw UserError("FFmpeg and FFprobe are required for MP4 export.");
    if (scenes.empty()) throw UserError("There are no narrated panels to export.");

    const fs::path folder = output.has_parent_path() ? output.parent_path() : fs::path(".");
    fs::create_directories(folder);
    const auto [width, height] = dimensions(options);
    const int fps = static_cast<int>(options.fps);
    const auto ffmpeg = executable("ffmpeg", tools);
    if (!ffmpeg) throw UserError("FFmpeg and FFprobe are required for MP4 export.");

    const sys::WorkFolder work(folder, "render-", "Could not create the render folder.");
    const std::size_t count = scenes.size();
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) names.push_back(fmt::format("clip_{:05d}.mkv", i));
    {
        // Each clip depends only on its own scene and index, so the order they finish in changes nothing
        // in the joined file.
        ClipPool pool(count, clips_at_once, [&](std::size_t i, int stop_fd) {
            const Scene& scene = scenes[i];
            const std::int64_t frames = clip_frames(duration(scene.audio, tools), fps);
            const std::string filter =
                motion_filter(width, height, frames, fps, scene_move(options.motion, i), options.background);
            run(clip_command(*ffmpeg, scene, filter, frames, fps, work.path() / names[i]), stop_fd);
        });
        for (std::size_t i = 0; i < count; ++i) {
            pool.wait_for(i);
            report(static_cast<int>(text::py_round(static_cast<double>(i + 1) / static_cast<double>(count) * 90.0)));
        }
    }

    const fs::path listing = work.path() / "clips.txt";
    const fs::path result = work.path() / "finished.mp4";
    write_listing(listing, names);
    run(join_command(*ffmpeg, listing, result));
    const double seconds = duration(result, tools);
    fs::rename(result, output);
    report(100);
    return seconds;
}

}  // namespace

double render(const std::vector<Scene>& scenes, const fs::path& output, const models::ExportOptions& options,
              const Progress& progress, std::size_t clips_at_once, const Tools& tools) {
    try {
        return render_steps(scenes, output, options, progress, clips_at_once, tools);
    } catch (const std::system_error& e) {
        // The renderer's own folders, clip list and final rename, on a full disk.
        if (e.code().category() == std::generic_category() || e.code().category() == std::system_category())
            throw_if_disk_full(e.code().value());
        throw;
    } catch (const sys::WorkFolderError& e) {
        throw_if_disk_full(e.error());
        throw;
    }
}

}  // namespace kelvo::mp4_service
