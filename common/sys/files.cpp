#include "sys/files.hpp"
#include "sys/unique_fd.hpp"
#include "errors/errors.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <random>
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
    const std::string_view piece(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    write_all(fd, std::span(&piece, 1), path);
}

void write_all(int fd, std::span<const std::string_view> pieces, const fs::path& path) {
    std::vector<iovec> iov;
    iov.reserve(pieces.size());
    for (auto p : pieces) {
        if (!p.empty()) iov.push_back({const_cast<char*>(p.data()), p.size()});
    }
    std::size_t first = 0;
    while (first < iov.size()) {
        const int count = static_cast<int>(std::min<std::size_t>(iov.size() - first, IOV_MAX));
        const ssize_t n = ::writev(fd, iov.data() + first, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("Could not write", path, errno);
        }
        auto left = static_cast<std::size_t>(n);
        while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
        if (left > 0) {
            iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
            iov[first].iov_len -= left;
        }
    }
}

namespace {

std::string_view verb(ReplaceError::Step step) {
    switch (step) {
        case ReplaceError::Step::create:
            return "create";
        case ReplaceError::Step::write:
            return "write";
        case ReplaceError::Step::rename:
            return "replace";
        case ReplaceError::Step::flush_folder:
            return "flush the folder";
    }
    return "write";
}

[[noreturn]] void refuse_replace(ReplaceError::Step step, int err, const fs::path& file) {
    throw_if_disk_full(err);
    throw ReplaceError(step, err, file);
}

std::string random_letters() {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 random{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string out(6, ' ');
    for (char& c : out) c = alphabet[pick(random)];
    return out;
}

// Opens the temporary for `target`; its path goes to `path`.
UniqueFd open_temporary(const fs::path& target, const Temporary& temporary, fs::path& path) {
    const fs::path folder = target.parent_path();
    const std::string name =
        temporary.name.empty() ? target.stem().string() + ".XXXXXX.part" + target.extension().string() : temporary.name;
    const auto slot = name.find("XXXXXX");
    if (slot == std::string::npos) {
        path = folder / name;
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, temporary.mode));
        if (fd.get() < 0) refuse_replace(ReplaceError::Step::create, errno, path);
        // A leftover of an earlier attempt keeps its old mode when opened again.
        if (::fchmod(fd.get(), temporary.mode) != 0) refuse_replace(ReplaceError::Step::create, errno, path);
        return fd;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        path = folder / (name.substr(0, slot) + random_letters() + name.substr(slot + 6));
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, temporary.mode));
        if (fd.get() >= 0) return fd;
        if (errno != EEXIST) refuse_replace(ReplaceError::Step::create, errno, path);
    }
    refuse_replace(ReplaceError::Step::create, EEXIST, path);
}

}  // namespace

ReplaceError::ReplaceError(Step step, int error, const fs::path& file)
    : std::runtime_error("Could not " + std::string(verb(step)) + " " + file.string() + ": " + std::strerror(error) +
                         "."),
      step_(step),
      error_(error),
      file_(file) {}

void replace_file(const fs::path& target, const ContentWriter& write, const Temporary& temporary) {
    using Step = ReplaceError::Step;
    fs::path temp;
    UniqueFd fd = open_temporary(target, temporary, temp);
    try {
        write(fd.get(), temp);
        // The new content must be on disk before the name points at it, or a crash could leave an empty file.
        if (::fsync(fd.get()) != 0) refuse_replace(Step::write, errno, temp);
        if (::close(fd.release()) != 0) refuse_replace(Step::write, errno, temp);
        if (::rename(temp.c_str(), target.c_str()) != 0) refuse_replace(Step::rename, errno, target);
    } catch (...) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw;
    }
    // Until the folder is on disk, a crash can bring the old name back.
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) refuse_replace(Step::flush_folder, errno, folder);
    if (::fsync(dir.get()) != 0 && errno != EINVAL) refuse_replace(Step::flush_folder, errno, folder);
}

void replace_file(const fs::path& target, std::span<const std::uint8_t> bytes, const Temporary& temporary) {
    replace_file(
        target, [&](int fd, const fs::path&) { write_all(fd, bytes, target); }, temporary);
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

bool rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {
        // A system without the no-replace rename: test the name first, then rename.
        struct stat st {};
        if (::lstat(to.c_str(), &st) == 0) return false;
        if (::rename(from.c_str(), to.c_str()) == 0) return true;
        err = errno;
    }
    if (err == EEXIST) return false;
    throw fs::filesystem_error("Could not move", from, to, std::error_code(err, std::generic_category()));
}

fs::path set_aside(const fs::path& path, const std::string& tag) {
    const fs::path dir = path.parent_path();
    const std::string base = path.filename().string() + tag;
    fs::path aside = dir / base;
    for (int n = 2; !rename_no_replace(path, aside); ++n) aside = dir / (base + "-" + std::to_string(n));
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
