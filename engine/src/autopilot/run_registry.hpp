#pragma once
// The running autopilot runs as the rest of the engine sees them. The runs themselves live with the
// autopilot; settings changes reach them through this registry.

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "models/dict.hpp"

namespace kelvo::autopilot {

/// One running autopilot run. Loop thread only.
class AutopilotRun {
public:
    virtual ~AutopilotRun() = default;

    /// "automated" or "supervised"; read by the run at each review point.
    virtual const std::string& mode() const = 0;
    virtual void set_mode(std::string mode) = 0;
    /// Whether the review event is set (it is cleared at each review point and set by `answer_review`).
    virtual bool reviewed() const = 0;
    /// Records `action` as the answer to the pending review and sets the review event; "continue_all" also
    /// switches the run to "automated" and counts as "continue". Always returns true.
    virtual bool answer_review(std::string_view action) = 0;
    /// A later request's bearer value, for the cloud jobs the run starts from now on. Held in memory only.
    virtual void set_authorization(std::string) {}
};

/// Running runs by project id, in the order they started. An entry lives while its run's task runs.
using RunRegistry = models::Dict<std::shared_ptr<AutopilotRun>>;

/// The autopilot record inside a project document: created as an empty object when the document has none,
/// and given an empty "lanes" object when it has none.
nlohmann::ordered_json& run_state(nlohmann::ordered_json& doc);

}  // namespace kelvo::autopilot
