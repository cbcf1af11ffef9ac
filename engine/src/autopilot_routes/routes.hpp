#pragma once
// The autopilot's routes: the plan, a start of every step or of chosen steps, stop and review answers; and
// the layer that hands a later request's sign-in to the project's running run.

#include <functional>

#include "autopilot_routes/start.hpp"
#include "httpd/http.hpp"

namespace kelvo::api {
struct Assembly;
}

namespace kelvo::autopilot {

/// Gives the Authorization of every request below /api/projects/<pid> that carries a bearer token to the
/// run registered for <pid>, so the jobs it starts from then on use the newest sign-in. Never stores it.
httpd::Middleware relay_sign_in(RunRegistry& runs);

/// Adds the five routes at their rows, the sign-in layer and the distribution's hand-over. Needs a store, a
/// loop and the run registry in `a.config`; its `seams.starter_setup` may change the starter registration
/// built (services that land later, fakes in tests).
void register_routes(api::Assembly& a);

}  // namespace kelvo::autopilot
