#pragma once
// What a module's route registration gets from the application assembly: the configuration, the route
// table, the guard slots and the schemas. The assembly itself (server/app.hpp) sits above every module
// that registers routes; this header sits below them all.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "api/project_locks.hpp"
#include "api/route_table.hpp"
#include "httpd/app.hpp"

namespace kelvo::store {
class Store;
}

namespace kelvo::api {

/// What every route module may read. What one module alone needs (its stand-ins in tests, the run registry)
/// reaches it through its own registration function (server::Config holds those).
struct Config {
    std::filesystem::path data_dir;
    std::filesystem::path storage_dir;
    /// The web build folder; served at the root only when it exists at assembly.
    std::filesystem::path frontend_build;
    /// Allowed CORS origins ("*" allows all).
    std::vector<std::string> cors_origins;
    /// The folder searched for ffmpeg and ffprobe before PATH; empty means the engine's own ("ffmpeg" beside
    /// the program).
    std::filesystem::path tool_folder;
    /// The launch's access token: when set, the API answers only requests that carry it.
    std::string access_token;
    /// The document store (owned by the caller, outliving the application). Without one, the routes, guards
    /// and start-up work that read documents are left out.
    store::Store* store = nullptr;
    /// The event loop the application will run on (for module state that posts to it, such as the store).
    boost::asio::any_io_executor loop;

    /// The YouTube watch folder's work, which the caller runs on the loop, and the sign-in's callback test:
    /// assembly fills them when it adds the YouTube routes (with a store and a loop); until then all are empty.
    struct YouTubeWork {
        /// One pass of the watch-folder scan.
        std::function<boost::asio::awaitable<void>()> scan;
        /// Starts the watch loop (once) and returns at once.
        std::function<boost::asio::awaitable<void>()> watch;
        /// True for the system browser's return to the OAuth callback with the pending sign-in's state, which
        /// comes without the launch's access token; the access guard lets exactly that request through.
        std::function<bool(const httpd::Request&)> awaited_callback;
    };
    std::shared_ptr<YouTubeWork> youtube = std::make_shared<YouTubeWork>();
};

/// The request layers between CORS and the routes, outermost first. An empty slot passes requests on.
struct Guards {
    /// Work a route needs from its request alone (reading and cleaning a script), done before the project's
    /// lock is taken so that other changes to the project need not wait for it.
    httpd::Middleware read_ahead;
    httpd::Middleware project_lock;  ///< one lock per project id around writes to that project
    httpd::Middleware run_sign_in;   ///< hands a project request's sign-in to the project's running run
    httpd::Middleware busy_guard;    ///< refuses changes to a project while a job runs on it
};

/// What a subsystem's registration function gets.
struct Assembly {
    const Config& config;
    httpd::App& app;
    RouteTable& routes;
    Guards& guards;
    /// Component schemas for the API description (record name to JSON schema); holds every record's.
    nlohmann::ordered_json& schemas;
    /// The per-project write locks the request pipeline holds, for jobs that must change a project as one request.
    std::shared_ptr<ProjectLocks> project_locks = std::make_shared<ProjectLocks>();
    /// Starts an autopilot run after a distribution asked to run on (set by the autopilot's registration).
    std::function<boost::asio::awaitable<void>(std::string pid, std::string authorization)> chain_autopilot;
};

}  // namespace kelvo::api
