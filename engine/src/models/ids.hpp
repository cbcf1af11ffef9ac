#pragma once
// Identifiers and timestamps for the records' made defaults. Both may be called from any thread.

#include <chrono>
#include <string>
#include <string_view>

namespace kelvo::models {

/// A new random (version 4) UUID in its 36-character text form: lowercase hexadecimal digits in groups of
/// 8, 4, 4, 4 and 12 joined by hyphens.
std::string _uid();

/// True when `text` has the form `_uid` gives: 36 characters, lowercase hexadecimal digits in groups of 8, 4,
/// 4, 4 and 12 joined by hyphens.
bool is_uid(std::string_view text);

/// The current time in UTC as "YYYY-MM-DDTHH:MM:SS.ffffff+00:00"; without the point and the fraction when
/// the microsecond count is zero. The text order of two such timestamps is their time order.
std::string _now();

/// `_now`'s text for a given point in time (truncated to microseconds).
std::string format_timestamp(std::chrono::system_clock::time_point when);

}  // namespace kelvo::models
