// Provider key tests for the settings screen.

#include <chrono>

#include <nlohmann/json.hpp>

#include "http_client/http_client.hpp"
#include "llm_providers/llm_providers.hpp"
#include "text/text.hpp"

namespace kelvo::llm_providers {

using boost::asio::awaitable;

awaitable<TestResult> test_provider(std::string provider, std::string api_key, std::optional<std::string> base_url,
                                    std::optional<std::string> model) {
    const auto models = co_await list_models(provider, api_key, base_url);
    TestResult result{.ok = true, .model_count = models.size()};
    if (provider != "ollama") co_return result;

    std::string ping = model ? std::string(text::strip(*model)) : std::string();
    if (ping.empty()) ping = models.front().id;
    co_await _ollama_ping(api_key, ping, base_url);
    result.detail = "The key works: " + ping + " answered. " + std::to_string(models.size()) + " models available.";
    co_return result;
}

awaitable<void> _ollama_ping(std::string api_key, std::string model, std::optional<std::string> base_url) {
    _require("ollama", api_key, base_url);
    http_client::Request request;
    request.method = "POST";
    request.url = ollama_base(base_url, api_key) + "/v1/chat/completions";
    request.headers.emplace_back("Content-Type", "application/json");
    if (!api_key.empty()) request.headers.emplace_back("Authorization", "Bearer " + api_key);
    nlohmann::ordered_json message{{"role", "user"}, {"content", "Reply with OK."}};
    nlohmann::ordered_json body{{"model", model}, {"max_tokens", 1}, {"messages", nlohmann::ordered_json::array({message})}};
    request.body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    request.connect_timeout = std::chrono::seconds(20);
    request.idle_timeout = std::chrono::seconds(90);

    http_client::Response reply;
    try {
        reply = co_await http_client::fetch(std::move(request));
    } catch (const http_client::TransportError& e) {
        throw ProviderError(redact(std::string("Could not reach Ollama Cloud: ") + e.what(), api_key));
    }
    if (reply.status == 404) {
        throw ProviderError(
            redact("Ollama Cloud doesn't have the model '" + model + "'. Load models and pick another.", api_key));
    }
    if (reply.status != 200) throw ProviderError(redact(_api_error("Ollama Cloud", reply, "ollama").what(), api_key));
}

}  // namespace kelvo::llm_providers
