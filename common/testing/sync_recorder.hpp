#pragma once
// Records every flush the program makes, in order, in place of the system's: which file or folder, on which
// thread, and on what kind of descriptor. Durability cannot be shown by pulling the power; the order of the
// flushes shows what a crash could lose.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "sys/files.hpp"

namespace kelvo::testing {

class SyncRecorder final : public sys::Syncer {
public:
    struct Flush {
        std::filesystem::path path;
        std::thread::id thread;
        int access_mode = -1;  ///< O_RDONLY, O_WRONLY or O_RDWR of the descriptor flushed
        ino_t inode = 0;       ///< of the file or folder open on it
    };
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    /// Recording starts at once and ends with the recorder. `answer` gives each flush's result (0 or errno);
    /// nothing is really flushed.
    explicit SyncRecorder(std::function<int(const std::filesystem::path&)> answer = {})
        : answer_(std::move(answer)), installed_(*this) {}

    int sync(int fd, const std::filesystem::path& path) noexcept override {
        Flush flush{path, std::this_thread::get_id()};
        flush.access_mode = ::fcntl(fd, F_GETFL) & O_ACCMODE;
        struct stat st {};
        if (::fstat(fd, &st) == 0) flush.inode = st.st_ino;
        std::lock_guard lock(mutex_);
        flushes_.push_back(std::move(flush));
        return answer_ ? answer_(path) : 0;
    }

    std::vector<Flush> flushes() const {
        std::lock_guard lock(mutex_);
        return flushes_;
    }
    /// Position of the first flush of `path` (compared as written), or npos.
    std::size_t first(const std::filesystem::path& path) const {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < flushes_.size(); ++i)
            if (flushes_[i].path == path) return i;
        return npos;
    }
    /// How many flushes `path` had.
    std::size_t count(const std::filesystem::path& path) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& flush : flushes_) n += flush.path == path;
        return n;
    }

private:
    std::function<int(const std::filesystem::path&)> answer_;
    mutable std::mutex mutex_;
    std::vector<Flush> flushes_;
    sys::ScopedSyncer installed_;
};

}  // namespace kelvo::testing
