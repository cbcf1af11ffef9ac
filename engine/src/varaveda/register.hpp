#pragma once
// The front end's route group: settings, providers, sponsors, MP4 export and speech-runtime set-up. Its rows
// sit after the main table's in the route table.

#include "server/app.hpp"

namespace kelvo::varaveda {

/// Adds the group's routes to `a.routes` at their rows.
void register_routes(server::Assembly& a);

/// GET and POST /api/tts/kokoro/setup.
void register_kokoro_routes(server::Assembly& a);

}  // namespace kelvo::varaveda
