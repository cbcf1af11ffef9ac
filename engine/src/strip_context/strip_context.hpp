#pragma once
// Context pictures of a stored chapter's placed panels, computed on demand and kept as JPEG files below
// the storage folder, named by a key of everything that shapes them, so a repeated request is answered
// from the file.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.hpp"
#include "models/project_records.hpp"
#include "panel_match/page_cache.hpp"
#include "panel_match/records.hpp"

namespace kelvo::strip_context {

/// A window of strip rows (top, bottom) around one placed panel.
using Window = std::pair<double, double>;

/// An id that cannot be used as a folder or file name, or a target outside the storage folder. Its message
/// is "Invalid panel reference.".
class InvalidReference : public kelvo::UserError {
public:
    InvalidReference() : kelvo::UserError("Invalid panel reference.") {}
};

/// True when `segment` can stand as one folder or file name: an ASCII letter, digit, "_" or "-", then any
/// of those or ".". Excludes "..", hidden names and separators.
bool is_safe_segment(std::string_view segment) noexcept;

/// The chapter's raw pages in page order (stable by `order`).
std::vector<panel_match::PageInfo> pages_of(const models::Chapter& chapter);

/// The context window of every placed panel, in reading order, keyed by panel id (a repeated id keeps its
/// first position and its last window). Empty for a chapter without pages or without a strip width.
/// Throws PageSizeError for a page of zero width.
std::vector<std::pair<std::string, Window>> regions(const models::Chapter& chapter);

/// The text whose SHA-1 names a panel's picture of `window`. `panel` must be placed.
std::string cache_key_text(const models::Chapter& chapter, const models::Panel& panel, Window window);

/// The first 12 lowercase hex digits of the SHA-1 of cache_key_text.
std::string cache_key(const models::Chapter& chapter, const models::Panel& panel, Window window);

/// The panel's context picture of `window`, drawn when no complete file holds it yet, below
/// storage_dir/pid/<chapter id>/context. Returns its path. Pages are decoded through `cache` when given.
/// Throws InvalidReference for an unsafe id or a folder that leads outside `storage_dir`, kelvo::UserError
/// for an unplaced panel, and passes drawing and file errors on; the picture's name only ever holds a
/// complete file.
std::filesystem::path render(const std::filesystem::path& storage_dir, const std::string& pid,
                             const models::Chapter& chapter, const models::Panel& panel, Window window,
                             panel_match::PageCache* cache = nullptr);

/// The picture's path when it is at most CONTEXT_MAX_HEIGHT rows high, else the paths of its overlapping
/// tiles, top to bottom, writing the tiles that are missing. Same arguments and errors as render.
std::vector<std::string> tiles_for(const std::filesystem::path& storage_dir, const std::string& pid,
                                   const models::Chapter& chapter, const models::Panel& panel, Window window,
                                   panel_match::PageCache* cache = nullptr);

}  // namespace kelvo::strip_context
