#pragma once
// Matching and distribution jobs: the matcher run as background work on the event loop, with its state and
// progress in the project document. Each job writes only the fields it owns, through single store operations,
// so a change another route or job makes meanwhile survives; each ends with a final state even when its own
// writes fail.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "api/project_locks.hpp"
#include "models/project_records.hpp"
#include "panel_match/distribution.hpp"
#include "panel_match/locate.hpp"
#include "panels/storage.hpp"

namespace kelvo::store {
class Store;
class Commit;
}  // namespace kelvo::store

namespace kelvo::match_jobs {

using Progress = std::function<void(double)>;

/// The matcher's threads in the engine: the job's own CPU-pool worker and the pool's other workers.
panel_match::Threads matcher_threads();

/// The blocking work the jobs run on the CPU pool.
struct Workers {
    std::function<panel_match::ChapterMatch(const std::vector<panel_match::PageInfo>&,
                                            const std::vector<std::string>&, const Progress&)>
        match_chapter = [](const auto& pages, const auto& paths, const Progress& p) {
            return panel_match::match_chapter(pages, paths, p, matcher_threads());
        };
    std::function<panel_match::Distribution(const std::vector<std::vector<panel_match::PageInfo>>&,
                                            const std::vector<std::string>&, const Progress&)>
        distribute = [](const auto& chapters, const auto& paths, const Progress& p) {
            return panel_match::distribute(chapters, paths, p, matcher_threads());
        };
    std::function<panels::PanelFile(const std::filesystem::path&, std::string_view, std::string_view,
                                    const std::filesystem::path&, std::string_view)>
        import_panel = [](const auto& storage, std::string_view pid, std::string_view cid, const auto& src,
                          std::string_view idx) { return panels::import_panel_file(storage, pid, cid, src, idx); };
};

/// What the jobs work with. Lives as long as the application; used on the loop only.
struct Context {
    store::Store& store;
    std::filesystem::path storage_dir;
    boost::asio::any_io_executor loop;  ///< the store's event loop (an io_context executor)
    Workers workers;
    /// Awaited after a successful distribution asked to run on (`then_run`), with the Authorization of the
    /// request that asked; nothing happens while unset.
    std::function<boost::asio::awaitable<void>(std::string pid, std::string authorization)> chain_autopilot;
    /// The request pipeline's project locks: a distribution that runs on holds its project's from before its
    /// last write until the run has started or its refusal is written, as one request would.
    std::shared_ptr<api::ProjectLocks> locks;
};

/// The chapter's raw pages as the matcher takes them, by `order` (stable).
std::vector<panel_match::PageInfo> _page_infos(const models::Chapter& chapter);

/// Matches one chapter whose match state a caller already set to "matching". On success the panels' matches,
/// `strip_width`, "done" and 100 are stored in one store operation, checked against the chapter's panels at
/// that moment (a changed panel set fails the job), and true is returned. On any failure the chapter gets
/// "error", 0 and "Matching failed: <reason>" and false is returned. Never throws.
boost::asio::awaitable<bool> run_match(Context& ctx, std::string pid, std::string cid);

/// Matches the chapters `ids` one after another (each already chosen by the caller), storing the project's
/// progress after each and "idle" or "error" with the chapters' failure lines at the end. A failure of its own
/// steps ends it with "error" and "Matching failed: <reason>". Never throws.
boost::asio::awaitable<void> run_match_all(Context& ctx, std::string pid, std::vector<std::string> ids);

/// Splits `paths` over the chapters `chapter_ids` (in number order), imports each chapter's panels with their
/// matches and, with `script`, its narration lines; progress 0-79 while matching, 80-99 while importing, then
/// "idle" and 100. A failure leaves the chapters as they were and the project "error" with "Splitting the
/// panels failed: <reason>". With `then_run`, a success hands over to `ctx.chain_autopilot` with
/// `authorization`, which is kept in memory only. Never throws.
boost::asio::awaitable<void> run_distribute(Context& ctx, std::string pid, std::vector<std::string> chapter_ids,
                                            std::vector<std::string> paths,
                                            std::optional<std::vector<std::string>> script, bool then_run,
                                            std::string authorization = {});

}  // namespace kelvo::match_jobs
