#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/pools.hpp"
#include "log/log.hpp"
#include "models/ids.hpp"
#include "store/settings_access.hpp"
#include "store/store.hpp"
#include "youtube/publishing.hpp"
#include "youtube/routes.hpp"
#include "youtube/youtube.hpp"

namespace kelvo::youtube::publishing {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// What the names of a project are made of; the rest of the document stays on the loop.
Json naming_part(const Json& doc) {
    Json part{{"id", member(doc, "id")}, {"title", member(doc, "title")}, {"export_path", member(doc, "export_path")}};
    const Json& name = member(member(member(doc, "motion"), "project"), "project_name");
    if (!name.is_null()) part["motion"] = Json{{"project", Json{{"project_name", name}}}};
    return part;
}

struct Find {
    std::string pid;
    fs::path video;
    youtube::FileState state;  // as the watch saw it and ffprobe read it
};

// One pass. The folder work (listing, settling, probing, folding, matching) runs on the I/O pool with the
// watcher, which no one else touches meanwhile; the loop reads the settings and the projects and writes the
// picks.
asio::awaitable<void> scan(Shared st) {
    if (st->scanning) co_return;
    st->scanning = true;
    struct Done {
        Publishing& st;
        ~Done() { st.scanning = false; }
    } done{*st};

    const models::Settings s = store::current_settings(st->store);
    const models::YouTubeSettings& yt = s.youtube;
    if (!yt.enabled || yt.watch_folder.empty() || yt.refresh_token.empty()) co_return;
    auto look = [folder = fs::path(yt.watch_folder), watcher = std::exchange(st->watcher, {})]() mutable {
        std::vector<fs::path> ready = watcher.settled(youtube::videos_in(folder));
        return std::make_pair(std::move(watcher), std::move(ready));
    };
    auto [watcher, settled] = co_await async::run_on(async::io_pool(), std::move(look));
    st->watcher = std::move(watcher);
    if (settled.empty()) co_return;

    std::vector<Json> naming;
    std::map<std::string, Json> records;
    for (const Json& doc : st->store.all_projects()) {
        naming.push_back(naming_part(doc));
        records[text_of(member(doc, "id"))] = record_of(doc);
    }
    auto choose = [watcher = std::exchange(st->watcher, {}), settled = std::move(settled), naming = std::move(naming),
                   tools = st->tools]() mutable {
        std::vector<Find> finds;
        auto holds_video = [&](const fs::path& file) { return watcher.holds_video(file, tools); };
        for (auto& [pid, path] : youtube::match(naming, settled, holds_video))
            finds.push_back({pid, path, watcher.sizes.at(path.string())});
        return std::make_pair(std::move(watcher), std::move(finds));
    };
    auto [probed, finds] = co_await async::run_on(async::io_pool(), std::move(choose));
    st->watcher = std::move(probed);

    for (const Find& find : finds) {
        const Json& record = records[find.pid];
        const Json size = find.state.size;
        const std::string file = find.video.string();
        // Another file given the same name and size is a new find; a record kept before identities were is
        // judged by its path and size alone.
        const std::optional<youtube::FileState> known = found_identity(record);
        if (text_of(member(record, "video")) == file && member(record, "size") == size &&
            (!known || *known == find.state))
            continue;
        if (upload_pending(record)) continue;
        if (text_of(member(record, "dismissed")) == file && member(record, "dismissed_size") == size) continue;
        const bool again = !text_of(member(record, "video_id")).empty();
        const bool automatic = s.automation.mode == "automated" && !again;
        const store::Commit picked =
            set_publish(st->store, find.pid,
                        Json{{"video", file},
                             {"size", size},
                             {"found_at", models::_now()},
                             {"picked", false},
                             {"error", ""},
                             {"state", automatic ? "queued" : "review"},
                             {"again", again},
                             {"progress", 0},
                             {kIdentity, identity_json(find.state)}});
        co_await picked.durable();
        logger()->info("YouTube: found {} for project {} ({})", find.video.filename().string(), find.pid,
                       automatic ? "uploading" : "waiting for review");
        if (automatic) start_upload(st, find.pid);
    }
}

asio::awaitable<void> watch_loop(std::weak_ptr<Publishing> weak) {
    for (;;) {
        std::shared_ptr<asio::steady_timer> timer;
        {
            Shared st = weak.lock();
            if (!st) co_return;
            std::string failure;
            try {
                co_await scan(st);
            } catch (const std::exception& e) {
                failure = e.what();
            }
            if (!failure.empty()) logger()->error("YouTube folder watch failed: {}", failure);
            timer = st->watch_timer;
        }
        // The application's end cancels the timer, which ends the loop.
        boost::system::error_code ec;
        timer->expires_after(std::chrono::seconds(YT_SCAN_SECONDS));
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
    }
}

}  // namespace

asio::awaitable<void> youtube_scan(Shared st) {
    if (st) co_await scan(st);
}

asio::awaitable<void> watch_for_videos(Shared st) {
    if (!st || st->watch_timer) co_return;
    st->watch_timer = std::make_shared<asio::steady_timer>(st->loop);
    asio::co_spawn(st->loop, watch_loop(st), asio::detached);
}

}  // namespace kelvo::youtube::publishing
