#pragma once
// Decoding one code point at a time, shared by the text helpers and the JSON writer.

#include <cstddef>
#include <string_view>

namespace kelvo::text::detail {

struct Decoded {
    char32_t cp;      // U+FFFD for an invalid sequence
    std::size_t len;  // bytes consumed, at least 1
    bool valid;
};

/// The code point starting at s[i] (i < s.size()). An invalid sequence yields U+FFFD and consumes its maximal
/// subpart: the lead byte plus the continuation bytes that could still have completed it, so the next call
/// starts at the first byte that broke it.
inline Decoded decode_at(std::string_view s, std::size_t i) noexcept {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    char32_t cp;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {0xFFFD, 1, false};
    }
    std::size_t len = 1;
    for (std::size_t k = 0; k < need; ++k, ++len) {
        if (i + len >= s.size()) return {0xFFFD, len, false};
        const auto b = static_cast<unsigned char>(s[i + len]);
        const unsigned char l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
        if (b < l || b > h) return {0xFFFD, len, false};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, len, true};
}

}  // namespace kelvo::text::detail
