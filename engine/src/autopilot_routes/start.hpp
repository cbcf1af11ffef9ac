#pragma once
// The one place an autopilot run begins: the busy test, the series script, the plan, the opening record and
// the registration of the run, and the hand-over from a panel distribution that asked to run on.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "autopilot/run.hpp"
#include "models/request_records.hpp"

namespace kelvo::autopilot {

/// What a start works with. Lives as long as the application; used on the loop only.
struct Starter {
    store::Store& store;
    RunRegistry& runs;
    boost::asio::any_io_executor loop;
    std::filesystem::path storage_dir;
    PlanServices checks;
    RunServices services;
    /// Spreads the series script over the chapters still without lines; the numbers of those that got some.
    std::function<std::vector<std::int64_t>(models::Project& project)> apply_full_script;
    /// The plan of `project`; `autopilot_plan` over `checks` and `storage_dir` when unset.
    std::function<boost::asio::awaitable<Json>(models::Project project, models::Settings settings, CheckOptions options)>
        plan;
};

/// The plan as a start or the plan route takes it.
boost::asio::awaitable<Json> plan_of(Starter& starter, models::Project project, models::Settings settings,
                                     CheckOptions options);

/// Starts a run of `steps` on project `pid` and answers the project as stored after the start. Refuses with
/// HttpError: 404 "Project not found", 409 "A project job is already running.", 400 with the plan's problems,
/// 401 when the run must ask the cloud service and `authorization` is no bearer token. The run holds
/// `authorization` in memory only.
boost::asio::awaitable<models::Project> start_autopilot(Starter& starter, std::string pid, models::AutopilotRequest body,
                                                        std::vector<std::string> steps, std::string authorization);

/// As start_autopilot, answering the project as stored after the start in the JSON text the routes send.
boost::asio::awaitable<std::string> start_autopilot_text(Starter& starter, std::string pid,
                                                         models::AutopilotRequest body, std::vector<std::string> steps,
                                                         std::string authorization);

/// After a distribution that asked to run on: starts a run of every step on the whole project; a refusal
/// becomes the project's production error ("The autopilot didn't start: " and the refusal's sentence).
boost::asio::awaitable<void> chain_autopilot(Starter& starter, std::string pid, std::string authorization);

}  // namespace kelvo::autopilot
