#include "autopilot_routes/landed_services.hpp"

#include "match_jobs/match_jobs.hpp"
#include "story_jobs/story_jobs.hpp"

namespace kelvo::autopilot {

RunServices landed_services(match_jobs::Context& matching, story_jobs::Context& stories) {
    RunServices s;
    s.run_match = [&matching](std::string pid, std::string cid) {
        return match_jobs::run_match(matching, std::move(pid), std::move(cid));
    };
    s.run_analysis = [&stories](std::string pid, std::string cid, std::string authorization) {
        return story_jobs::run_analysis(stories, std::move(pid), std::move(cid), std::move(authorization));
    };
    s.run_script = [&stories](std::string pid, std::string cid, std::string authorization) {
        return story_jobs::run_script(stories, std::move(pid), std::move(cid), std::move(authorization));
    };
    return s;
}

}  // namespace kelvo::autopilot
