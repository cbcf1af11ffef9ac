#include "panels/storage.hpp"
#include "sys/files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "imaging/resample.hpp"
#include "log/log.hpp"
#include "models/ids.hpp"
#include "panels/picture.hpp"

namespace kelvo::panels {

namespace fs = std::filesystem;
using imaging::Format;
using imaging::Image;

namespace {

// The 32 hex digits of a new random UUID.
std::string random_hex() {
    std::string id = models::_uid();
    std::erase(id, '-');
    return id;
}

std::string public_address(std::string_view pid, std::string_view cid, std::string_view kind,
                           std::string_view filename) {
    std::string out = "/api/static/";
    out.append(pid).append("/").append(cid).append("/").append(kind).append("/").append(filename);
    return out;
}

Image limit_width(Image image) {
    if (image.width <= kMaxStoredWidth) return image;
    const int height = scaled_side(image.height, kMaxStoredWidth, image.width);
    return imaging::resize(image, kMaxStoredWidth, height, imaging::Filter::lanczos);
}

const char* unchanged_suffix(Format format) {
    switch (format) {
        case Format::png: return ".png";
        case Format::jpeg: return ".jpg";
        case Format::webp: return ".webp";
        default: return nullptr;
    }
}

// Runs `store` with the caller's batch, or with one of its own that is flushed before the stored file is
// handed back; a file that could not be flushed is removed again.
template <class Store>
auto in_batch(sys::NewFiles* batch, Store store) {
    if (batch) return store(*batch);
    sys::NewFiles own;
    auto stored = store(own);
    try {
        own.flush();
    } catch (...) {
        remove_files({stored.file_path});
        throw;
    }
    return stored;
}

// The bytes of a picture a user names; one larger than any picture accepted is refused unread.
std::vector<std::uint8_t> read_picture(const fs::path& src) {
    return sys::read_regular_file(src, imaging::kMaxPictureBytes);
}

PanelFile store_panel(const fs::path& storage_dir, std::string_view pid, std::string_view cid,
                      std::span<const std::uint8_t> bytes, std::string_view idx, bool cap_width,
                      sys::NewFiles& batch) {
    const fs::path folder = chapter_folder(storage_dir, pid, cid, "panels");
    batch.make_folder(folder);
    const std::string filename = "panel_" + std::string(idx) + ".png";
    const fs::path target = folder / filename;
    const imaging::PixelLease lease(imaging::header_pixels(bytes));  // the pixels live until encoded
    Image picture = decode_opaque(bytes, /*blend_alpha=*/true);
    if (cap_width) picture = limit_width(std::move(picture));
    batch.write(target, imaging::encode_png(picture));
    return {filename, public_address(pid, cid, "panels", filename), target.string()};
}

PageFile store_page(const fs::path& storage_dir, std::string_view pid, std::string_view cid,
                    std::span<const std::uint8_t> data, sys::NewFiles& batch) {
    const fs::path folder = chapter_folder(storage_dir, pid, cid, "pages");
    batch.make_folder(folder);
    const std::string stem = "page_" + random_hex().substr(0, 12);
    const PictureInfo info = inspect(data);
    const char* suffix = unchanged_suffix(info.format);
    if (suffix && !info.animated && info.width <= kMaxStoredWidth) {
        const std::string filename = stem + suffix;
        batch.write(folder / filename, data);
        return {filename, public_address(pid, cid, "pages", filename), (folder / filename).string(), info.width,
                info.height};
    }
    const imaging::PixelLease lease(info.width * info.height);
    const Image picture = limit_width(decode_opaque(data, /*blend_alpha=*/false));
    const std::string filename = stem + ".png";
    batch.write(folder / filename, imaging::encode_png(picture));
    return {filename, public_address(pid, cid, "pages", filename), (folder / filename).string(), picture.width,
            picture.height};
}

}  // namespace

fs::path chapter_folder(const fs::path& storage_dir, std::string_view pid, std::string_view cid,
                        std::string_view kind) {
    return storage_dir / fs::path(std::string(pid)) / fs::path(std::string(cid)) / fs::path(std::string(kind));
}

std::string panel_index(std::int64_t order) { return std::to_string(order) + "_" + random_hex().substr(0, 6); }

PanelFile save_panel_file(const fs::path& storage_dir, std::string_view pid, std::string_view cid,
                          std::span<const std::uint8_t> upload_bytes, std::string_view idx, sys::NewFiles* batch) {
    return in_batch(batch, [&](sys::NewFiles& files) {
        return store_panel(storage_dir, pid, cid, upload_bytes, idx, true, files);
    });
}

PanelFile import_panel_file(const fs::path& storage_dir, std::string_view pid, std::string_view cid,
                            const fs::path& src_path, std::string_view idx, sys::NewFiles* batch) {
    return in_batch(batch, [&](sys::NewFiles& files) {
        files.make_folder(chapter_folder(storage_dir, pid, cid, "panels"));
        return store_panel(storage_dir, pid, cid, read_picture(src_path), idx, false, files);
    });
}

PageFile store_raw_page(const fs::path& storage_dir, std::string_view pid, std::string_view cid,
                        std::span<const std::uint8_t> data, sys::NewFiles* batch) {
    return in_batch(batch, [&](sys::NewFiles& files) { return store_page(storage_dir, pid, cid, data, files); });
}

PageFile store_raw_page(const fs::path& storage_dir, std::string_view pid, std::string_view cid, const fs::path& src,
                        sys::NewFiles* batch) {
    return in_batch(batch, [&](sys::NewFiles& files) {
        files.make_folder(chapter_folder(storage_dir, pid, cid, "pages"));
        return store_page(storage_dir, pid, cid, read_picture(src), files);
    });
}

fs::path thumbnail_path(const fs::path& thumbs, std::string_view filename) {
    std::string_view stem = filename;
    const auto dot = filename.rfind('.');
    if (dot != std::string_view::npos && dot != 0 && dot + 1 != filename.size()) stem = filename.substr(0, dot);
    return thumbs / (std::string(stem) + "_" + std::to_string(kThumbWidth) + ".jpg");
}

void make_thumbnail(const fs::path& src, const fs::path& dst) {
    const std::vector<std::uint8_t> bytes = read_picture(src);
    const imaging::PixelLease lease(imaging::header_pixels(bytes));
    const Image source = imaging::decode_rgb(bytes);
    const double scale = std::min(1.0, static_cast<double>(kThumbWidth) / source.width);
    const int kept = static_cast<int>(std::min<double>(source.height, std::trunc(kThumbMaxHeight / scale)));
    Image picture = kept < source.height ? imaging::crop(source, 0, 0, source.width, kept) : source;
    if (scale < 1.0) {
        const int width = std::max(1, static_cast<int>(std::nearbyint(source.width * scale)));
        const int height = std::max(1, static_cast<int>(std::nearbyint(kept * scale)));
        picture = imaging::resize(picture, width, height, imaging::Filter::lanczos);
    }
    sys::make_folders(dst.parent_path());
    sys::replace_file(dst, encode_jpeg_optimised(picture, 82));
}

void remove_files(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        std::error_code ec;
        // remove() would take an empty folder with it; only files are ours to delete here.
        const fs::file_status st = fs::symlink_status(path, ec);
        if (ec || !fs::exists(st)) continue;
        if (fs::is_directory(st)) {
            log::get("server")->warn("Could not remove {}: {}", path, std::strerror(EISDIR));
            continue;
        }
        if (!fs::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory)
            log::get("server")->warn("Could not remove {}: {}", path, ec.message());
    }
}

}  // namespace kelvo::panels
