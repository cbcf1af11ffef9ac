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
#include <atomic>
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

class SystemSyncer final : public Syncer {
public:
    int sync(int fd, const fs::path&) noexcept override { return ::fsync(fd) == 0 ? 0 : errno; }
};

SystemSyncer system_syncer;
std::atomic<Syncer*> current_syncer{&system_syncer};

fs::path folder_of(const fs::path& path) {
    const fs::path folder = path.parent_path();
    return folder.empty() ? fs::path(".") : folder;
}

// Flushes the folder's entries, so names made or changed in it last. Returns 0 or errno; a file system
// that cannot flush folders (EINVAL) keeps its entries by other means and counts as flushed.
int flush_folder(const fs::path& folder) {
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return errno;
    const int err = syncer().sync(dir.get(), folder);
    return err == EINVAL ? 0 : err;
}

}  // namespace

Syncer& syncer() noexcept { return *current_syncer.load(); }

ScopedSyncer::ScopedSyncer(Syncer& replacement) noexcept : previous_(current_syncer.exchange(&replacement)) {}

ScopedSyncer::~ScopedSyncer() { current_syncer.store(previous_); }

std::string describe_size(std::uint64_t n) {
    constexpr std::uint64_t kib = 1024, mib = kib * 1024;
    if (n >= mib && n % mib == 0) return std::to_string(n / mib) + " MB";
    if (n >= kib && n % kib == 0) return std::to_string(n / kib) + " KB";
    return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

void NewFiles::gained_entry(const fs::path& folder) {
    if (std::find(folders_.begin(), folders_.end(), folder) == folders_.end()) folders_.push_back(folder);
}

std::vector<fs::path> make_folders(const fs::path& folder) {
    const fs::path target = folder.has_filename() ? folder : folder.parent_path();
    std::vector<fs::path> made;
    std::error_code ec;
    for (fs::path p = target; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
        made.push_back(p);
        if (p == p.parent_path()) break;
    }
    fs::create_directories(target, ec);
    if (ec) {
        throw_if_disk_full(ec.value());
        throw std::runtime_error("Could not create the folder " + target.filename().string() + ": " + ec.message() +
                                 ".");
    }
    return made;
}

void NewFiles::make_folder(const fs::path& folder) {
    for (const fs::path& made : make_folders(folder)) gained_entry(folder_of(made));
}

void NewFiles::write(const fs::path& path, std::span<const std::uint8_t> bytes) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) fail("Could not write", path, errno);
    try {
        write_all(fd.get(), bytes, path);
    } catch (...) {
        std::error_code ignored;
        fs::remove(path, ignored);
        throw;
    }
    files_.push_back({std::move(fd), path});
    gained_entry(folder_of(path));
}

void NewFiles::adopt(const fs::path& path) {
    // Any descriptor of the file flushes all of its data, whoever wrote it.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) fail("Could not open", path, errno);
    files_.push_back({std::move(fd), path});
    gained_entry(folder_of(path));
}

void NewFiles::flush_files() {
    // Taken out first: after a failure the files not reached are closed, never flushed twice.
    std::vector<Pending> pending = std::move(files_);
    files_.clear();
    for (Pending& file : pending) {
        if (const int err = syncer().sync(file.fd.get(), file.path)) fail("Could not write", file.path, err);
        if (::close(file.fd.release()) != 0) fail("Could not write", file.path, errno);
    }
}

void NewFiles::flush() {
    flush_files();
    for (const fs::path& folder : folders_) {
        if (const int err = flush_folder(folder)) fail("Could not flush the folder", folder, err);
    }
    folders_.clear();
}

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
        if (const int err = syncer().sync(fd.get(), temp)) refuse_replace(Step::write, err, temp);
        if (::close(fd.release()) != 0) refuse_replace(Step::write, errno, temp);
        if (::rename(temp.c_str(), target.c_str()) != 0) refuse_replace(Step::rename, errno, target);
    } catch (...) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw;
    }
    // Until the folder is on disk, a crash can bring the old name back.
    const fs::path folder = folder_of(target);
    if (const int err = flush_folder(folder)) refuse_replace(Step::flush_folder, err, folder);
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
    const auto too_large = [&] {
        return ReadError(Reason::too_large,
                         "The file " + name + " is larger than the limit of " + describe_size(max_bytes) + ".");
    };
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
    flush_folder(dir.empty() ? fs::path(".") : dir);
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
