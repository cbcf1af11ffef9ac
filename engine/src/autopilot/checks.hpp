#pragma once
// The plan's services as the engine answers them: the provider catalogue, the assistants found on this
// computer, the stored keys, the hosted-Ollama rule, the speech catalogue and the editors' folders. The engine
// and the `kelvo-autopilot` tool take the same, so the tool's plan says what the engine's would.

#include "autopilot/services.hpp"

namespace kelvo::autopilot {

/// The checks' services over the engine's own rules and catalogues.
PlanServices engine_checks();

}  // namespace kelvo::autopilot
