#pragma once
// The front end's route group: settings, providers, sponsors and speech-runtime set-up. Its rows sit after
// the main table's in the route table.

#include "autopilot/run_registry.hpp"
#include "kokoro_setup/kokoro_setup.hpp"

namespace kelvo::api {
struct Assembly;
}

namespace kelvo::varaveda {

/// Adds the group's routes to `a.routes` at their rows, and with the configuration's store the settings and
/// provider routes; a settings change reaches the runs in `runs` (required with a store). The Kokoro install
/// checks the space with `free_space`.
void register_routes(api::Assembly& a, autopilot::RunRegistry* runs, kokoro_setup::FreeSpace free_space);

/// GET and POST /api/tts/kokoro/setup; the install checks the space with `free_space`.
void register_kokoro_routes(api::Assembly& a, kokoro_setup::FreeSpace free_space);

}  // namespace kelvo::varaveda
