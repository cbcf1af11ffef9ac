#include "match_jobs/match_jobs.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "api/project_access.hpp"
#include "async/jobs.hpp"
#include "async/parallel.hpp"
#include "async/pools.hpp"
#include "errors/errors.hpp"
#include "httpd/server.hpp"
#include "log/log.hpp"
#include "match_jobs/progress.hpp"
#include "models/ids.hpp"
#include "scripts/scripts.hpp"
#include "store/store.hpp"
#include "text/numbers.hpp"

namespace kelvo::match_jobs {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using panel_match::PageInfo;
using panel_match::StripMatch;

namespace {

auto logger() { return log::get("server"); }

std::string text_id(const Json& record) {
    auto id = record.is_object() ? record.find("id") : record.end();
    return id != record.end() && id->is_string() ? id->get<std::string>() : std::string();
}

models::PanelMatch to_record(const StripMatch& m) {
    models::PanelMatch record;
    record.page_id = m.page_id;
    record.top = m.top;
    record.bottom = m.bottom;
    record.left = m.left;
    record.right = m.right;
    record.score = m.score;
    return record;
}

std::vector<models::Panel> panels_by_order(const models::Chapter& chapter) {
    std::vector<models::Panel> panels = chapter.panels;
    std::stable_sort(panels.begin(), panels.end(), [](const auto& a, const auto& b) { return a.order < b.order; });
    return panels;
}

// Runs a matcher call on the CPU pool. A run decodes and frees hundreds of megabytes of pictures and
// buffers on many threads; afterwards, whether it failed or not, the free pages the heap keeps go back to
// the system.
template <class Work>
asio::awaitable<std::invoke_result_t<Work&>> run_matcher(Work& work) {
    struct GiveBack {
        ~GiveBack() { httpd::give_back_free_memory(); }
    } give_back;
    co_return co_await async::run_on(async::cpu_pool(), work);
}

// Steps of one chapter's match up to its stored result; every failure is thrown.
asio::awaitable<void> match_and_store(Context& ctx, const std::string& pid, const std::string& cid) {
    models::Project project = api::get_project(ctx.store, pid);
    const models::Chapter& chapter = api::get_chapter(project, cid);
    const std::vector<models::Panel> panels = panels_by_order(chapter);
    const std::vector<PageInfo> pages = _page_infos(chapter);
    if (panels.empty() || pages.empty()) throw UserError("Add both the raw chapter and its cut panels first.");

    // Context pictures are drawn from the old match; they go whether this run succeeds or not.
    std::error_code ignored;
    fs::remove_all(panels::chapter_folder(ctx.storage_dir, pid, cid, "context"), ignored);

    std::vector<std::string> paths;
    for (const auto& panel : panels) paths.push_back(panel.file_path);
    auto report = _progress_reporter(ctx.loop, [&store = ctx.store, pid, cid](int percent) {
        store.write_chapter(pid, cid, Json{{"match_progress", percent}}, store::Stamp::keep);
    });
    const auto& matcher = ctx.workers.match_chapter;
    auto work = [&] { return matcher(pages, paths, report); };
    const panel_match::ChapterMatch result = co_await run_matcher(work);
    if (result.matches.size() != panels.size())
        throw std::runtime_error("The matcher returned " + std::to_string(result.matches.size()) + " results for " +
                                 std::to_string(panels.size()) + " panels.");

    std::map<std::string, const std::optional<StripMatch>*> by_id;
    std::size_t found = 0;
    for (std::size_t i = 0; i < panels.size(); ++i) {
        by_id[panels[i].id] = &result.matches[i];
        if (result.matches[i]) ++found;
    }
    // The fresh read, the stale check and the write are one store operation: nothing can slip in between,
    // and every field this job does not own stays as the other writers left it.
    const auto store_matches = [&](Json&, Json& stored) {
        Json& stored_panels = stored["panels"];
        if (!stored_panels.is_array()) stored_panels = Json::array();
        std::set<std::string> now;
        for (const Json& panel : stored_panels) now.insert(text_id(panel));
        std::set<std::string> matched;
        for (const auto& [id, entry] : by_id) matched.insert(id);
        if (now != matched) throw UserError("The panels changed while matching. Match again.");
        for (Json& panel : stored_panels) {
            const auto& entry = *by_id.at(text_id(panel));
            panel["match"] = entry ? models::model_dump(to_record(*entry)) : Json(nullptr);
        }
        stored["strip_width"] = result.strip_width;
        stored["match_state"] = "done";
        stored["match_progress"] = 100;
        stored["match_error"] = "";
    };
    co_await ctx.store.write_chapter(pid, cid, store_matches, store::Stamp::now, store::IfMissing::fail).durable();
    logger()->info("Matched {} of {} panels {} ch {}", found, panels.size(), pid, cid);
}

asio::awaitable<void> match_all_steps(Context& ctx, const std::string& pid, const std::vector<std::string>& ids) {
    std::vector<std::string> failed;
    const std::size_t n = ids.size();
    for (std::size_t k = 1; k <= n; ++k) {
        const std::string& cid = ids[k - 1];
        const store::Commit started = ctx.store.write_chapter(
            pid, cid, Json{{"match_state", "matching"}, {"match_progress", 0}, {"match_error", ""}},
            store::Stamp::keep);
        co_await started.durable();
        if (!co_await run_match(ctx, pid, cid)) {
            models::Project project = api::get_project(ctx.store, pid);
            const models::Chapter& chapter = api::get_chapter(project, cid);
            failed.push_back("Chapter " + std::to_string(chapter.number) + ": " + chapter.match_error);
        }
        const auto percent = static_cast<std::int64_t>(text::py_round(static_cast<double>(k) / n * 100.0));
        const store::Commit progressed = ctx.store.patch_project(pid, Json{{"production_progress", percent}});
        co_await progressed.durable();
    }
    std::string joined;
    for (const auto& line : failed) joined += (joined.empty() ? "" : " ") + line;
    const store::Commit ended = ctx.store.patch_project(
        pid, Json{{"production_status", failed.empty() ? "idle" : "error"}, {"production_error", joined}});
    co_await ended.durable();
}

struct Row {
    std::string path;
    std::optional<StripMatch> match;
    std::string line;
};

asio::awaitable<void> distribute_steps(Context& ctx, const std::string& pid, const std::vector<std::string>& chapter_ids,
                                       const std::vector<std::string>& paths,
                                       const std::optional<std::vector<std::string>>& script,
                                       api::ProjectLocks::Lock* held) {
    models::Project project = api::get_project(ctx.store, pid);
    std::vector<std::vector<PageInfo>> chapters;
    for (const auto& cid : chapter_ids) chapters.push_back(_page_infos(api::get_chapter(project, cid)));

    auto report = _progress_reporter(ctx.loop, [&store = ctx.store, pid](int percent) {
        store.patch_project(pid, Json{{"production_progress", static_cast<std::int64_t>(text::py_round(percent * 0.8))}});
    });
    const auto& distribute = ctx.workers.distribute;
    auto work = [&] { return distribute(chapters, paths, report); };
    const panel_match::Distribution result = co_await run_matcher(work);
    if (result.chapter_of.size() != paths.size() || result.matches.size() != paths.size() ||
        result.strip_widths.size() != chapter_ids.size())
        throw std::runtime_error("The matcher's result does not fit the panels and chapters it was given.");

    std::vector<std::vector<Row>> rows(chapter_ids.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const std::size_t owner = result.chapter_of[i];
        if (owner >= rows.size()) throw std::runtime_error("The matcher named a chapter it was not given.");
        rows[owner].push_back(Row{paths[i], result.matches[i], script ? (*script)[i] : std::string()});
    }

    std::vector<std::vector<models::Panel>> made(chapter_ids.size());
    std::size_t imported = 0;
    const auto& import = ctx.workers.import_panel;
    for (std::size_t c = 0; c < chapter_ids.size(); ++c) {
        const std::string& cid = chapter_ids[c];
        std::int64_t k = 0;
        for (const Row& row : rows[c]) {
            ++k;
            const std::string idx = panels::panel_index(k);
            auto store_file = [&] { return import(ctx.storage_dir, pid, cid, fs::path(row.path), idx); };
            const panels::PanelFile file = co_await async::run_on(async::cpu_pool(), store_file);
            models::Panel panel;
            panel.order = k;
            panel.filename = file.filename;
            panel.path = file.path;
            panel.file_path = file.file_path;
            if (row.match) panel.match = to_record(*row.match);
            made[c].push_back(std::move(panel));
            ++imported;
            const double share = static_cast<double>(imported) / static_cast<double>(paths.size()) * 19.0;
            ctx.store.patch_project(pid, Json{{"production_progress", 80 + static_cast<std::int64_t>(text::py_round(share))}});
        }
    }

    // From here to the run's start nothing else may change the project, so no other job slips in
    // between the end of the distribution and the autopilot's start.
    if (held) *held = co_await ctx.locks->lock(pid);
    // One store operation writes the chosen chapters' panels, matches and lines and the project's state;
    // everything else in the document stays as other writers left it.
    store::Updated updated = ctx.store.update_project(pid, [&](Json& doc) {
        for (std::size_t c = 0; c < chapter_ids.size(); ++c) {
            if (!store::find_chapter(doc, chapter_ids[c])) throw HttpError(404, "Chapter not found");
        }
        if (script) doc["full_script"] = *script;
        for (std::size_t c = 0; c < chapter_ids.size(); ++c) {
            Json& stored = *store::find_chapter(doc, chapter_ids[c]);
            auto chapter = models::model_validate<models::Chapter>(stored);
            chapter.panels = made[c];
            chapter.strip_width = result.strip_widths[c];
            chapter.match_state = "done";
            chapter.match_progress = 100;
            chapter.match_error = "";
            std::vector<std::string> owned{"panels", "strip_width", "match_state", "match_progress", "match_error"};
            if (script) {
                std::vector<std::string> lines;
                for (const Row& row : rows[c]) lines.push_back(row.line);
                scripts::_set_imported_script(chapter, lines);
                owned.insert(owned.end(), {"segments", "standard_segments", "status", "export_path", "video"});
            }
            const Json dumped = models::model_dump(chapter);
            for (const auto& key : owned) stored[key] = dumped.at(key);
        }
        doc["production_status"] = "idle";
        doc["production_progress"] = 100;
        doc["updated_at"] = models::_now();
    });
    if (!updated.doc) throw HttpError(404, "Project not found");
    co_await updated.commit.durable();
    logger()->info("Split {} panels across {} chapters {}", paths.size(), chapter_ids.size(), pid);
}

}  // namespace

panel_match::Threads matcher_threads() { return async::Threads::on_cpu_pool(async::cpu_pool_size()); }

std::vector<PageInfo> _page_infos(const models::Chapter& chapter) {
    std::vector<models::RawPage> pages = chapter.raw_pages;
    std::stable_sort(pages.begin(), pages.end(), [](const auto& a, const auto& b) { return a.order < b.order; });
    std::vector<PageInfo> infos;
    for (const auto& page : pages) {
        infos.push_back(PageInfo{page.id, page.file_path, static_cast<int>(page.width), static_cast<int>(page.height)});
    }
    return infos;
}

asio::awaitable<bool> run_match(Context& ctx, std::string pid, std::string cid) {
    std::exception_ptr failure;
    try {
        co_await match_and_store(ctx, pid, cid);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return true;
    const std::string reason = async::error_text(failure);
    logger()->error("Matching failed {} ch {}: {}", pid, cid, reason);
    const Json fields{{"match_state", "error"}, {"match_progress", 0}, {"match_error", "Matching failed: " + reason}};
    co_await store::store_final_state(ctx.store, store::chapter_fields_write(ctx.store, pid, cid, fields),
                                      "matching failure");
    co_return false;
}

asio::awaitable<void> run_match_all(Context& ctx, std::string pid, std::vector<std::string> ids) {
    std::exception_ptr failure;
    try {
        co_await match_all_steps(ctx, pid, ids);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    const std::string reason = async::error_text(failure);
    logger()->error("Matching the project failed {}: {}", pid, reason);
    const Json fields{{"production_status", "error"}, {"production_error", "Matching failed: " + reason}};
    co_await store::store_final_state(ctx.store, store::project_fields_write(ctx.store, pid, fields),
                                      "project matching failure");
}

asio::awaitable<void> run_distribute(Context& ctx, std::string pid, std::vector<std::string> chapter_ids,
                                     std::vector<std::string> paths, std::optional<std::vector<std::string>> script,
                                     bool then_run, std::string authorization) {
    const bool hand_over = then_run && ctx.chain_autopilot;
    api::ProjectLocks::Lock held;
    std::exception_ptr failure;
    try {
        co_await distribute_steps(ctx, pid, chapter_ids, paths, script, hand_over && ctx.locks ? &held : nullptr);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        if (hand_over) co_await ctx.chain_autopilot(pid, std::move(authorization));
        co_return;
    }
    const std::string reason = async::error_text(failure);
    logger()->error("Splitting panels failed {}: {}", pid, reason);
    const Json fields{{"production_status", "error"}, {"production_error", "Splitting the panels failed: " + reason}};
    co_await store::store_final_state(ctx.store, store::project_fields_write(ctx.store, pid, fields),
                                      "distribution failure");
}

}  // namespace kelvo::match_jobs
