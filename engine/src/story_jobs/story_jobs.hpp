#pragma once
// Story analysis and narration script jobs: one cloud request each, run as background work on the event
// loop with their state in the chapter (status, progress, error). Each writes only the fields it owns, in
// single store operations, so changes made meanwhile by other writers survive; each ends with a final state,
// written again when the write fails, so no chapter stays "analyzing" or "scripting" until a restart.
// Neither the bearer token nor the provider key reaches a log line or a stored error.

#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "models/project_records.hpp"

namespace kelvo::store {
class Store;
}

namespace kelvo::story_jobs {

/// What the jobs work with. Lives as long as the application; used on the loop only.
struct Context {
    store::Store& store;
    boost::asio::any_io_executor loop;
};

/// Obtains the story analysis of chapter `cid` from the cloud service. The caller marks the chapter
/// "analyzing" first. The panels are renumbered 1 to n and stored before the request; the request carries
/// the receipt of the highest-numbered lower chapter holding cloud panel keys and whether this chapter is
/// analysed again. On success the analysis, receipt and panel keys are stored, the narration lines emptied,
/// the video and export path cleared, the chapter "analyzed" with 100, the project's cast replaced and its
/// story so far rebuilt. A chapter without panels ends "error" with "No panels to analyze"; any other
/// failure "error" with "Analysis failed: <reason>", leaving everything else as it was. `authorization` is
/// the Authorization header of the request that asked ("" without one). Never throws.
boost::asio::awaitable<void> run_analysis(Context& ctx, std::string pid, std::string cid,
                                          std::string authorization = {});

/// Obtains the narration lines of an analysed chapter, one per panel. The caller marks it "scripting". On
/// success the lines replace the chapter's (new ids, `origin` "generated", no audio), its video and export
/// path are cleared and it is "scripted" with no error; a chapter without analysis ends "error" with "Run
/// analysis first"; any other failure "error" with "Script generation failed: <reason>", keeping the old
/// lines. Never throws.
boost::asio::awaitable<void> run_script(Context& ctx, std::string pid, std::string cid,
                                        std::string authorization = {});

/// One line "Chapter <number>: <summary>" per chapter whose analysis has a non-empty summary (as stored,
/// untrimmed), by number (ties keep list order), joined by line feeds.
std::string _rebuild_story_so_far(const models::Project& project);

}  // namespace kelvo::story_jobs
