// The engine's private comic-library server: its status and newest release, set-up, start, stop and letting
// go, the test of whichever server the settings name, and the settings kept in line with the private one.

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>

#include <boost/asio/this_coro.hpp>

#include "api/assembly.hpp"
#include "api/request_body.hpp"
#include "async/jobs.hpp"
#include "async/pools.hpp"
#include "comic_api/state.hpp"
#include "models/record.hpp"
#include "models/request_records.hpp"
#include "models/settings_records.hpp"
#include "store/settings_access.hpp"
#include "store/store.hpp"
#include "suwayomi_host/suwayomi_host.hpp"
#include "text/text.hpp"

namespace kelvo::comic_api {

namespace asio = boost::asio;
using httpd::Request;
using httpd::Response;
using httpd::Task;
using suwayomi_host::Host;
using suwayomi_host::SetupError;

namespace {
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

struct ManagedRoutes {
    std::shared_ptr<State> state;
    std::shared_ptr<Host> host;

    Json status() const;
    Json launch(const asio::any_io_executor& loop, asio::awaitable<void> task);

    Task<Response> server_status(Request&) { co_return api::json_answer(status()); }

    Task<Response> latest(Request&);
    Task<Response> setup(Request& request);
    Task<Response> start(Request&);
    Task<void> stop_server();
    Task<Response> stop(Request&);
    Task<Response> forget(Request&);
    Task<Response> library_status(Request&);
};

}  // namespace

void register_managed_routes(api::Assembly& a, std::shared_ptr<State> state) {
    auto host = std::make_shared<Host>(state->suwa_dir);
    auto routes = std::make_shared<ManagedRoutes>(ManagedRoutes{std::move(state), std::move(host)});
    const auto bind = [routes](Task<Response> (ManagedRoutes::*method)(Request&)) {
        return [routes, method](Request& request) { return ((*routes).*method)(request); };
    };
    using api::Row;
    auto& t = a.routes;
    t.get(Row::suwayomi_server_status, "/api/suwayomi/server", bind(&ManagedRoutes::server_status),
          {.name = "suwayomi_server_status"});
    t.get(Row::suwayomi_server_latest, "/api/suwayomi/server/latest", bind(&ManagedRoutes::latest),
          {.name = "suwayomi_server_latest"});
    t.post(Row::suwayomi_server_setup, "/api/suwayomi/server/setup", bind(&ManagedRoutes::setup),
           {.name = "suwayomi_server_setup", .body_schema = models::schema_name<models::SuwayomiSetupRequest>()});
    t.post(Row::suwayomi_server_start, "/api/suwayomi/server/start", bind(&ManagedRoutes::start),
           {.name = "suwayomi_server_start"});
    t.post(Row::suwayomi_server_stop, "/api/suwayomi/server/stop", bind(&ManagedRoutes::stop),
           {.name = "suwayomi_server_stop"});
    t.post(Row::suwayomi_server_forget, "/api/suwayomi/server/forget", bind(&ManagedRoutes::forget),
           {.name = "suwayomi_server_forget"});
    t.get(Row::suwayomi_status, "/api/suwayomi/status", bind(&ManagedRoutes::library_status),
          {.name = "suwayomi_status"});
}

int _our_port(const models::Settings& settings) {
    const std::string url = settings.suwayomi.url;
    // Only an address with "//" after a scheme (or at its start) names a host at all.
    std::size_t at = 0;
    if (!url.starts_with("//")) {
        const std::size_t colon = url.find("://");
        if (colon == std::string::npos || colon == 0 || !is_alpha(url[0])) return suwayomi_host::DEFAULT_PORT;
        for (std::size_t i = 0; i < colon; ++i) {
            const char c = url[i];
            if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.')
                return suwayomi_host::DEFAULT_PORT;
        }
        at = colon + 1;
    }
    std::string netloc = url.substr(at + 2);
    netloc = netloc.substr(0, netloc.find_first_of("/?#"));
    if (const auto user = netloc.rfind('@'); user != std::string::npos) netloc = netloc.substr(user + 1);
    if (netloc.starts_with("[")) return suwayomi_host::DEFAULT_PORT;
    const std::size_t colon = netloc.find(':');
    const std::string host = text::lower(netloc.substr(0, colon));
    if (host != "127.0.0.1" && host != "localhost") return suwayomi_host::DEFAULT_PORT;
    if (colon == std::string::npos) return suwayomi_host::DEFAULT_PORT;
    const std::string port = netloc.substr(colon + 1);
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return suwayomi_host::DEFAULT_PORT;
    const int value = std::stoi(port);
    return value == 0 || value > 65535 ? suwayomi_host::DEFAULT_PORT : value;
}

asio::awaitable<void> _save_suwayomi(store::Store& store, const std::function<void(Json&)>& change) {
    const store::Commit saved = store.update_settings([&change](Json& doc) {
        Json all = models::model_dump(models::model_validate<models::Settings>(doc));
        change(all["suwayomi"]);
        doc = models::model_dump(models::model_validate<models::Settings>(all));
    }).commit;
    co_await saved.durable();
}

namespace {

asio::awaitable<void> connect_ours(store::Store& store, int port) {
    const std::function<void(Json&)> ours = [port](Json& s) {
        s["url"] = "http://127.0.0.1:" + std::to_string(port);
        s["username"] = "";
        s["password"] = "";
        s["managed"] = true;
    };
    co_await _save_suwayomi(store, ours);
}

asio::awaitable<void> start_ours(std::shared_ptr<Host> host, store::Store& store) {
    try {
        const int preferred = _our_port(store::current_settings(store));
        const int port = co_await host->start(preferred);
        co_await connect_ours(store, port);
    } catch (const SetupError& e) {
        host->_set(Json{{"phase", "error"}, {"error", e.what()}});
    } catch (const std::exception& e) {
        // Whatever went wrong, the phase must not stay "starting".
        host->_set(Json{{"phase", "error"}, {"error", std::string("The library server didn't start: ") + e.what()}});
    }
}

// The set-up keeps its host alive while it runs.
asio::awaitable<void> run_setup(std::shared_ptr<Host> host, std::string repo,
                                std::function<asio::awaitable<void>(int)> on_connected, int preferred) {
    co_await host->setup(std::move(repo), std::move(on_connected), preferred);
}

Json ManagedRoutes::status() const {
    const auto settings = store::current_settings(state->store);
    Json out = host->status();
    out["managed"] = settings.suwayomi.managed;
    out["autostart"] = settings.suwayomi.autostart;
    out["default_repo"] = suwayomi_host::DEFAULT_REPO();
    return out;
}

// Runs `task` as the host's one background task, busy until its finish handler; returns the status as it
// was before the task took its first step.
Json ManagedRoutes::launch(const asio::any_io_executor& loop, asio::awaitable<void> task) {
    // Read first: a status that cannot be read must not leave a task that never ends.
    Json before = status();
    before["busy"] = true;
    auto ended = std::make_shared<std::atomic<bool>>(false);
    host->task = ended;
    async::spawn_job(loop, "server", std::move(task), [ended](std::exception_ptr) { ended->store(true); });
    return before;
}

Task<Response> ManagedRoutes::latest(Request&) {
    try {
        const auto release = co_await host->latest(false);
        co_return api::json_answer(release.to_json());
    } catch (const SetupError& e) {
        throw HttpError(502, e.what());
    }
}

Task<Response> ManagedRoutes::setup(Request& request) {
    const auto body = api::body_as<models::SuwayomiSetupRequest>(request);
    if (host->busy()) throw HttpError(409, "The library server is already being set up.");
    const int preferred = _our_port(store::current_settings(state->store));
    const asio::any_io_executor loop = co_await asio::this_coro::executor;
    store::Store* store = &state->store;
    std::function<asio::awaitable<void>(int)> on_connected = [store](int port) -> asio::awaitable<void> {
        co_await connect_ours(*store, port);
    };
    co_return api::json_answer(
        launch(loop, run_setup(host, std::string(text::strip(body.repo)), std::move(on_connected), preferred)));
}

Task<Response> ManagedRoutes::start(Request&) {
    if (host->busy()) throw HttpError(409, "The library server is busy.");
    if (!host->installed()) throw HttpError(400, "Set the library server up first.");
    const asio::any_io_executor loop = co_await asio::this_coro::executor;
    co_return api::json_answer(launch(loop, start_ours(host, state->store)));
}

Task<void> ManagedRoutes::stop_server() {
    Host* h = host.get();
    co_await async::run_on(async::io_pool(), [h] { h->stop(); });
}

Task<Response> ManagedRoutes::stop(Request&) {
    co_await stop_server();
    co_return api::json_answer(status());
}

Task<Response> ManagedRoutes::forget(Request&) {
    co_await stop_server();
    const std::function<void(Json&)> not_ours = [](Json& s) { s["managed"] = false; };
    co_await _save_suwayomi(state->store, not_ours);
    co_return api::json_answer(status());
}

Task<Response> ManagedRoutes::library_status(Request&) {
    const auto settings = store::current_settings(state->store);
    const suwayomi::Client client(settings.suwayomi.url, settings.suwayomi.username, settings.suwayomi.password);
    const bool managed = settings.suwayomi.managed;
    const bool setting_up = host->busy();
    const Json phase = host->state().value("phase", Json(""));
    Json out{{"ok", true}, {"url", client.url()}};
    std::optional<std::string> failure;
    try {
        const Json about = co_await client.about();
        const Json version = about.is_object() ? about.value("version", Json()) : Json();
        const Json name = about.is_object() ? about.value("name", Json()) : Json();
        out["version"] = version.is_null() ? Json("") : version;
        out["name"] = name.is_null() ? Json("Suwayomi") : name;
    } catch (const suwayomi::SuwayomiError& e) {
        failure = e.what();
    } catch (const suwayomi::UnreadableAnswer& e) {
        failure = e.detail();
    }
    if (failure) {
        out = Json{{"ok", false}, {"url", client.url()}};
        if (managed && setting_up) out["error"] = "The library server is starting…";
        else if (managed && phase == "error") out["error"] = host->state().value("error", Json(""));
        else out["error"] = *failure;
    }
    out["managed"] = managed;
    out["setting_up"] = setting_up;
    out["phase"] = phase;
    co_return api::json_answer(out);
}

}  // namespace

}  // namespace kelvo::comic_api
