#include "varaveda/settings_routes.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/assembly.hpp"
#include "api/request_body.hpp"
#include "autopilot/run_registry.hpp"
#include "errors/errors.hpp"
#include "llm_providers/assistants.hpp"
#include "store/settings_access.hpp"
#include "store/store.hpp"
#include "varaveda/settings_views.hpp"

namespace kelvo::varaveda {

using Json = nlohmann::ordered_json;
using httpd::Request;
using httpd::Response;
using httpd::Task;

namespace {

Task<Response> get_settings_route(store::Store& store);
Task<Response> put_settings_route(store::Store& store, autopilot::RunRegistry& runs, Request& request);
Task<Response> remove_key(store::Store& store, Request& request);

}  // namespace

void register_settings_routes(api::Assembly& a, autopilot::RunRegistry& runs) {
    store::Store& store = *a.config.store;
    a.routes.get(
        api::Row::get_settings_route, "/api/settings",
        [&store](Request&) { return get_settings_route(store); }, {.name = "get_settings_route"});
    a.routes.put(
        api::Row::put_settings_route, "/api/settings",
        [&store, &runs](Request& request) { return put_settings_route(store, runs, request); },
        {.name = "put_settings_route", .body_schema = models::schema_name<models::SettingsUpdate>()});
    a.routes.del(
        api::Row::group_remove_key, "/api/settings/keys/{provider}",
        [&store](Request& request) { return remove_key(store, request); }, {.name = "remove_key"});
}

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 4> KEY_FIELDS{{
    {"gemini", "gemini_api_key"},
    {"openai", "openai_api_key"},
    {"anthropic", "anthropic_api_key"},
    {"ollama", "ollama_api_key"},
}};

const std::string& text_at(const Json& object, std::string_view key) {
    static const std::string empty;
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get_ref<const std::string&>() : empty;
}

Task<Response> get_settings_route(store::Store& store) {
    co_return api::json_answer(
        store::_masked_settings(store::current_settings(store), llm_providers::cli_available));
}

Task<Response> put_settings_route(store::Store& store, autopilot::RunRegistry& runs, Request& request) {
    const auto update = api::body_as<models::SettingsUpdate>(request);
    const models::Settings current = store::current_settings(store);
    models::Settings saved;
    try {
        saved = models::model_validate<models::Settings>(merge_settings(current, update));
    } catch (const ValidationError&) {
        throw std::runtime_error("The merged settings do not fit the settings record.");
    }
    co_await store.save_settings(models::model_dump(saved)).durable();

    // Running autopilot runs follow a changed mode at once; a run waiting for a review goes on when the
    // mode becomes "automated". The snapshot keeps runs that start or end meanwhile from disturbing it.
    const std::string& mode = saved.automation.mode;
    const std::vector<std::pair<std::string, std::shared_ptr<autopilot::AutopilotRun>>> snapshot(runs.begin(),
                                                                                                 runs.end());
    std::vector<store::Commit> commits;
    for (const auto& [pid, run] : snapshot) {
        if (!run || run->mode() == mode) continue;
        run->set_mode(mode);
        commits.push_back(
            store.update_project(pid, [&mode](Json& doc) { autopilot::run_state(doc)["mode"] = mode; }).commit);
        if (mode == "automated" && !run->reviewed()) run->answer_review("continue");
    }
    for (const auto& commit : commits) co_await commit.durable();
    co_return api::json_answer(store::_masked_settings(saved, llm_providers::cli_available));
}

Task<Response> remove_key(store::Store& store, Request& request) {
    const std::string_view provider = request.param("provider");
    std::string_view field;
    for (const auto& [name, key_field] : KEY_FIELDS) {
        if (name == provider) field = key_field;
    }
    if (field.empty()) throw HttpError(400, "Unknown provider.");

    models::Settings changed;
    auto updated = store.clear_settings_secret(field, [&](const Json& doc) {
        try {
            changed = models::model_validate<models::Settings>(doc);
        } catch (const ValidationError&) {
            throw std::runtime_error("The stored settings do not fit the settings record.");
        }
    });
    co_await updated.commit.durable();
    co_return api::json_answer(public_settings(changed));
}

}  // namespace

Json merge_settings(const models::Settings& current, const models::SettingsUpdate& update) {
    Json given = models::model_dump(update);
    for (auto it = given.begin(); it != given.end();) {
        it = it->is_null() ? given.erase(it) : std::next(it);
    }
    for (const auto& [provider, field] : KEY_FIELDS) {
        if (given.contains(field) && text_at(given, field).empty()) given.erase(std::string(field));
    }

    if (given.contains("suwayomi")) {
        Json& section = given["suwayomi"];
        const auto& stored = current.suwayomi;
        if (text_at(section, "password").empty()) section["password"] = stored.password;
        section["managed"] = stored.managed;
        // A server the engine runs itself keeps the address and sign-in the engine gave it.
        if (stored.managed) {
            section["url"] = stored.url;
            section["username"] = "";
            section["password"] = "";
        }
    }

    if (given.contains("youtube")) {
        Json& section = given["youtube"];
        const auto& stored = current.youtube;
        if (text_at(section, "client_secret").empty()) section["client_secret"] = stored.client_secret;
        if (text_at(section, "client_id") == stored.client_id) {
            section["refresh_token"] = stored.refresh_token;
            section["channel"] = stored.channel;
        } else {
            // Another OAuth client: the old sign-in belongs to the old client.
            section["refresh_token"] = "";
            section["channel"] = Json::object();
        }
    }

    if (given.contains("tts_engine_keys")) {
        models::Dict<std::string> keys = current.tts_engine_keys;
        for (const auto& [engine, key] : *update.tts_engine_keys) {
            if (!key.empty()) keys.insert_or_assign(engine, key);
        }
        Json merged = Json::object();
        for (const auto& [engine, key] : keys) merged[engine] = key;
        given["tts_engine_keys"] = std::move(merged);
    }

    Json merged = models::model_dump(current);
    for (auto& [key, value] : given.items()) merged[key] = value;
    return merged;
}

}  // namespace kelvo::varaveda
