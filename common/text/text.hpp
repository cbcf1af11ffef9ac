#pragma once
// Text helpers that behave like Python's str methods, so that rules written in Python terms (white space,
// line boundaries, lengths in characters, case mapping) give the same results here. Text is UTF-8; a byte
// sequence that is not valid UTF-8 counts as U+FFFD wherever code points are counted or classified.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::text {

/// True for Python's 29 white-space code points: U+0009-000D, U+001C-001F, U+0020, U+0085, U+00A0, U+1680,
/// U+2000-200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_space(char32_t cp) noexcept;

/// `s` without leading and/or trailing white space, as a view into `s` (Python's strip() with no argument).
std::string_view strip(std::string_view s) noexcept;
std::string_view lstrip(std::string_view s) noexcept;
std::string_view rstrip(std::string_view s) noexcept;

/// True when `s` is empty or white space only (Python's `not s.strip()`).
bool is_blank(std::string_view s) noexcept;

/// The words of `s` between runs of white space, with no empty words (Python's split() with no argument).
std::vector<std::string> split(std::string_view s);

/// `s` cut at every Python line boundary: \n, \r, \r\n, \v, \f, U+001C-001E, U+0085, U+2028 and U+2029.
/// A final boundary does not start an empty line; the empty text gives no lines. With `keepends` each line
/// keeps its boundary.
std::vector<std::string> splitlines(std::string_view s, bool keepends = false);
/// `splitlines` as views into `s`, for callers that look at every line but keep few of them.
std::vector<std::string_view> splitlines_views(std::string_view s, bool keepends = false);

/// `bytes` as valid UTF-8: each maximal invalid subsequence becomes one U+FFFD, as Python's
/// bytes.decode("utf-8", "replace") does.
std::string decode_lossy(std::string_view bytes);

/// True when `bytes` is valid UTF-8 (no surrogates, no overlong forms, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

/// Appends the UTF-8 encoding of `cp` (which must be a Unicode scalar value) to `out`.
void append_utf8(std::string& out, char32_t cp);

/// The number of code points in `s` (Python's len()).
std::size_t cp_len(std::string_view s) noexcept;

/// The code points [start, stop) of `s` with Python's slice rules: a missing bound is the start or end,
/// negative bounds count from the end, out-of-range bounds are clamped, and stop <= start gives "".
std::string cp_slice(std::string_view s, std::optional<long long> start, std::optional<long long> stop = {});

/// Full Unicode case mapping in the root locale (one character may become several, a final sigma becomes
/// "ς"), like Python's str.lower() and str.upper(). Invalid bytes become U+FFFD.
std::string lower(std::string_view s);
std::string upper(std::string_view s);

/// `s` with every byte but ASCII letters, digits and "-._~" percent-encoded (upper-case hex): safe as one
/// path segment or one query value.
std::string percent_encode(std::string_view s);

/// `s` as XML 1.0 text or a quoted attribute value: "&", "<", ">", `"` and "'" as entities, and every ASCII
/// control character but tab, line feed and carriage return (XML 1.0 forbids the C0 ones; DEL is discouraged)
/// as a space. Other bytes pass unchanged.
std::string xml_escape(std::string_view s);

/// `s` as HTML text or a quoted attribute value: "&", "<", ">", `"` and "'" (as "&#x27;") as character
/// references. Other bytes pass unchanged.
std::string html_escape(std::string_view s);

/// "1 beat", "0 characters", "3 people" (with `many` "people"): the count, a space and the noun, which is
/// `one` for exactly 1, else `many`, else `one` with "s" added.
std::string plural(long long n, std::string_view one, std::string_view many = {});

}  // namespace kelvo::text
