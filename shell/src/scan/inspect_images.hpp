#pragma once
// The image inspection command: every image among the given files and folders with its pixel size and
// file size, in natural order, without reading any pixels.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::scan {

/// One image found. Texts are UTF-8; bytes of a path that are not valid UTF-8 appear as U+FFFD.
struct ImageInfo {
    std::string path;       ///< canonical absolute path
    std::string name;       ///< last path component, or empty when it is not valid UTF-8
    std::string extension;  ///< without the dot, ASCII letters lower-cased
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t file_size = 0;
};

/// A failed inspection; `what()` is the sentence for the user.
class InspectError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The extension of the path's last component (the text after its last dot, unless that dot is the
/// component's first character or the component is ".."), ASCII letters lower-cased; nullopt when there is
/// none or it is not valid UTF-8.
std::optional<std::string> lowercase_extension(const std::filesystem::path& path);

/// Inspects `paths` (files and folders). Folders are searched to any depth, or only their direct entries
/// when `recursive` is false; links inside a folder are not followed. Files with an accepted extension
/// (png, jpg, jpeg, webp, bmp, gif) are reported once each under their canonical path, sorted with
/// `natural_less` on that path. Throws InspectError on the first failure; nothing partial is returned.
/// Blocking: run it off the UI thread.
std::vector<ImageInfo> inspect_images(const std::vector<std::string>& paths, bool recursive);

/// The list as the JSON text the page receives: objects with path, name, extension, width, height and
/// fileSize.
std::string to_json(const std::vector<ImageInfo>& images);

}  // namespace kelvo::scan
