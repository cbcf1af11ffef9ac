#pragma once
// GET /api/config: the lists a client offers choices from (genres, the older narration voices and speech
// models, the language-model providers) and the masked settings.

namespace kelvo::api {
struct Assembly;
}

namespace kelvo::server {

/// Adds GET /api/config at its row.
void register_config_routes(api::Assembly& a);

}  // namespace kelvo::server
