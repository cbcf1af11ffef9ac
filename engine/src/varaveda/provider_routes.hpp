#pragma once
// The settings screen's provider routes: model lists and key tests.

namespace kelvo::api {
struct Assembly;
}

namespace kelvo::varaveda {

/// Adds GET /api/providers/{provider}/models and POST /api/providers/{provider}/test (main table) and the
/// group's POST /api/providers/{provider}/models at their rows. The group's own test route is not added:
/// the main table's answers that method and path.
void register_provider_routes(api::Assembly& a);

}  // namespace kelvo::varaveda
