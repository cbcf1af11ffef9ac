#pragma once
// The front end's route group: settings, providers, sponsors and speech-runtime set-up. Its rows sit after
// the main table's in the route table.

namespace kelvo::api {
struct Assembly;
}

namespace kelvo::varaveda {

/// Adds the group's routes to `a.routes` at their rows, and with the configuration's store (and its run
/// registry) the settings and provider routes.
void register_routes(api::Assembly& a);

/// GET and POST /api/tts/kokoro/setup.
void register_kokoro_routes(api::Assembly& a);

}  // namespace kelvo::varaveda
