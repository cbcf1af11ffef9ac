#pragma once
// Routes that start the matching and distribution jobs.

#include "api/assembly.hpp"

namespace kelvo::match_jobs {

/// Adds POST /api/projects/{pid}/chapters/{cid}/match, POST /api/projects/{pid}/match and POST
/// /api/projects/{pid}/panels/distribute at their rows. Needs the configuration's store; without one nothing
/// is added. The jobs use `configured_workers` as it is at this call.
void register_routes(api::Assembly& a);

}  // namespace kelvo::match_jobs
