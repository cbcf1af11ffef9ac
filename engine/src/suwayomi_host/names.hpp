#pragma once
// Names from outside that become file or folder names in the server folder.

#include <string_view>

namespace kelvo::suwayomi_host {

/// One plain path segment: not empty, not "." or "..", no "/" and no NUL.
inline bool plain_segment(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

}  // namespace kelvo::suwayomi_host
