#include "autopilot/run_registry.hpp"

namespace kelvo::autopilot {

nlohmann::ordered_json& run_state(nlohmann::ordered_json& doc) {
    auto& record = doc["autopilot"];
    if (!record.is_object()) record = nlohmann::ordered_json::object();
    if (!record.contains("lanes")) record["lanes"] = nlohmann::ordered_json::object();
    return record;
}

}  // namespace kelvo::autopilot
