#pragma once
// A private folder for one piece of work, removed with everything in it however the work ends.

#include <stdlib.h>

#include <cerrno>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace kelvo::sys {

/// A work folder the system refused: `what()` is the caller's sentence, `error()` the system's reason (errno).
class WorkFolderError : public std::runtime_error {
public:
    WorkFolderError(std::string_view sentence, int error) : std::runtime_error(std::string(sentence)), error_(error) {}
    int error() const noexcept { return error_; }

private:
    int error_;
};

class WorkFolder {
public:
    /// Creates "<prefix>XXXXXX" in `parent` with mode 0700. Throws WorkFolderError with `failure` when the
    /// system refuses.
    WorkFolder(const std::filesystem::path& parent, std::string_view prefix,
               std::string_view failure = "Could not create a temporary folder.") {
        std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
        if (!::mkdtemp(pattern.data())) throw WorkFolderError(failure, errno);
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
