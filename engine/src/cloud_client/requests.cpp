// The analysis and script requests: what the engine sends the service and the little it checks of the reply.
#include <utility>

#include "async/pools.hpp"
#include "cloud_client/cloud_client.hpp"
#include "models/project_records.hpp"
#include "models/settings_records.hpp"
#include "store/settings_access.hpp"

namespace kelvo::cloud_client {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

UnexpectedReply::UnexpectedReply() : UserError("The cloud service sent a reply in an unexpected form.") {}

Json model_choice(const models::Settings& settings) {
    Json choice = Json::object();
    choice["provider"] = settings.llm_provider;
    choice["model"] = settings.llm_model;
    choice["api_key"] = store::_stored_key(settings.llm_provider, settings);
    return choice;
}

asio::awaitable<Json> analyze(models::Settings settings, Json panels, std::string previous_receipt,
                              std::string authorization, bool regenerate) {
    std::vector<std::string> prepared = co_await upload_panels(std::move(panels), async::cpu_pool());
    Json body = model_choice(settings);
    Json& texts = body["panels"] = Json::array();
    for (auto& text : prepared) texts.push_back(std::move(text));
    prepared.clear();
    body["previous_receipt"] = std::move(previous_receipt);
    body["regenerate"] = regenerate;
    // Named first: GCC 12 destroys an aggregate built inside a co_await expression twice.
    CallOptions options{.authorization = std::move(authorization), .body = std::move(body)};
    co_return co_await call("/analysis", std::move(options));
}

asio::awaitable<Json> script(models::Settings settings, models::Chapter chapter, std::string authorization) {
    if (chapter.cloud_panel_keys.empty())
        throw HttpError(400, "Analyze this chapter with your cloud account before generating narration.");
    Json body = model_choice(settings);
    body["receipt_id"] = chapter.analysis_source;
    body["panel_keys"] = chapter.cloud_panel_keys;
    body["chapter_number"] = chapter.number;
    CallOptions options{.authorization = std::move(authorization), .body = std::move(body)};
    Json reply = co_await call("/script", std::move(options));
    auto segments = reply.is_object() ? reply.find("segments") : reply.end();
    if (segments == reply.end()) throw UnexpectedReply();
    co_return std::move(*segments);
}

}  // namespace kelvo::cloud_client
