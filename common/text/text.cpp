#include "text/text.hpp"

#include <algorithm>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "text/detail/utf8.hpp"

namespace kelvo::text {

using detail::decode_at;

bool is_space(char32_t cp) noexcept {
    if (cp <= 0x20) return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20);
    switch (cp) {
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::string_view lstrip(std::string_view s) noexcept {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto d = decode_at(s, i);
        if (!is_space(d.cp)) break;
        i += d.len;
    }
    return s.substr(i);
}

std::string_view rstrip(std::string_view s) noexcept {
    // Scanning forwards keeps the decoding of invalid bytes the same as everywhere else.
    std::size_t end = 0;
    for (std::size_t i = 0; i < s.size();) {
        const auto d = decode_at(s, i);
        i += d.len;
        if (!is_space(d.cp)) end = i;
    }
    return s.substr(0, end);
}

std::string_view strip(std::string_view s) noexcept { return rstrip(lstrip(s)); }

bool is_blank(std::string_view s) noexcept { return lstrip(s).empty(); }

std::vector<std::string> split(std::string_view s) {
    std::vector<std::string> words;
    std::size_t start = 0;
    bool in_word = false;
    for (std::size_t i = 0; i < s.size();) {
        const auto d = decode_at(s, i);
        if (is_space(d.cp)) {
            if (in_word) words.emplace_back(s.substr(start, i - start));
            in_word = false;
        } else if (!in_word) {
            start = i;
            in_word = true;
        }
        i += d.len;
    }
    if (in_word) words.emplace_back(s.substr(start));
    return words;
}

namespace {

bool is_line_break(char32_t cp) noexcept {
    switch (cp) {
        case '\n': case '\r': case 0x0B: case 0x0C: case 0x1C: case 0x1D: case 0x1E: case 0x85: case 0x2028:
        case 0x2029:
            return true;
        default:
            return false;
    }
}

}  // namespace

std::vector<std::string_view> splitlines_views(std::string_view s, bool keepends) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size();) {
        // Every line boundary outside ASCII starts with 0xC2 or 0xE2; other bytes skip decoding.
        const auto b = static_cast<unsigned char>(s[i]);
        if (b >= 0x1F && b != 0xC2 && b != 0xE2) {
            ++i;
            continue;
        }
        const auto d = decode_at(s, i);
        if (!is_line_break(d.cp)) {
            i += d.len;
            continue;
        }
        std::size_t after = i + d.len;
        if (d.cp == '\r' && after < s.size() && s[after] == '\n') ++after;
        lines.push_back(s.substr(start, (keepends ? after : i) - start));
        start = i = after;
    }
    if (start < s.size()) lines.push_back(s.substr(start));
    return lines;
}

std::vector<std::string> splitlines(std::string_view s, bool keepends) {
    const auto views = splitlines_views(s, keepends);
    return std::vector<std::string>(views.begin(), views.end());
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool is_valid_utf8(std::string_view bytes) noexcept {
    for (std::size_t i = 0; i < bytes.size();) {
        const auto d = decode_at(bytes, i);
        if (!d.valid) return false;
        i += d.len;
    }
    return true;
}

std::string decode_lossy(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    for (std::size_t i = 0; i < bytes.size();) {
        const auto d = decode_at(bytes, i);
        if (d.valid)
            out.append(bytes.substr(i, d.len));
        else
            append_utf8(out, 0xFFFD);
        i += d.len;
    }
    return out;
}

std::size_t cp_len(std::string_view s) noexcept {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n) i += decode_at(s, i).len;
    return n;
}

std::string cp_slice(std::string_view s, std::optional<long long> start, std::optional<long long> stop) {
    const auto len = static_cast<long long>(cp_len(s));
    auto clamp = [len](long long v) {
        if (v < 0) v += len;
        return std::clamp(v, 0LL, len);
    };
    const long long from = start ? clamp(*start) : 0;
    const long long to = stop ? clamp(*stop) : len;
    if (to <= from) return {};
    std::size_t i = 0, begin = 0;
    for (long long k = 0; k < to; ++k) {
        if (k == from) begin = i;
        i += decode_at(s, i).len;
    }
    return std::string(s.substr(begin, i - begin));
}

namespace {

template <class Map>
std::string map_case(std::string_view s, Map map) {
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    map(u);
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace

std::string lower(std::string_view s) {
    return map_case(s, [](icu::UnicodeString& u) { u.toLower(icu::Locale::getRoot()); });
}

std::string upper(std::string_view s) {
    return map_case(s, [](icu::UnicodeString& u) { u.toUpper(icu::Locale::getRoot()); });
}

namespace {

// `s` with the five markup characters replaced; `apostrophe` is the entity for "'" and `keep` decides the
// other bytes (a byte it refuses becomes a space).
template <class Keep>
std::string escape_markup(std::string_view s, std::string_view apostrophe, Keep keep) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += apostrophe;
                break;
            default:
                out += keep(static_cast<unsigned char>(c)) ? c : ' ';
        }
    }
    return out;
}

}  // namespace

std::string xml_escape(std::string_view s) {
    return escape_markup(
        s, "&apos;", [](unsigned char c) { return (c >= 0x20 && c != 0x7f) || c == '\t' || c == '\n' || c == '\r'; });
}

std::string html_escape(std::string_view s) {
    return escape_markup(s, "&#x27;", [](unsigned char) { return true; });
}

std::string plural(long long n, std::string_view one, std::string_view many) {
    std::string noun = n == 1 ? std::string(one) : !many.empty() ? std::string(many) : std::string(one) + "s";
    return std::to_string(n) + " " + noun;
}

std::string percent_encode(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace kelvo::text
