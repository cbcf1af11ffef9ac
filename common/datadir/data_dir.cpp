#include "datadir/data_dir.hpp"
#include "sys/machine.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace kelvo::datadir {

namespace fs = std::filesystem;

namespace {

const char* non_empty_env(const char* name) {
    const char* value = std::getenv(name);
    return (value && *value) ? value : nullptr;
}

fs::path home_folder(HomeSource source) {
    if (source == HomeSource::engine) return sys::home_folder();
    const char* home = non_empty_env("HOME");
    return home ? fs::path(home) : fs::path();
}

}  // namespace

fs::path resolve(HomeSource home) {
    if (const char* dir = non_empty_env("APP_DATA_DIR")) return dir;
    const char* base = non_empty_env("LOCALAPPDATA");
    if (!base) base = non_empty_env("APPDATA");
    if (base) return fs::path(base) / "KelvoVaduzStudioVaraveda";
    return home_folder(home) / ".kelvo-vaduz-studio-varaveda";
}

namespace {

void make_dirs(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return;
    if (dir.has_parent_path() && dir.parent_path() != dir) make_dirs(dir.parent_path());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        throw fs::filesystem_error("cannot create folder", dir, std::error_code(errno, std::generic_category()));
    }
    if (!fs::is_directory(dir, ec)) {
        throw fs::filesystem_error("not a folder", dir, std::make_error_code(std::errc::not_a_directory));
    }
}

}  // namespace

void create_private_dir(const fs::path& dir) {
    if (dir.empty()) return;
    make_dirs(dir);
    // A folder that already existed may be readable by others; the data it will hold is the user's alone.
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
        ::chmod(dir.c_str(), 0700);
    }
}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<InstanceLock> InstanceLock::try_acquire(const fs::path& dir) {
    create_private_dir(dir);
    const fs::path file = dir / ".engine.lock";
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        throw std::runtime_error("Could not open the lock file in the data folder " + dir.string() + ": " +
                                 std::strerror(errno) + ".");
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return nullptr;
        throw std::runtime_error("Could not lock the data folder " + dir.string() + ": " + std::strerror(err) + ".");
    }
    return std::unique_ptr<InstanceLock>(new InstanceLock(fd));
}

}  // namespace kelvo::datadir
