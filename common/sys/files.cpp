#include "sys/files.hpp"
#include "sys/unique_fd.hpp"
#include "errors/errors.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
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

namespace {

[[noreturn]] void refuse(ReadError::Reason reason, const char* what, const fs::path& path, int err) {
    throw ReadError(reason, std::string(what) + " " + path.filename().string() + ": " + std::strerror(err) + ".");
}

}  // namespace

OpenedFile open_regular_file(const fs::path& path) {
    using Reason = ReadError::Reason;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
        const int err = errno;
        refuse(err == ENOENT || err == ENOTDIR ? Reason::missing : Reason::unreadable, "Could not open", path, err);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) refuse(Reason::unreadable, "Could not read", path, errno);
    if (!S_ISREG(st.st_mode)) throw ReadError(Reason::not_regular, "Not a regular file: " + path.filename().string() + ".");
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return {std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

std::vector<std::uint8_t> read_regular_file(const fs::path& path, std::uint64_t max_bytes) {
    using Reason = ReadError::Reason;
    const std::string name = path.filename().string();
    const OpenedFile file = open_regular_file(path);
    const auto too_large = [&] { return ReadError(Reason::too_large, "The file " + name + " is too large."); };
    if (file.size > max_bytes) throw too_large();
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(file.size));
    std::uint8_t buf[1 << 16];
    while (true) {
        const ssize_t n = ::read(file.fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            refuse(Reason::unreadable, "Could not read", path, errno);
        }
        if (n == 0) break;
        if (out.size() + static_cast<std::size_t>(n) > max_bytes) throw too_large();
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

fs::path set_aside(const fs::path& path, const std::string& tag) {
    const fs::path dir = path.parent_path();
    const std::string base = path.filename().string() + tag;
    fs::path aside = dir / base;
    for (int n = 2;; ++n) {
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) break;
        int err = errno;
        if (err == EINVAL || err == ENOSYS) {
            // A system without the no-replace rename: test the name first (only this engine writes here).
            struct stat st {};
            if (::lstat(aside.c_str(), &st) == 0) {
                err = EEXIST;
            } else if (::rename(path.c_str(), aside.c_str()) == 0) {
                break;
            } else {
                err = errno;
            }
        }
        if (err != EEXIST) {
            throw std::runtime_error(path.string() + " could not be moved aside: " + std::strerror(err) + ".");
        }
        aside = dir / (base + "-" + std::to_string(n));
    }
    UniqueFd folder(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0) ::fsync(folder.get());
    return aside;
}

bool is_regular_file(const fs::path& path) noexcept {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

bool holds_file(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec || !fs::is_regular_file(status)) return false;
    const auto size = fs::file_size(path, ec);
    return !ec && size > 0;
}

}  // namespace kelvo::sys
