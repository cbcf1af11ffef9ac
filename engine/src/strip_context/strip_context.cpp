#include "strip_context/strip_context.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "imaging/codec.hpp"
#include "imaging/resample.hpp"
#include "panel_match/context.hpp"
#include "panel_match/strip.hpp"
#include "sys/files.hpp"
#include "text/dumps.hpp"
#include "text/numbers.hpp"

namespace kelvo::strip_context {
namespace fs = std::filesystem;
namespace {

constexpr int kJpegQuality = 85;

std::vector<const models::Panel*> panels_in_order(const models::Chapter& chapter) {
    std::vector<const models::Panel*> panels;
    for (const auto& panel : chapter.panels) panels.push_back(&panel);
    std::stable_sort(panels.begin(), panels.end(), [](auto* a, auto* b) { return a->order < b->order; });
    return panels;
}

const models::PanelMatch& match_of(const models::Panel& panel) {
    if (!panel.match) throw kelvo::UserError("The panel is not placed on the chapter's pages.");
    return *panel.match;
}

// Only names that pass the segment rule are joined, and the folder must resolve inside the storage folder
// even through links, so nothing here writes elsewhere.
fs::path context_folder(const fs::path& storage_dir, const std::string& pid, const models::Chapter& chapter,
                        const models::Panel& panel) {
    if (!is_safe_segment(pid) || !is_safe_segment(chapter.id) || !is_safe_segment(panel.id)) throw InvalidReference();
    return storage_dir / pid / chapter.id / "context";
}

// Checked before any folder is made, through whatever part of the path exists already.
void ensure_inside(const fs::path& storage_dir, const fs::path& folder) {
    const fs::path root = fs::weakly_canonical(storage_dir);
    const fs::path real = fs::weakly_canonical(folder);
    auto [root_end, real_at] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
    if (root_end != root.end()) throw InvalidReference();
}

std::string hex_sha1(const std::string& text) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

}  // namespace

bool is_safe_segment(std::string_view segment) noexcept {
    auto plain = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    };
    if (segment.empty() || !plain(segment.front())) return false;
    return std::all_of(segment.begin() + 1, segment.end(), [&](char c) { return plain(c) || c == '.'; });
}

std::vector<panel_match::PageInfo> pages_of(const models::Chapter& chapter) {
    std::vector<const models::RawPage*> pages;
    for (const auto& page : chapter.raw_pages) pages.push_back(&page);
    std::stable_sort(pages.begin(), pages.end(), [](auto* a, auto* b) { return a->order < b->order; });
    std::vector<panel_match::PageInfo> out;
    for (const auto* page : pages)
        out.push_back({page->id, page->file_path, static_cast<int>(page->width), static_cast<int>(page->height)});
    return out;
}

std::vector<std::pair<std::string, Window>> regions(const models::Chapter& chapter) {
    std::vector<std::pair<std::string, Window>> out;
    const auto pages = pages_of(chapter);
    if (pages.empty() || chapter.strip_width == 0) return out;
    double strip_height = 0.0;
    for (const auto& [top, height] : panel_match::page_spans(pages, static_cast<double>(chapter.strip_width)))
        strip_height += height;

    const auto panels = panels_in_order(chapter);
    std::vector<std::optional<panel_match::PlacedRows>> placed;
    for (const auto* panel : panels)
        placed.push_back(panel->match ? std::optional(panel_match::PlacedRows{panel->match->top, panel->match->bottom})
                                      : std::nullopt);
    for (std::size_t i = 0; i < panels.size(); ++i) {
        if (!panels[i]->match) continue;
        const Window window = panel_match::context_bounds(placed, i, strip_height);
        auto same = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == panels[i]->id; });
        if (same != out.end())
            same->second = window;
        else
            out.emplace_back(panels[i]->id, window);
    }
    return out;
}

std::string cache_key_text(const models::Chapter& chapter, const models::Panel& panel, Window window) {
    const models::PanelMatch& match = match_of(panel);
    nlohmann::ordered_json pages = nlohmann::ordered_json::array();
    for (const auto& page : pages_of(chapter)) pages.push_back({page.id, page.width, page.height});
    nlohmann::ordered_json text = nlohmann::ordered_json::array();
    text.push_back(text::py_round_n(window.first, 1));
    text.push_back(text::py_round_n(window.second, 1));
    text.push_back(nlohmann::ordered_json{{"page_id", match.page_id},
                                          {"top", match.top},
                                          {"bottom", match.bottom},
                                          {"left", match.left},
                                          {"right", match.right},
                                          {"score", match.score}});
    text.push_back(chapter.strip_width);
    text.push_back(panel.order);
    text.push_back(std::move(pages));
    return text::dumps(text);
}

std::string cache_key(const models::Chapter& chapter, const models::Panel& panel, Window window) {
    return hex_sha1(cache_key_text(chapter, panel, window)).substr(0, 12);
}

fs::path render(const fs::path& storage_dir, const std::string& pid, const models::Chapter& chapter,
                const models::Panel& panel, Window window, panel_match::PageCache* cache) {
    const fs::path folder = context_folder(storage_dir, pid, chapter, panel);
    const models::PanelMatch& match = match_of(panel);
    const fs::path path = folder / (panel.id + "_" + cache_key(chapter, panel, window) + ".jpg");
    if (sys::holds_file(path)) return path;

    const imaging::Image picture = panel_match::render_region(
        pages_of(chapter), static_cast<int>(chapter.strip_width), window.first, window.second,
        panel_match::OutlineBox{match.left, match.top, match.right, match.bottom}, std::to_string(panel.order), cache);
    ensure_inside(storage_dir, folder);
    fs::create_directories(folder);
    sys::replace_file(path, imaging::encode_jpeg(picture, kJpegQuality));
    return path;
}

std::vector<std::string> tiles_for(const fs::path& storage_dir, const std::string& pid, const models::Chapter& chapter,
                                   const models::Panel& panel, Window window, panel_match::PageCache* cache) {
    const fs::path path = render(storage_dir, pid, chapter, panel, window, cache);
    const imaging::Image picture = imaging::load_rgb(path);
    const auto bands = panel_match::tile_rows(picture.height, panel_match::CONTEXT_MAX_HEIGHT);
    if (bands.size() == 1) return {path.string()};
    std::vector<std::string> out;
    for (std::size_t i = 0; i < bands.size(); ++i) {
        const fs::path tile = path.parent_path() / (path.stem().string() + "_t" + std::to_string(i) + ".jpg");
        if (!sys::holds_file(tile)) {
            const auto [y0, y1] = bands[i];
            sys::replace_file(
                tile, imaging::encode_jpeg(imaging::crop(picture, 0, y0, picture.width, y1), kJpegQuality));
        }
        out.push_back(tile.string());
    }
    return out;
}

}  // namespace kelvo::strip_context
