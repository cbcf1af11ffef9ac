#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::panel_match {

/// Pre-rendered glyphs of the label font. Labels are panel numbers, so only the digits and the minus sign
/// are kept; any other character is skipped. Immutable once built, so any number of threads may draw with
/// one instance at once.
class LabelFont {
public:
    struct Glyph {
        int width = 0;                       // bitmap columns
        int rows = 0;                        // bitmap rows
        int left = 0;                        // pen x to the bitmap's left edge
        int top = 0;                         // baseline to the bitmap's top edge (upwards)
        int advance = 0;                     // pen advance in pixels
        std::vector<std::uint8_t> coverage;  // rows x width, 0..255
    };

    /// Renders the glyphs from the font file at `path` at `pixel_size`. When the file is missing or cannot
    /// be rendered, falls back to the built-in digit glyphs: a missing font never fails.
    static LabelFont load(const std::string& path, int pixel_size);

    /// The built-in digit glyphs, scaled to about `pixel_size` rows.
    static LabelFont builtin(int pixel_size);

    /// The shared label font: a sans-serif face found by fontconfig at 22 pixels, else the built-in glyphs.
    /// Built once, on first use.
    static const LabelFont& shared();

    bool is_builtin() const { return builtin_; }
    int ascender() const { return ascender_; }
    /// nullptr for characters the font does not carry.
    const Glyph* glyph(char c) const;

    struct Box {
        int left, top, right, bottom;  // right and bottom exclusive
    };
    /// Bounding box of `text` drawn with its ascender line's left end at (x, y).
    Box text_box(std::string_view text, int x, int y) const;

private:
    bool builtin_ = true;
    int ascender_ = 0;
    std::vector<Glyph> glyphs_;  // '0'..'9', then '-'
};

}  // namespace kelvo::panel_match
