#pragma once
// Routes that start the analysis and script jobs.

#include "api/assembly.hpp"

namespace kelvo::story_jobs {

/// Adds POST /api/projects/{pid}/chapters/{cid}/analyze and POST /api/projects/{pid}/chapters/{cid}/script
/// at their rows. Needs the configuration's store and loop; without them nothing is added.
void register_routes(api::Assembly& a);

}  // namespace kelvo::story_jobs
