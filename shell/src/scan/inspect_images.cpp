#include "scan/inspect_images.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <set>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "scan/image_header.hpp"
#include "scan/natural_order.hpp"

namespace kelvo::scan {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 6> accepted_extensions = {"png", "jpg", "jpeg", "webp", "bmp", "gif"};

std::string lossy_utf8(const std::string& bytes) {
    gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
    std::string text(valid);
    g_free(valid);
    return text;
}

bool is_utf8(const std::string& bytes) {
    return g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
}

std::string shown(const fs::path& path) { return lossy_utf8(path.native()); }

std::string system_text(const std::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

[[noreturn]] void fail(std::string_view action, const fs::path& path, const std::string& description) {
    throw InspectError("Could not " + std::string(action) + " '" + shown(path) + "': " + description);
}

struct Candidates {
    std::vector<fs::path> paths;
    std::set<fs::path> taken;
};

void image_candidate(const fs::path& file, Candidates& candidates) {
    auto extension = lowercase_extension(file);
    if (!extension || std::find(accepted_extensions.begin(), accepted_extensions.end(), *extension) ==
                          accepted_extensions.end()) {
        return;
    }
    std::error_code ec;
    fs::path canonical = fs::canonical(file, ec);
    if (ec) fail("resolve", file, system_text(ec));
    if (candidates.taken.insert(canonical).second) candidates.paths.push_back(std::move(canonical));
}

void walk_folder(const std::string& given, bool recursive, Candidates& candidates) {
    std::error_code ec;
    auto walk_failed = [&](const fs::path& where) {
        throw InspectError("Could not inspect directory '" + lossy_utf8(given) + "': " + shown(where) + ": " +
                           system_text(ec));
    };
    fs::recursive_directory_iterator it(given, fs::directory_options::none, ec);
    if (ec) walk_failed(given);
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Links are neither files nor folders to walk into: symlink_status looks at the link itself.
        auto type = it->symlink_status(ec).type();
        if (ec) walk_failed(it->path());
        if (type == fs::file_type::regular) image_candidate(it->path(), candidates);
        if (type == fs::file_type::directory && !recursive) it.disable_recursion_pending();
    }
    if (ec) walk_failed(given);
}

ImageInfo inspect_image(const fs::path& path) {
    std::ifstream in;
    std::array<char, 8192> buffer;
    in.rdbuf()->pubsetbuf(buffer.data(), buffer.size());
    in.open(path, std::ios::binary);
    if (!in) fail("open", path, system_text(std::error_code(errno, std::generic_category())));

    std::array<unsigned char, 16> head{};
    in.read(reinterpret_cast<char*>(head.data()), head.size());
    std::size_t head_size = static_cast<std::size_t>(in.gcount());
    if (in.bad()) fail("identify", path, system_text(std::error_code(errno, std::generic_category())));
    in.clear();
    in.seekg(0);
    if (!in) fail("identify", path, "the file cannot be read from its start");

    std::string extension = lowercase_extension(path).value_or("");
    auto format = guess_format(std::span(head.data(), head_size));
    if (!format) format = format_for_extension(extension);
    Dimensions size;
    try {
        if (!format) throw ImageHeaderError("the image format is not supported");
        size = read_dimensions(*format, in);
    } catch (const ImageHeaderError& e) {
        fail("read dimensions from", path, e.what());
    }
    if (size.width == 0 || size.height == 0) throw InspectError("Image has invalid zero dimensions: " + shown(path));

    std::error_code ec;
    auto file_size = fs::file_size(path, ec);
    if (ec) fail("read metadata for", path, system_text(ec));

    std::string name = path.filename().native();
    return ImageInfo{shown(path), is_utf8(name) ? name : std::string(), extension, size.width, size.height,
                     file_size};
}

}  // namespace

std::optional<std::string> lowercase_extension(const fs::path& path) {
    const std::string name = path.filename().native();
    if (name == "..") return std::nullopt;
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    std::string extension = name.substr(dot + 1);
    if (!is_utf8(extension)) return std::nullopt;
    for (char& c : extension) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return extension;
}

std::vector<ImageInfo> inspect_images(const std::vector<std::string>& paths, bool recursive) {
    Candidates candidates;
    for (const std::string& given : paths) {
        std::error_code ec;
        auto status = fs::status(given, ec);
        if (ec || !fs::exists(status)) throw InspectError("Input path does not exist: " + lossy_utf8(given));
        if (fs::is_regular_file(status)) {
            image_candidate(given, candidates);
        } else if (fs::is_directory(status)) {
            walk_folder(given, recursive, candidates);
        }
    }
    std::stable_sort(candidates.paths.begin(), candidates.paths.end(),
                     [](const fs::path& a, const fs::path& b) { return natural_less(a.native(), b.native()); });
    std::vector<ImageInfo> images;
    images.reserve(candidates.paths.size());
    for (const fs::path& path : candidates.paths) images.push_back(inspect_image(path));
    return images;
}

std::string to_json(const std::vector<ImageInfo>& images) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const ImageInfo& image : images) {
        list.push_back({{"path", image.path},
                        {"name", image.name},
                        {"extension", image.extension},
                        {"width", image.width},
                        {"height", image.height},
                        {"fileSize", image.file_size}});
    }
    return list.dump();
}

}  // namespace kelvo::scan
