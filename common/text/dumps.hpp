#pragma once
// A JSON writer whose output matches Python's json.dumps byte for byte, for texts that must be exact
// (cache keys, protocol lines, request bodies whose bytes are compared).

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kelvo::text {

struct DumpsOptions {
    /// Write every character outside printable ASCII as \uXXXX (lower-case hex, a surrogate pair beyond
    /// U+FFFF). When false only the quotation mark, the backslash and U+0000-001F are escaped.
    bool ensure_ascii = true;
    /// Between items; unset means Python's default: ", " on one line, "," with `indent`.
    std::optional<std::string_view> item_separator;
    /// Between a key and its value.
    std::string_view key_separator = ": ";
    /// Spaces per nesting level, one item per line; unset writes everything on one line.
    std::optional<int> indent;
    /// Write NaN and infinities as NaN, Infinity and -Infinity (Python's default); when false they throw
    /// std::invalid_argument.
    bool allow_nan = true;
};

/// Options for compact bodies: separators "," and ":".
inline DumpsOptions compact_dumps(bool ensure_ascii = true) {
    DumpsOptions o;
    o.ensure_ascii = ensure_ascii;
    o.item_separator = ",";
    o.key_separator = ":";
    return o;
}

/// `value` as Python's json.dumps(value, ensure_ascii=..., separators=..., indent=...) would write it:
/// members in their stored order, floats in Python's repr ("1.0", "1e-05"), integers as integers. Text
/// that is not valid UTF-8 is written with U+FFFD in place of the bad bytes. Binary values throw
/// std::invalid_argument.
std::string dumps(const nlohmann::ordered_json& value, const DumpsOptions& options = {});

}  // namespace kelvo::text
