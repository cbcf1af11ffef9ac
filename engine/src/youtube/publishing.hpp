#pragma once
// What the files of the publishing routes share: one application's publishing state on the event loop, the
// project's publish record, and what each file offers the others. routes.cpp registers the rows and holds
// the publish form; sign_in.cpp the sign-in routes and page; upload_task.cpp the upload task; watch_loop.cpp
// the watch-folder passes. Everything here runs on the event loop.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include "httpd/http.hpp"
#include "models/settings_records.hpp"
#include "store/store.hpp"
#include "youtube/detail.hpp"
#include "youtube/youtube.hpp"

namespace kelvo::youtube::publishing {

using Json = nlohmann::ordered_json;
using detail::member;
using detail::text_of;

inline constexpr std::string_view kCallbackPath = "/api/youtube/oauth/callback";

struct PendingSignIn {
    std::string verifier;
    std::string redirect;
    double at = 0;
};

// One application's publishing state, all of it owned by the event loop.
struct Publishing {
    Publishing(store::Store& s, boost::asio::any_io_executor l, mp4_service::Tools t)
        : store(s), loop(std::move(l)), tools(std::move(t)) {}
    ~Publishing() {
        if (watch_timer) watch_timer->cancel();
    }

    store::Store& store;
    boost::asio::any_io_executor loop;
    mp4_service::Tools tools;                      // the watch folder's ffprobe
    std::map<std::string, PendingSignIn> pending;  // state value -> sign-in; at most one
    std::string signin_error;                       // the last failed sign-in's sentence
    std::map<std::string, std::shared_ptr<bool>> tasks;  // project id -> "finished" of its latest upload
    youtube::Watcher watcher;  // lent to the I/O pool during a pass
    bool scanning = false;     // a pass is under way; a pass asked for meanwhile does nothing
    std::shared_ptr<boost::asio::steady_timer> watch_timer;  // set once the watch loop runs
};
using Shared = std::shared_ptr<Publishing>;

/// The logger of the publishing work ("server").
std::shared_ptr<spdlog::logger> logger();

// ---- The publish record (routes.cpp) ----

/// The project's publish record; an empty one when it has none (or something that is not a record).
Json record_of(const Json& doc);
/// True while the record's upload is queued or running.
bool upload_pending(const Json& record);
/// The form the templates of the settings give the project.
Json publish_defaults(const Json& doc, const models::Settings& s);
/// `defaults` with the record's stored form members over them.
Json effective_form(Json defaults, const Json& record);
/// The record's member that names the file the watch folder found and probed, as `identity_json` writes it.
inline constexpr const char* kIdentity = "identity";
/// A found file's identity as the record keeps it.
Json identity_json(const youtube::FileState& state);
/// The identity the record keeps for a file the watch folder found; nullopt for a pick of the user's, and for a
/// record without a whole identity (one written before identities were kept), whose file is probed again.
std::optional<youtube::FileState> found_identity(const Json& record);
/// Merges `members` into the project's record; a project that is gone is left alone.
store::Commit set_publish(store::Store& store, std::string_view pid, const Json& members);

// ---- Sign-in (sign_in.cpp) ----

httpd::Handler status_route(Shared st);
httpd::Handler auth_start_route(Shared st);
httpd::Handler callback_route(Shared st);
httpd::Handler signout_route(Shared st);

// ---- Upload task (upload_task.cpp) ----

/// True while the project's latest upload task has not finished.
bool running(const Publishing& st, const std::string& pid);
/// Starts the project's upload task unless one is running.
void start_upload(const Shared& st, const std::string& pid);

// ---- Watch folder (watch_loop.cpp) ----

/// One pass over the watch folder; nothing when `st` is gone.
boost::asio::awaitable<void> youtube_scan(Shared st);
/// Starts the watch loop once; nothing when `st` is gone or the loop already runs.
boost::asio::awaitable<void> watch_for_videos(Shared st);

}  // namespace kelvo::youtube::publishing
