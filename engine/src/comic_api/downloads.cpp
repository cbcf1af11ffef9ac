// The chapter download queue: jobs of this engine run in memory, one worker taking chapters one at a time,
// and downloads.json listing the chapters that landed.

#include <cxxabi.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <typeinfo>
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/assembly.hpp"
#include "api/request_body.hpp"
#include "async/jobs.hpp"
#include "async/pools.hpp"
#include "comic_api/state.hpp"
#include "log/log.hpp"
#include "models/record.hpp"
#include "models/request_records.hpp"
#include "store/settings_access.hpp"
#include "store/store.hpp"

namespace kelvo::comic_api {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using httpd::Request;
using httpd::Response;
using httpd::Task;

namespace {

constexpr const char* INTERRUPTED = "The engine stopped before this chapter was downloaded. Queue it again.";

struct DownloadRoutes {
    std::shared_ptr<State> state;

    Task<Response> download(Request& request);
    Task<Response> downloads(Request&);
};

Task<void> settle_at_start(std::shared_ptr<State> state);

}  // namespace

void register_download_routes(api::Assembly& a, std::shared_ptr<State> state) {
    // No download runs before the server listens: the jobs still noted were cut short by a kill.
    a.app.on_startup([state] { return settle_at_start(state); });
    auto routes = std::make_shared<DownloadRoutes>(DownloadRoutes{std::move(state)});
    a.routes.post(
        api::Row::suwayomi_download, "/api/suwayomi/downloads",
        [routes](Request& request) { return routes->download(request); },
        {.name = "suwayomi_download", .body_schema = models::schema_name<models::SuwayomiDownloadRequest>()});
    a.routes.get(
        api::Row::suwayomi_downloads, "/api/suwayomi/downloads",
        [routes](Request& request) { return routes->downloads(request); }, {.name = "suwayomi_downloads"});
}

boost::asio::awaitable<Downloads> read_downloads(const State& state, std::vector<std::string> keys) {
    const fs::path file = state.record_path();
    auto work = [file, keys = std::move(keys)] {
        Downloads out;
        out.record = suwayomi::load_record(file);
        if (!out.record.is_object()) out.record = Json::object();
        for (const auto& key : keys) {
            const Json member = out.record.value(key, Json());
            if (!member.is_object() || member.empty()) continue;
            const Json folder = member.value("folder", Json());
            if (folder.is_string()) out.files[key] = suwayomi::downloaded_pages(folder.get<std::string>());
        }
        return out;
    };
    co_return co_await async::run_on(async::io_pool(), std::move(work));
}

Json chapter_state(const State& state, const Json& chapter, const Downloads& downloads) {
    const std::string key = id_key(chapter.value("id", Json()));
    Json out = chapter;
    out["downloaded"] = false;
    out["files"] = Json::array();
    out["job"] = state.jobs.value(key, Json());
    const auto found = downloads.files.find(key);
    if (found == downloads.files.end() || found->second.empty()) return out;
    out["downloaded"] = true;
    Json files = Json::array();
    for (const auto& f : found->second) files.push_back(f.string());
    out["files"] = std::move(files);
    out["folder"] = downloads.record[key]["folder"];
    return out;
}

namespace {

// "<type>: <text>" of the exception being handled.
std::string current_failure() {
    std::string type = "unknown";
    if (const std::type_info* info = abi::__cxa_current_exception_type()) {
        int status = 0;
        std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(info->name(), nullptr, nullptr, &status),
                                                        &std::free);
        type = status == 0 && name ? name.get() : info->name();
    }
    return type + ": " + async::describe(std::current_exception());
}

// The next item of the queue, waiting for one when it is empty.
asio::awaitable<Json> next_item(std::shared_ptr<State> state) {
    while (state->queue.empty()) {
        state->wake->expires_at(asio::steady_timer::time_point::max());
        boost::system::error_code ignored;
        co_await state->wake->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    Json item = std::move(state->queue.front());
    state->queue.pop_front();
    co_return item;
}

// Writes down the jobs not finished yet (but `ended`, whose end is about to be shown), and the folder of the
// chapter in work, each write holding the table as it is when its turn comes; the next start reads them
// (settle_at_start).
asio::awaitable<void> note_unfinished(std::shared_ptr<State> state, std::string ended = {}) {
    auto lock = co_await state->journal_lock.lock();
    Json note = Json::object();
    for (const auto& [key, job] : state->jobs.items()) {
        const Json phase = job.value("state", Json());
        if (key == ended || (phase != "queued" && phase != "downloading")) continue;
        Json entry = job;
        if (key == state->in_work) entry["folder"] = state->in_work_folder.string();
        note[key] = std::move(entry);
    }
    auto write = [file = state->unfinished_path(), note = std::move(note)] { suwayomi::save_record(file, note); };
    co_await async::run_on(async::io_pool(), std::move(write));
}

// As note_unfinished, for callers that go on whatever happens: the jobs stay as they are in memory, and only
// a kill before they end would lose them.
asio::awaitable<void> try_note_unfinished(std::shared_ptr<State> state, std::string ended = {}) {
    try {
        co_await note_unfinished(std::move(state), std::move(ended));
    } catch (...) {
        log::get("server")->warn("Could not note the unfinished chapter downloads: {}",
                                 async::describe(std::current_exception()));
    }
}

// Downloads one queued chapter and records it; gives its folder and the number of pages saved.
asio::awaitable<std::pair<fs::path, std::size_t>> download_one(std::shared_ptr<State> state, const Json& item,
                                                               const std::string& key) {
    const auto settings = store::current_settings(state->store);
    const suwayomi::Client client(settings.suwayomi.url, settings.suwayomi.username, settings.suwayomi.password);
    const Json& chapter = item["chapter"];
    const Json title = item["manga_title"];
    const fs::path root = store::suwayomi_download_root(settings);
    const fs::path folder = suwayomi::chapter_dir(
        root, title.is_string() ? std::optional<std::string>(title.get<std::string>()) : std::nullopt, chapter);
    suwayomi::DownloadOptions options;
    options.on_page = [state, key](int done, int total) -> asio::awaitable<void> {
        Json& job = state->jobs[key];
        job["done"] = done;
        job["total"] = total;
        co_return;
    };
    // Noted again once the download has chosen its folder, before anything is made for it.
    options.on_folder = [state](const fs::path& chosen) -> asio::awaitable<void> {
        state->in_work_folder = chosen;
        co_await note_unfinished(state);
    };
    const suwayomi::ChapterMark mark{item["manga_id"].get<std::int64_t>(), chapter["id"].get<std::int64_t>()};
    // Noted before its ".part" folder exists, so that a kill from here on leaves nothing behind.
    state->in_work = key;
    state->in_work_folder = folder;
    co_await note_unfinished(state);
    const auto landed = co_await suwayomi::download_chapter(client, mark, root, folder, std::move(options));
    const Json name = chapter.value("name", Json());
    Json member{{"folder", landed.folder.string()},
                {"pages", landed.pages.size()},
                {"manga_id", item["manga_id"]},
                {"manga_title", item["manga_title"]},
                {"name", name.is_string() ? name : Json("")}};
    const fs::path record = state->record_path();
    co_await async::run_on(async::io_pool(), [&record, &key, &member] {
        Json all = suwayomi::load_record(record);
        if (!all.is_object()) all = Json::object();
        all[key] = member;
        suwayomi::save_record(record, all);
    });
    co_return std::make_pair(landed.folder, landed.pages.size());
}

asio::awaitable<void> worker(std::shared_ptr<State> state) {
    for (;;) {
        const Json item = co_await next_item(state);
        const std::string key = id_key(item["chapter"].value("id", Json()));
        state->jobs[key]["state"] = "downloading";
        state->jobs[key]["done"] = 0;
        std::optional<std::pair<fs::path, std::size_t>> landed;
        std::string failure;
        try {
            landed = co_await download_one(state, item, key);
        } catch (...) {
            log::get("server")->error("Suwayomi download failed for chapter {}\n{}", key, current_failure());
            failure = async::describe(std::current_exception());
        }
        // The job's end is shown once it is no longer noted as unfinished, so a kill never undoes it.
        state->in_work.clear();
        co_await try_note_unfinished(state, key);
        Json& job = state->jobs[key];
        if (landed) {
            job["state"] = "done";
            job["folder"] = landed->first.string();
            job["done"] = landed->second;
            job["total"] = landed->second;
        } else {
            job["state"] = "error";
            job["error"] = failure;
        }
    }
}

void ensure_worker(const std::shared_ptr<State>& state, const asio::any_io_executor& loop) {
    if (!state->wake) state->wake = std::make_unique<asio::steady_timer>(loop);
    if (state->worker_running) return;
    state->worker_running = true;
    async::spawn_job(loop, "server", worker(state), [state](std::exception_ptr) { state->worker_running = false; });
}

// The job's expected page count at creation: pageCount unless missing, null or 0.
Json expected_pages(const Json& chapter) {
    const Json count = chapter.value("pageCount", Json());
    if (count.is_null() || (count.is_number() && count.get<double>() == 0.0)) return 0;
    return count;
}

Task<Response> DownloadRoutes::download(Request& request) {
    const auto body = api::body_as<models::SuwayomiDownloadRequest>(request);
    const std::int64_t manga_id = body.manga_id;
    const Json manga = co_await suwa(*state, [&manga_id](const suwayomi::Client& c) { return c.manga(manga_id, false); });
    const Json list =
        co_await suwa(*state, [&manga_id](const suwayomi::Client& c) { return c.chapters(manga_id, false); });
    std::map<std::string, Json> by_id;
    std::vector<std::string> keys;
    for (const auto& c : list) {
        keys.push_back(id_key(c.value("id", Json())));
        by_id.emplace(keys.back(), c);
    }
    const Downloads downloads = co_await read_downloads(*state, keys);
    const asio::any_io_executor loop = co_await asio::this_coro::executor;
    ensure_worker(state, loop);
    // Nothing suspends until every chapter is entered, so a chapter is never queued twice.
    const Json title = manga.value("title", Json());
    int queued = 0;
    for (const std::int64_t id : body.chapter_ids) {
        const std::string key = std::to_string(id);
        const auto chapter = by_id.find(key);
        if (chapter == by_id.end()) continue;
        const Json job = state->jobs.value(key, Json());
        if (job.is_object() && (job["state"] == "queued" || job["state"] == "downloading")) continue;
        if (chapter_state(*state, chapter->second, downloads)["downloaded"] == true) continue;
        const Json name = chapter->second.value("name", Json());
        state->jobs[key] = Json{{"state", "queued"},
                                {"done", 0},
                                {"total", expected_pages(chapter->second)},
                                {"error", ""},
                                {"manga_id", manga_id},
                                {"manga_title", title},
                                {"name", name.is_string() ? name : Json("")}};
        state->queue.push_back(Json{{"chapter", chapter->second}, {"manga_id", manga_id}, {"manga_title", title}});
        ++queued;
    }
    if (queued > 0) {
        state->wake->cancel();
        co_await try_note_unfinished(state);
    }
    co_return api::json_answer(Json{{"queued", queued}});
}

// The jobs a killed engine left unfinished come back as failed, with a sentence saying so; the ".part"
// folder of the one in work is removed, inside the download folder only.
Task<void> settle_at_start(std::shared_ptr<State> state) {
    const fs::path file = state->unfinished_path();
    Json note;
    try {
        const fs::path root = store::suwayomi_download_root(store::current_settings(state->store));
        note = co_await async::run_on(async::io_pool(), [&file, &root] {
            Json noted = suwayomi::load_record(file);
            if (!noted.is_object()) noted = Json::object();
            for (const auto& [key, entry] : noted.items()) {
                if (!entry.is_object()) continue;
                const Json folder = entry.value("folder", Json());
                const Json manga = entry.value("manga_id", Json());
                std::int64_t chapter_id = 0;
                const auto parsed = std::from_chars(key.data(), key.data() + key.size(), chapter_id);
                if (!folder.is_string() || !manga.is_number_integer() || parsed.ec != std::errc() ||
                    parsed.ptr != key.data() + key.size())
                    continue;
                suwayomi::settle_cut_download(root, folder.get<std::string>(),
                                              {manga.get<std::int64_t>(), chapter_id});
            }
            std::error_code ignored;
            fs::remove(file, ignored);
            return noted;
        });
    } catch (...) {
        // The engine starts all the same; the note stays for the next start.
        log::get("server")->error("Could not settle the chapter downloads a stop cut short: {}",
                                  async::describe(std::current_exception()));
        co_return;
    }
    for (const auto& [key, entry] : note.items()) {
        const bool chapter_key = !key.empty() && key.size() < 19 &&
                                 std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!chapter_key || !entry.is_object()) continue;
        state->jobs[key] = Json{{"state", "error"},
                                {"done", entry.value("done", Json(0))},
                                {"total", entry.value("total", Json(0))},
                                {"error", INTERRUPTED},
                                {"manga_id", entry.value("manga_id", Json())},
                                {"manga_title", entry.value("manga_title", Json())},
                                {"name", entry.value("name", Json(""))}};
    }
}

Task<Response> DownloadRoutes::downloads(Request&) {
    Json out = Json::array();
    for (const auto& [key, job] : state->jobs.items()) {
        Json entry{{"chapter_id", std::stoll(key)}};
        for (const auto& [k, v] : job.items()) entry[k] = v;
        out.push_back(std::move(entry));
    }
    co_return api::json_answer(out);
}

}  // namespace

}  // namespace kelvo::comic_api
