#pragma once
// Panel and raw page files of a chapter below the storage folder, and their previews. Every function here
// blocks (decoding, encoding, file writes) and keeps no state: callers run them on the CPU pool. None of
// them touches the project document.
//
//     <storage>/<pid>/<cid>/panels/panel_<n>_<6 hex>.png   opaque RGB, uploads at most 2200 pixels wide
//     <storage>/<pid>/<cid>/pages/page_<12 hex>.<png|jpg|webp>
//     <storage>/<pid>/<cid>/thumbs/<stem>_360.jpg

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::sys {
class NewFiles;
}

namespace kelvo::panels {

/// Widest stored upload panel and widest stored raw page, in pixels.
inline constexpr int kMaxStoredWidth = 2200;
/// Largest preview width and height, in pixels.
inline constexpr int kThumbWidth = 360;
inline constexpr int kThumbMaxHeight = 900;

/// A stored panel as its record keeps it: file name, public address (/api/static/...) and disk path.
struct PanelFile {
    std::string filename;
    std::string path;
    std::string file_path;
};

/// A stored raw page: as PanelFile, with the stored picture's size.
struct PageFile {
    std::string filename;
    std::string path;
    std::string file_path;
    std::int64_t width = 0;
    std::int64_t height = 0;
};

/// The chapter's folder `kind` ("panels", "pages", "thumbs", "context") below `storage_dir`.
std::filesystem::path chapter_folder(const std::filesystem::path& storage_dir, std::string_view pid,
                                     std::string_view cid, std::string_view kind);

/// The index text of a new panel file: `order`, "_" and six random hex digits.
std::string panel_index(std::int64_t order);

// The functions that store a panel or a page take `batch`: with one, the new file and the folders it made
// join it, and the caller flushes it (off the loop) before the store write that names the files; without
// one, the file and its folder are flushed before the function returns.

/// Stores an uploaded picture as panel_<idx>.png: first frame, opaque RGB (an alpha channel of the source's
/// own is blended over (9, 9, 11), other transparency dropped), reduced with Lanczos to 2200 pixels when
/// wider. Throws imaging::ImageError for content that is no usable picture, std::runtime_error for a file
/// that cannot be written; a failure leaves no panel file.
PanelFile save_panel_file(const std::filesystem::path& storage_dir, std::string_view pid, std::string_view cid,
                          std::span<const std::uint8_t> upload_bytes, std::string_view idx,
                          sys::NewFiles* batch = nullptr);

/// The same for the picture at `src_path` (a regular file only), kept at its full size. A file larger than
/// imaging::kMaxPictureBytes is refused (sys::ReadError, too_large) before any of it is read.
PanelFile import_panel_file(const std::filesystem::path& storage_dir, std::string_view pid, std::string_view cid,
                            const std::filesystem::path& src_path, std::string_view idx,
                            sys::NewFiles* batch = nullptr);

/// Stores one raw page under a new name. A still PNG, JPEG or WebP at most 2200 pixels wide is written byte
/// for byte with its format's suffix, undecoded; anything else becomes an RGB PNG (first frame, alpha
/// dropped), reduced with Lanczos to 2200 pixels when wider. Errors as save_panel_file.
PageFile store_raw_page(const std::filesystem::path& storage_dir, std::string_view pid, std::string_view cid,
                        std::span<const std::uint8_t> data, sys::NewFiles* batch = nullptr);

/// The same for the picture at `src` (a regular file only); larger files are refused as import_panel_file
/// refuses them.
PageFile store_raw_page(const std::filesystem::path& storage_dir, std::string_view pid, std::string_view cid,
                        const std::filesystem::path& src, sys::NewFiles* batch = nullptr);

/// The preview path of a source named `filename` inside `thumbs`: its stem (without the last extension,
/// unless the name starts or ends with that full stop) + "_360.jpg".
std::filesystem::path thumbnail_path(const std::filesystem::path& thumbs, std::string_view filename);

/// Writes the preview of `src` to `dst`: first frame, alpha dropped, the top rows that fit 900 pixels after
/// scaling, at most 360 pixels wide (Lanczos, never enlarged), JPEG quality 82 with optimised tables. The
/// picture goes to "<stem>.part.jpg" beside `dst` first and is renamed over it, so `dst` only ever holds a
/// complete preview. Throws on every failure.
void make_thumbnail(const std::filesystem::path& src, const std::filesystem::path& dst);

/// Deletes each file; a missing one is passed over, a refused one (a folder, no permission) is one warning
/// "Could not remove <path>: <reason>" on the server logger. Never throws.
void remove_files(const std::vector<std::string>& paths);

}  // namespace kelvo::panels
