#pragma once
// The genres a project or chapter names by its `genre_module` code.

#include <array>
#include <string_view>
#include <utility>

namespace kelvo::models {

/// Genre id (the `genre_module` code of projects and chapters) and its display name, in the order clients
/// list them.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 6> GENRE_MODULES{{
    {"A", "Action & Adventure"},
    {"B", "Romance & Drama"},
    {"C", "Comedy & Slice of Life"},
    {"D", "Fantasy"},
    {"E", "Horror & Thriller"},
    {"F", "Mystery"},
}};

}  // namespace kelvo::models
