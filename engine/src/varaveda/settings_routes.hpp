#pragma once
// Reading and changing the settings: GET and PUT /api/settings (the masked view) and the removal of one
// provider's stored API key.

#include <nlohmann/json.hpp>

#include "autopilot/run_registry.hpp"
#include "models/settings_records.hpp"

namespace kelvo::api {
struct Assembly;
}

namespace kelvo::varaveda {

/// The settings document that a PUT of `update` over `current` saves, as a map. Secrets are kept when the
/// update leaves them blank; the comic-library server's `managed` flag and a managed server's address and
/// sign-in cannot be changed; the YouTube sign-in survives only while the client id stays the same; speech
/// engine keys are merged into the stored ones in order. Fields the update does not give stay as stored.
nlohmann::ordered_json merge_settings(const models::Settings& current, const models::SettingsUpdate& update);

/// Adds GET and PUT /api/settings and DELETE /api/settings/keys/{provider} at their rows; a saved change
/// reaches the runs in `runs`.
void register_settings_routes(api::Assembly& a, autopilot::RunRegistry& runs);

}  // namespace kelvo::varaveda
