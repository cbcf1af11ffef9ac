#pragma once
// The run's matching and cloud analysis and script services over the engine's own jobs. The routes add the
// timeline build's (timeline::fill_run_services) and the voice-over's (voice_over::run_voice).

#include "autopilot/run.hpp"

namespace kelvo::match_jobs {
struct Context;
}
namespace kelvo::story_jobs {
struct Context;
}

namespace kelvo::autopilot {

/// `run_match`, `run_analysis` and `run_script` over the engine's own jobs. Both contexts must outlive the
/// runs that use the result.
RunServices landed_services(match_jobs::Context& matching, story_jobs::Context& stories);

}  // namespace kelvo::autopilot
