#pragma once
// Projects (series) and their chapters: create, list, show and delete projects; add, rename and delete
// chapters one at a time or in bulk.

namespace kelvo::api {
struct Assembly;
}

namespace kelvo::server {

/// Adds the eight project and chapter routes at their rows.
void register_project_routes(api::Assembly& a);

}  // namespace kelvo::server
