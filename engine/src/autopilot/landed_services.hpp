#pragma once
// The run's services that exist in the engine today: matching and the cloud analysis and script jobs. The
// others (voice-over, the timeline writer and its scene service) stay unset until they land.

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
