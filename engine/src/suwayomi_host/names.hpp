#pragma once
// Names from outside that become file or folder names in the server folder.

#include <cstddef>
#include <string_view>

namespace kelvo::suwayomi_host {

/// The block in which downloads are hashed and archives read.
inline constexpr std::size_t kBlock = 1 << 20;

/// One plain path segment: not empty, not "." or "..", no "/" and no NUL.
inline bool plain_segment(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

}  // namespace kelvo::suwayomi_host
