/*
 * Builds a small fixed set of glyph bitmaps, rendered from a font file or enlarged from a dot
 * table, and measures text set in them. `shared` passes the file that fontconfig finds to `load`,
 * which turns to `builtin` when FreeType cannot deliver. Both fill the glyphs in the order of
 * `kCharacters`, which `glyph` needs to turn a character into an index. The bitmaps are copied
 * out, so no FreeType handle outlives `load`.
 */
#include "panel_match/label_font.hpp"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

#include "log/log.hpp"

namespace kelvo::panel_match {
namespace {

// A character's position here is also its index in `kDots` and `glyphs_`, so the string and the
// table must change together.
constexpr std::string_view kCharacters = "0123456789-";

// 5 x 7 dot patterns of the characters above, row by row, for machines without any usable font file.
constexpr std::array<std::array<const char*, 7>, 11> kDots = {{
    {".###.", "#...#", "#..##", "#.#.#", "##..#", "#...#", ".###."},
    {"..#..", ".##..", "..#..", "..#..", "..#..", "..#..", ".###."},
    {".###.", "#...#", "....#", "...#.", "..#..", ".#...", "#####"},
    {"#####", "...#.", "..#..", "...#.", "....#", "#...#", ".###."},
    {"...#.", "..##.", ".#.#.", "#..#.", "#####", "...#.", "...#."},
    {"#####", "#....", "####.", "....#", "....#", "#...#", ".###."},
    {"..##.", ".#...", "#....", "####.", "#...#", "#...#", ".###."},
    {"#####", "....#", "...#.", "..#..", ".#...", ".#...", ".#..."},
    {".###.", "#...#", "#...#", ".###.", "#...#", "#...#", ".###."},
    {".###.", "#...#", "#...#", ".####", "....#", "...#.", ".##.."},
    {".....", ".....", ".....", "#####", ".....", ".....", "....."},
}};

struct FtLibrary {
    FT_Library lib = nullptr;
    ~FtLibrary() {
        if (lib) FT_Done_FreeType(lib);
    }
};

// Must be declared after the `FtLibrary` it came from: destruction runs in reverse, and closing
// the library first would already free the face.
struct FtFace {
    FT_Face face = nullptr;
    ~FtFace() {
        if (face) FT_Done_Face(face);
    }
};

// Returns an empty path when fontconfig has no configuration or no match; `load` takes that as a
// reason to use the built-in glyphs.
std::string find_sans_serif() {
    FcConfig* config = FcInitLoadConfigAndFonts();
    if (!config) return {};
    std::string path;
    if (FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif"))) {
        // Both substitutions have to run before the match, as they add the configured aliases and
        // the default properties that the matching compares.
        FcConfigSubstitute(config, pattern, FcMatchPattern);
        FcDefaultSubstitute(pattern);
        FcResult result = FcResultNoMatch;
        if (FcPattern* match = FcFontMatch(config, pattern, &result)) {
            // The string belongs to `match`, so it is copied into `path` before the pattern is
            // destroyed.
            FcChar8* file = nullptr;
            if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file)
                path = reinterpret_cast<const char*>(file);
            FcPatternDestroy(match);
        }
        FcPatternDestroy(pattern);
    }
    FcConfigDestroy(config);
    return path;
}

}  // namespace

LabelFont LabelFont::builtin(int pixel_size) {
    LabelFont font;
    font.builtin_ = true;
    // At 22 pixels this is 22 * 0.72 / 7 = 2.26, so each dot is 2 pixels wide and a digit is 10 x
    // 14. The lower limit of 1 keeps tiny sizes from dividing by zero below.
    const int dot = std::max(1, static_cast<int>(std::lround(pixel_size * 0.72 / 7.0)));
    font.ascender_ = std::max(7 * dot, static_cast<int>(std::lround(pixel_size * 0.93)));
    for (const auto& rows : kDots) {
        Glyph g;
        g.width = 5 * dot;
        g.rows = 7 * dot;
        g.left = dot / 2;
        g.top = 7 * dot;
        g.advance = 6 * dot;
        g.coverage.assign(static_cast<std::size_t>(g.width) * g.rows, 0);
        // Integer division repeats each pattern cell over a square: with `dot` at 2, pixel rows 0
        // and 1 both read pattern row 0.
        for (int r = 0; r < g.rows; ++r)
            for (int c = 0; c < g.width; ++c)
                if (rows[r / dot][c / dot] == '#') g.coverage[static_cast<std::size_t>(r) * g.width + c] = 255;
        font.glyphs_.push_back(std::move(g));
    }
    return font;
}

LabelFont LabelFont::load(const std::string& path, int pixel_size) {
    FtLibrary library;
    FtFace face;
    // The order matters, since each call needs the handle made by the one before and `||` stops at
    // the first failure.
    if (path.empty() || FT_Init_FreeType(&library.lib) != 0 ||
        FT_New_Face(library.lib, path.c_str(), 0, &face.face) != 0 ||
        FT_Set_Pixel_Sizes(face.face, 0, static_cast<FT_UInt>(pixel_size)) != 0) {
        log::get("panel_match")->warn("Label font {} unavailable; using built-in digits", path);
        return builtin(pixel_size);
    }
    LabelFont font;
    font.builtin_ = false;
    // FreeType gives this in 1/64 pixel; adding 32 before the shift rounds to the nearest pixel,
    // so 1330 (about 20.8) becomes 21.
    font.ascender_ = static_cast<int>((face.face->size->metrics.ascender + 32) >> 6);
    for (char c : kCharacters) {
        // One failed character discards the whole font, so the two glyph sources never mix. The
        // copy below reads one byte per pixel, hence the demand for grey bitmaps.
        if (FT_Load_Char(face.face, static_cast<FT_ULong>(static_cast<unsigned char>(c)), FT_LOAD_RENDER) != 0 ||
            face.face->glyph->bitmap.pixel_mode != FT_PIXEL_MODE_GRAY) {
            log::get("panel_match")->warn("Label font {} cannot draw digits; using built-in digits", path);
            return builtin(pixel_size);
        }
        const FT_GlyphSlot slot = face.face->glyph;
        Glyph g;
        g.width = static_cast<int>(slot->bitmap.width);
        g.rows = static_cast<int>(slot->bitmap.rows);
        g.left = slot->bitmap_left;
        g.top = slot->bitmap_top;
        g.advance = static_cast<int>((slot->advance.x + 32) >> 6);
        g.coverage.resize(static_cast<std::size_t>(g.width) * g.rows);
        // The slot is reused by the next load, so its pixels are copied now. Rows go one at a time
        // because `pitch` may differ from the width, while `coverage` is packed.
        for (int r = 0; r < g.rows; ++r)
            std::copy_n(slot->bitmap.buffer + static_cast<std::ptrdiff_t>(r) * slot->bitmap.pitch, g.width,
                        g.coverage.begin() + static_cast<std::ptrdiff_t>(r) * g.width);
        font.glyphs_.push_back(std::move(g));
    }
    return font;
}

const LabelFont& LabelFont::shared() {
    static const LabelFont font = load(find_sans_serif(), 22);
    return font;
}

const LabelFont::Glyph* LabelFont::glyph(char c) const {
    // The size check covers a default-constructed font, which has no glyphs.
    const auto at = kCharacters.find(c);
    if (at == std::string_view::npos || at >= glyphs_.size()) return nullptr;
    return &glyphs_[at];
}

// Text without any known character yields an empty box at (x, y). With the built-in glyphs at 22
// pixels, "12" at (0, 0) has its baseline at 20 and gives left 1, top 6, right 23, bottom 20.
LabelFont::Box LabelFont::text_box(std::string_view text, int x, int y) const {
    const int baseline = y + ascender_;
    Box box{x, y, x, y};
    bool any = false;
    int pen = x;
    for (char c : text) {
        const Glyph* g = glyph(c);
        if (!g) continue;
        const int l = pen + g->left, t = baseline - g->top;
        const Box b{l, t, l + g->width, t + g->rows};
        // The first glyph replaces the starting box; merging with it would wrongly pull the corner
        // (x, y) into the result.
        if (!any) {
            box = b;
            any = true;
        } else {
            box.left = std::min(box.left, b.left);
            box.top = std::min(box.top, b.top);
            box.right = std::max(box.right, b.right);
            box.bottom = std::max(box.bottom, b.bottom);
        }
        pen += g->advance;
    }
    return box;
}

}  // namespace kelvo::panel_match
