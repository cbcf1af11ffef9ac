#pragma once
// The order in which inspected images are listed: numbers inside names compare by value, letters without
// regard to ASCII case, and names that differ only in case fall back to plain byte order.

#include <string_view>

namespace kelvo::scan {

/// True when `a` sorts before `b`. Works on UTF-8 bytes: a digit run compares by its value, then by its
/// number of leading zeros (fewer first); other bytes compare with ASCII letters folded to lower case.
/// When one text is used up, the shorter sorts first; texts of equal length that fold equal sort in plain
/// byte order. A strict weak order (in fact a total one), so it can drive std::sort.
bool natural_less(std::string_view a, std::string_view b);

}  // namespace kelvo::scan
