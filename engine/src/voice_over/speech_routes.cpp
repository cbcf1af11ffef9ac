#include <filesystem>
#include <memory>
#include <string>

#include "api/request_body.hpp"
#include "async/pools.hpp"
#include "errors/errors.hpp"
#include "models/hex_ids.hpp"
#include "models/models.hpp"
#include "store/settings_access.hpp"
#include "tts_studio/tts_studio.hpp"
#include "voice_over/leftovers.hpp"
#include "voice_over/routes.hpp"

namespace kelvo::voice_over {

namespace fs = std::filesystem;
using httpd::Request;
using httpd::Response;
using httpd::Task;
using Json = nlohmann::ordered_json;
using api::Row;

namespace {

constexpr const char* kPreviewText = "This is how the narration will sound.";

struct SpeechRoutes {
    store::Store& store;
    fs::path previews_dir;
    mp4_service::Tools tools;

    Task<Response> tts_catalog(Request&);
    Task<Response> tts_check(Request& request);
    Task<Response> tts_voices(Request& request);
    Task<Response> tts_preview(Request& request);
};

}  // namespace

namespace {

Task<void> prune_at_start(fs::path dir) {
    // Named first: GCC 12 destroys a lambda made inside a co_await expression twice.
    auto prune = [dir] { prune_previews(dir, fs::file_time_type::clock::now()); };
    co_await async::run_on(async::io_pool(), std::move(prune));
}

}  // namespace

void register_speech_routes(api::Assembly& a) {
    if (!a.config.store) return;
    auto routes = std::make_shared<SpeechRoutes>(
        SpeechRoutes{*a.config.store, a.config.storage_dir / "previews", {a.config.tool_folder}});
    a.app.on_startup([dir = routes->previews_dir] { return prune_at_start(dir); });
    auto bind = [routes](Task<Response> (SpeechRoutes::*handler)(Request&)) -> httpd::Handler {
        return [routes, handler](Request& request) { return ((*routes).*handler)(request); };
    };
    a.routes.get(Row::tts_catalog, "/api/tts/catalog", bind(&SpeechRoutes::tts_catalog), {.name = "tts_catalog"});
    a.routes.get(Row::tts_check, "/api/tts/check/{engine}", bind(&SpeechRoutes::tts_check), {.name = "tts_check"});
    a.routes.post(Row::tts_voices, "/api/tts/voices/{engine}", bind(&SpeechRoutes::tts_voices), {.name = "tts_voices"});
    a.routes.post(Row::tts_preview, "/api/tts/preview/{engine}", bind(&SpeechRoutes::tts_preview),
                  {.name = "tts_preview", .query_params = {"text"}});
}

namespace {

// The stored key and parameters of `engine`: never from the request.
struct EngineSettings {
    std::string key;
    Json params = Json::object();
};

EngineSettings stored_for(const models::Settings& settings, std::string_view engine) {
    EngineSettings out;
    if (auto it = settings.tts_engine_keys.find(engine); it != settings.tts_engine_keys.end()) out.key = it->second;
    if (auto it = settings.tts_engine_params.find(engine); it != settings.tts_engine_params.end()) out.params = it->second;
    return out;
}

Task<Response> SpeechRoutes::tts_catalog(Request&) {
    const models::Settings settings = store::current_settings(store);
    Json out = tts_studio::catalog();
    out["selected"] = settings.tts_engine;
    Json params = Json::object();
    for (const auto& [engine, value] : settings.tts_engine_params) params[engine] = value;
    out["params"] = params;
    Json keys = Json::object();
    for (const auto& [engine, key] : settings.tts_engine_keys) keys[engine] = !key.empty();
    out["keys_set"] = keys;
    co_return api::json_answer(out);
}

Task<Response> SpeechRoutes::tts_check(Request& request) {
    const std::string engine(request.param("engine"));
    auto check = [engine] { return tts_studio::check_engine(engine); };
    try {
        co_return api::json_answer(co_await async::run_on(tts_studio::pool(), std::move(check)));
    } catch (const tts_studio::SpeechRequestError& e) {
        throw HttpError(400, e.what());
    }
}

Task<Response> SpeechRoutes::tts_voices(Request& request) {
    const std::string engine(request.param("engine"));
    const EngineSettings stored = stored_for(store::current_settings(store), engine);
    auto list = [engine, stored] { return tts_studio::list_voices(engine, stored.key, stored.params); };
    Json voices = Json::array();
    try {
        for (const auto& v : co_await async::run_on(tts_studio::pool(), std::move(list)))
            voices.push_back({{"id", v.id}, {"name", v.name}, {"language", v.language}});
    } catch (const std::exception& e) {
        throw HttpError(400, e.what());
    }
    co_return api::json_answer(Json{{"voices", voices}});
}

Task<Response> SpeechRoutes::tts_preview(Request& request) {
    const std::string engine(request.param("engine"));
    const std::string line(request.query_param("text").value_or(kPreviewText));
    const EngineSettings stored = stored_for(store::current_settings(store), engine);
    auto make_dir = [dir = previews_dir] {
        fs::create_directories(dir);
        prune_previews(dir, fs::file_time_type::clock::now());
    };
    co_await async::run_on(async::io_pool(), std::move(make_dir));
    std::string written;
    try {
        // The engine id becomes part of a file name, so only a catalogue id gets that far.
        tts_studio::engine_info(engine);
        const fs::path requested = previews_dir / ("preview_" + engine + "_" + models::_uid_hex().substr(0, 8) + ".mp3");
        auto speak = [engine, line, requested, stored, tools = tools] {
            return tts_studio::synthesize(engine, line, requested, stored.key, stored.params, {},
                                          tts_studio::engine_runtime(), tools);
        };
        written = co_await async::run_on(tts_studio::pool(), std::move(speak));
    } catch (const std::exception& e) {
        throw HttpError(400, e.what());
    }
    co_return api::json_answer(Json{{"path", "/api/static/previews/" + fs::path(written).filename().string()}});
}

}  // namespace

}  // namespace kelvo::voice_over
