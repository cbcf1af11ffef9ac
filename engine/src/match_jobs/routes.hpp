#pragma once
// Routes that start the matching and distribution jobs.

#include "api/assembly.hpp"
#include "match_jobs/match_jobs.hpp"

namespace kelvo::match_jobs {

/// Adds POST /api/projects/{pid}/chapters/{cid}/match, POST /api/projects/{pid}/match and POST
/// /api/projects/{pid}/panels/distribute at their rows. Needs the configuration's store; without one nothing
/// is added. The jobs run `workers` (the engine's own are a default `Workers`).
void register_routes(api::Assembly& a, Workers workers);

}  // namespace kelvo::match_jobs
