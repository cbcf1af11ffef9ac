#pragma once
// A whole autopilot run over scripted fake jobs on a store of its own: what `kelvo-autopilot sim` prints and
// what the run tests drive.

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "autopilot/run.hpp"

namespace kelvo::autopilot {

struct Scenario {
    int chapters = 3;
    std::map<std::string, int> fail;        ///< stage -> chapter number whose job fails ("analyze" -> 3)
    std::set<int> no_lines;                 ///< chapters whose script job writes only blank lines
    std::string mode = "automated";
    std::vector<std::string> answers;       ///< review answers, in order; "continue" once they run out
    bool overlap = true;
    std::string stop_at;                    ///< "review": stop at the first review point
    bool build = false;                     ///< build the timeline (the fake writer)
    std::string delete_at;                  ///< "analyze:2": the project is deleted when that job ends
    std::size_t filler_bytes = 0;           ///< other projects of about this size in the map
    bool quiet = false;                     ///< keep no job events (long runs)
    std::function<void(const std::filesystem::path& data_dir)> before_end_write;  ///< see Run
    std::string authorization = "Bearer tk1";
};

struct SimResult {
    Json project;                           ///< the stored project at the end (null when deleted)
    bool registered = false;                ///< the run was still registered at its end
    std::vector<std::string> events;        ///< "start analyze 1", "end analyze 1", ...
    std::vector<std::string> authorizations;  ///< what each analysis and script job was given
    std::filesystem::path data_dir;         ///< removed with the result
    std::size_t writes = 0;                 ///< store writes of the run and its fake jobs
    double run_seconds = 0;                 ///< from the start of the run to its end
    ~SimResult();
};

/// Runs the scenario to its end. `print` gets each job's start and end as they happen.
std::unique_ptr<SimResult> simulate(const Scenario& scenario, const std::function<void(const std::string&)>& print = {});

/// A project of about `bytes` of document text, for a map of realistic size.
Json filler_project(const std::string& pid, std::size_t bytes);

/// Checks that pass: a model, a ready voice, no editor folder.
PlanServices fake_checks();

/// The fakes of `simulate` over `store`, recording into `result`.
RunServices fake_services(store::Store& store, const Scenario& scenario, SimResult& result,
                          const std::function<void(const std::string&)>& print);

}  // namespace kelvo::autopilot
