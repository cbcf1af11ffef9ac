#pragma once
// Random identifiers in hexadecimal, for file names that must not collide.

#include <string>

namespace kelvo::models {

/// The 32 lowercase hexadecimal digits of a new `_uid` (its hyphens dropped).
std::string _uid_hex();

}  // namespace kelvo::models
