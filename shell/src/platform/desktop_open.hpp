#pragma once
// Opening links and files with the user's own applications (GIO), never by running a program ourselves.

#include <optional>
#include <string>

namespace kelvo::shell::platform {

/// Opens `url` with the default handler of its scheme. Returns the error sentence on failure.
std::optional<std::string> open_in_browser(const std::string& url);

/// Opens a folder with the file manager, or a file with the default application of its content type.
/// Programs (files the user may execute) and desktop entries are refused, not run. Returns the error
/// sentence on failure (for a missing path, the system's text).
std::optional<std::string> open_path(const std::string& path);

/// The name of the system the shell runs on, for texts that name it.
const char* system_name();

}  // namespace kelvo::shell::platform
