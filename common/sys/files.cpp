#include "sys/files.hpp"
#include "sys/unique_fd.hpp"
#include "errors/errors.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

namespace kelvo::sys {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, int err) {
    throw_if_disk_full(err);
    throw std::runtime_error(std::string(what) + " " + path.filename().string() + ": " + std::strerror(err) + ".");
}

}  // namespace

void write_all(int fd, std::span<const std::uint8_t> bytes, const fs::path& path) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("Could not write", path, errno);
        }
        done += static_cast<std::size_t>(n);
    }
}

void replace_file(const fs::path& target, std::span<const std::uint8_t> bytes) {
    const std::string ext = target.extension().string();
    const std::string suffix = ".part" + ext;
    std::string pattern = (target.parent_path() / (target.stem().string() + ".XXXXXX" + suffix)).string();
    UniqueFd fd(::mkostemps(pattern.data(), static_cast<int>(suffix.size()), O_CLOEXEC));
    if (fd.get() < 0) fail("Could not write", target, errno);
    const fs::path temp = pattern;
    try {
        write_all(fd.get(), bytes, target);
        if (::fsync(fd.get()) != 0) fail("Could not write", target, errno);
        if (::close(fd.release()) != 0) fail("Could not write", target, errno);
        if (::rename(temp.c_str(), target.c_str()) != 0) fail("Could not replace", target, errno);
    } catch (...) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw;
    }
    // Makes the rename itself durable; when this fails the file is still complete, so it is no error.
    UniqueFd dir(::open(target.parent_path().empty() ? "." : target.parent_path().c_str(),
                        O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
}

bool holds_file(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec || !fs::is_regular_file(status)) return false;
    const auto size = fs::file_size(path, ec);
    return !ec && size > 0;
}

}  // namespace kelvo::sys
