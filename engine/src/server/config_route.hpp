#pragma once
// GET /api/config: the lists a client offers choices from (genres, the older narration voices and speech
// models, the language-model providers) and the masked settings.

#include <array>
#include <string_view>
#include <utility>

namespace kelvo::server {

struct Assembly;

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

/// Adds GET /api/config at its row.
void register_config_route(Assembly& a);

}  // namespace kelvo::server
