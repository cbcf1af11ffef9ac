#pragma once
// A private folder for one piece of work, removed with everything in it however the work ends.

#include <stdlib.h>

#include <cerrno>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "errors/errors.hpp"

namespace kelvo::sys {

class WorkFolder {
public:
    /// Creates "<prefix>XXXXXX" in `parent` with mode 0700. Throws DiskFullError when the disk is full, and
    /// std::runtime_error with `failure` when the system refuses for another reason.
    WorkFolder(const std::filesystem::path& parent, std::string_view prefix,
               std::string_view failure = "Could not create a temporary folder.") {
        std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
        if (!::mkdtemp(pattern.data())) {
            throw_if_disk_full(errno);
            throw std::runtime_error(std::string(failure));
        }
        path_ = pattern;
    }
    ~WorkFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace kelvo::sys
