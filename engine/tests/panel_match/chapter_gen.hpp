#pragma once
// Deterministic test chapters for the matcher's tests, tools and benchmarks: textured raw pages, panels cut
// from them at known boxes, and the variants a real chapter shows (enlarged exports, flat borders, JPEG
// re-encoding, a panel out of order, a panel found on no page, a colour-shifted copy, a panel the coarse
// search misses).

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "imaging/image.hpp"
#include "panel_match/records.hpp"

namespace kelvo::panel_match::testkit {

/// A fresh folder under the system's temporary folder, removed with its contents on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

/// An RGB page of busy, non-repeating texture (blobs, edges and fine noise), the same for the same seed.
imaging::Image textured_page(int width, int height, std::uint32_t seed);

void write_png(const imaging::Image& image, const std::filesystem::path& path);
void write_jpeg(const imaging::Image& image, const std::filesystem::path& path, int quality = 85);

enum class Variant {
    plain,
    upscaled_1_5,    // exported at 1.5 times the page resolution
    upscaled_2,      // exported at twice the page resolution
    flat_border,     // a plain margin added around the artwork
    jpeg,            // re-encoded as JPEG
    out_of_order,    // listed before the panel that precedes it on the strip
    on_no_page,      // artwork that appears on no page
    colour_shifted,  // a copy of a placed region with its colours changed
    rescue,          // a wide panel over two pages the coarse search misses
};

struct GeneratedPanel {
    std::string path;
    Variant variant = Variant::plain;
    int page = -1;                 // -1: on no page
    std::array<int, 4> box{};      // true box in page pixels
    std::array<double, 4> truth{};  // true (top, bottom, left, right) in strip units; unused for on_no_page
};

struct Chapter {
    std::vector<PageInfo> pages;
    std::vector<GeneratedPanel> panels;  // in panel (file) order
    int strip_width = 0;
};

struct ChapterOptions {
    int pages = 4;
    int page_width = 800;
    int page_height = 1280;
    int panels = 0;  // panels cut from the pages, spread as evenly as possible; 0: two per page
    bool variants = true;      // add the special panels listed in Variant, except the rescue case
    bool rescue_case = false;  // add the wide panel only the rescue pass finds
    std::uint32_t seed = 1;
};

/// Writes a chapter into `folder` and returns its pages and panels with their true places.
Chapter generate_chapter(const std::filesystem::path& folder, const ChapterOptions& options);

}  // namespace kelvo::panel_match::testkit
