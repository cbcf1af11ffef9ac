#include "varaveda/provider_routes.hpp"

#include <cctype>
#include <optional>
#include <string>

#include "api/assembly.hpp"
#include "api/request_body.hpp"
#include "cloud_client/cloud_client.hpp"
#include "llm_providers/assistants.hpp"
#include "models/request_records.hpp"
#include "store/settings_access.hpp"
#include "text/text.hpp"

namespace kelvo::varaveda {

using Json = nlohmann::ordered_json;
using httpd::Request;
using httpd::Response;
using httpd::Task;
namespace llm = llm_providers;

namespace {

Task<Response> provider_models(store::Store& store, Request& request);
Task<Response> provider_test(store::Store& store, Request& request);
Task<Response> group_provider_models(store::Store& store, Request& request);

}  // namespace

void register_provider_routes(api::Assembly& a) {
    store::Store& store = *a.config.store;
    a.routes.get(
        api::Row::provider_models, "/api/providers/{provider}/models",
        [&store](Request& request) { return provider_models(store, request); }, {.name = "provider_models"});
    a.routes.post(
        api::Row::provider_test, "/api/providers/{provider}/test",
        [&store](Request& request) { return provider_test(store, request); },
        {.name = "provider_test", .body_schema = models::schema_name<models::ProviderRequest>()});
    a.routes.post(
        api::Row::group_provider_models, "/api/providers/{provider}/models",
        [&store](Request& request) { return group_provider_models(store, request); },
        {.name = "provider_models", .body_schema = models::schema_name<models::ProviderRequest>()});
}

namespace {

// What the user typed: the JSON body when there is one, else the query. Keys belong in the body, where
// no access log or proxy sees them; the query stays for callers that still send it there.
models::ProviderRequest typed(const Request& request) {
    models::ProviderRequest typed;
    if (!text::is_blank(request.body)) typed = api::body_as<models::ProviderRequest>(request);
    if (typed.api_key.empty()) typed.api_key = std::string(request.query_param("api_key").value_or(""));
    if (typed.model.empty()) typed.model = std::string(request.query_param("model").value_or(""));
    return typed;
}

Json models_answer(const std::vector<llm::ModelEntry>& models) {
    Json list = Json::array();
    for (const auto& m : models) list.push_back(Json{{"id", m.id}, {"label", m.label}});
    return Json{{"models", std::move(list)}};
}

Json test_answer(const llm::TestResult& result) {
    Json answer{{"ok", result.ok}, {"model_count", result.model_count}};
    if (result.detail) answer["detail"] = *result.detail;
    return answer;
}

// Provider names go into the cloud service's path: a decoded "?", "#", "/" or ".." would change the address.
bool plain_provider_name(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    for (unsigned char c : name) {
        if (!std::isalnum(c) && c != '_' && c != '-') return false;
    }
    return true;
}

Task<Response> provider_models(store::Store& store, Request& request) {
    const std::string provider(request.param("provider"));
    const auto input = typed(request);
    const models::Settings settings = store::current_settings(store);
    const std::string key = input.api_key.empty() ? store::_stored_key(provider, settings) : input.api_key;
    auto models = co_await llm::list_models(provider, key, settings.ollama_base_url);
    co_return api::json_answer(models_answer(models));
}

Task<Response> provider_test(store::Store& store, Request& request) {
    const std::string provider(request.param("provider"));
    const auto input = typed(request);
    const models::Settings settings = store::current_settings(store);
    if (llm::is_cli_provider(provider)) {
        co_return api::json_answer(test_answer(co_await llm::cli_test(provider, llm::_cli_override(provider, settings))));
    }
    const std::string key = input.api_key.empty() ? store::_stored_key(provider, settings) : input.api_key;
    std::optional<std::string> model;
    if (!input.model.empty()) model = input.model;
    else if (settings.llm_provider == provider) model = settings.llm_model;
    co_return api::json_answer(test_answer(co_await llm::test_provider(provider, key, settings.ollama_base_url, model)));
}

// The settings group's model list: the cloud service's list when the cloud is in use, else the provider's.
Task<Response> group_provider_models(store::Store& store, Request& request) {
    const std::string provider(request.param("provider"));
    const auto body = api::body_as<models::ProviderRequest>(request);
    if (cloud_client::required()) {
        if (!plain_provider_name(provider)) throw HttpError(400, "Unknown provider.");
        // Named first: GCC 12 destroys an aggregate made inside a co_await expression twice.
        cloud_client::CallOptions options{.is_public = true};
        co_return api::json_answer(co_await cloud_client::call("/models/" + provider, std::move(options)));
    }
    const models::Settings settings = store::current_settings(store);
    const std::string key = body.api_key.empty() ? store::_stored_key(provider, settings) : body.api_key;
    std::vector<llm::ModelEntry> models;
    try {
        models = co_await llm::list_models(provider, key, settings.ollama_base_url);
    } catch (const llm::ProviderError&) {
        throw HttpError(400, "Could not load models. Check your API key and provider connection.");
    }
    co_return api::json_answer(models_answer(models));
}

}  // namespace

}  // namespace kelvo::varaveda
