#pragma once
// The autopilot's routes: the plan, a start of every step or of chosen steps, stop and review answers; and
// the layer that hands a later request's sign-in to the project's running run.

#include <functional>
#include <memory>

#include "autopilot_routes/start.hpp"
#include "httpd/http.hpp"
#include "match_jobs/match_jobs.hpp"
#include "scene_service/scene_service.hpp"
#include "voice_over/voice_over.hpp"

namespace kelvo::api {
struct Assembly;
}

namespace kelvo::autopilot {

/// Gives the Authorization of every request below /api/projects/<pid> that carries a bearer token to the
/// run registered for <pid>, so the jobs it starts from then on use the newest sign-in. Never stores it.
httpd::Middleware relay_sign_in(RunRegistry& runs);

/// What the runs work with beside the configuration.
struct Setup {
    /// The running runs (owned by the caller, outliving the application).
    RunRegistry& runs;
    /// The matcher's work of the matching and distribution steps.
    match_jobs::Workers matching;
    /// Speech, trimming and measuring of the voicing step.
    voice_over::Workers voicing;
    /// The scene service of the timeline build.
    std::shared_ptr<scene_service::SceneService> scenes;
    /// Changes the starter after registration built it (services that land later, fakes in tests); may be
    /// empty.
    std::function<void(Starter&)> adjust_starter;
};

/// Adds the five routes at their rows, the sign-in layer and the distribution's hand-over. Needs a store and
/// a loop in `a.config`; without either nothing is added.
void register_routes(api::Assembly& a, Setup setup);

}  // namespace kelvo::autopilot
