#pragma once
// A small tmpfs for tests that meet a full disk. The test program runs in a user and mount namespace of its
// own (own_namespace.sh as its CMake emulator), so its mounts touch nobody else.

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace kelvo::testing {

/// Mounts a tmpfs with `options` (such as "size=2m,mode=0700") over `folder`. Returns why it could not, or
/// an empty text once it is mounted; outside a namespace of its own it mounts nothing.
inline std::string mount_own_tmpfs(const std::filesystem::path& folder, const std::string& options) {
    std::ifstream map("/proc/self/uid_map");
    unsigned long inside = 0, outside = 0, count = 0;
    map >> inside >> outside >> count;
    if (count == 4294967295UL) return "needs a user and mount namespace of its own";
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0)
        return std::string("no tmpfs could be mounted: ") + std::strerror(errno);
    return "";
}

}  // namespace kelvo::testing
