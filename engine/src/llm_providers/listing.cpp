// Model lists of the providers, for the settings screen's model picker and the key test.

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "http_client/http_client.hpp"
#include "llm_providers/llm_providers.hpp"
#include "llm_providers/provider_http.hpp"
#include "text/text.hpp"

namespace kelvo::llm_providers {

namespace {

using Json = nlohmann::ordered_json;
using boost::asio::awaitable;

// Gemini hands out at most 200 models a page; ten pages cover any real account.
constexpr int gemini_page_size = 200;
constexpr int gemini_max_pages = 10;

template <std::size_t N>
std::vector<ModelEntry> fixed_list(const std::array<IdLabel, N>& models) {
    std::vector<ModelEntry> out;
    for (const auto& [id, label] : models) out.push_back({std::string(id), std::string(label)});
    return out;
}

http_client::Request listing_request(std::string url, http_client::Headers headers) {
    http_client::Request request;
    request.url = std::move(url);
    request.headers = std::move(headers);
    request.connect_timeout = std::chrono::seconds(20);
    request.idle_timeout = std::chrono::seconds(60);
    return request;
}

http_client::Headers bearer(const std::string& key) {
    if (key.empty()) return {};
    return {{"Authorization", "Bearer " + key}};
}

// Entries of `data` with an id, labelled by `label_key` when the provider gives one.
std::vector<ModelEntry> id_entries(const Json& body, const char* label_key = nullptr) {
    std::vector<ModelEntry> out;
    for (const Json& item : members(body, "data")) {
        std::string id = text_member(item, "id");
        if (id.empty()) continue;
        std::string label = label_key ? text_member(item, label_key) : std::string();
        out.push_back({id, label.empty() ? id : label});
    }
    return out;
}

awaitable<std::vector<ModelEntry>> gemini_models(const std::string& key) {
    const std::string root = api_root("gemini");
    std::vector<ModelEntry> found;
    std::string page_token;
    for (int page = 0; page < gemini_max_pages; ++page) {
        std::string url = root + "/models?pageSize=" + std::to_string(gemini_page_size);
        if (!page_token.empty()) url += "&pageToken=" + text::percent_encode(page_token);
        // The key travels in a header only: addresses end up in logs and error texts.
        http_client::Headers headers{{"x-goog-api-key", key}};
        auto request = listing_request(std::move(url), std::move(headers));
        auto reply = co_await http_client::fetch(std::move(request));
        if (reply.status != 200) throw _api_error("Gemini", reply, "gemini");
        const Json body = Json::parse(reply.body);
        for (const Json& model : members(body, "models")) {
            const Json& methods = members(model, "supportedGenerationMethods");
            if (std::find(methods.begin(), methods.end(), Json("generateContent")) == methods.end()) continue;
            std::string id = text_member(model, "name");
            for (auto at = id.find("models/"); at != std::string::npos; at = id.find("models/", at)) id.erase(at, 7);
            if (id.empty()) continue;
            std::string label = text_member(model, "displayName");
            found.push_back({id, label.empty() ? id : label});
        }
        page_token = text_member(body, "nextPageToken");
        if (page_token.empty()) break;
    }
    if (found.empty()) throw ProviderError("No Gemini models available for this key.");
    co_return _dedupe_sorted(std::move(found));
}

awaitable<std::vector<ModelEntry>> openai_models(const std::string& base, const std::string& key,
                                                 const std::string& label) {
    auto reply = co_await http_client::fetch(listing_request(base + "/models", bearer(key)));
    if (reply.status != 200) throw _api_error(label, reply, "openai");
    auto found = id_entries(Json::parse(reply.body));
    if (found.empty()) throw ProviderError("No models returned by " + label + ".");
    co_return _dedupe_sorted(std::move(found));
}

awaitable<std::vector<ModelEntry>> anthropic_models(const std::string& key) {
    http_client::Headers headers{{"x-api-key", key}, {"anthropic-version", std::string(ANTHROPIC_VERSION)}};
    auto request = listing_request(api_root("anthropic") + "/models?limit=1000", std::move(headers));
    auto reply = co_await http_client::fetch(std::move(request));
    if (reply.status != 200) throw _api_error("Anthropic", reply, "anthropic");
    auto found = id_entries(Json::parse(reply.body), "display_name");
    if (found.empty()) throw ProviderError("No Anthropic models available for this key.");
    co_return _dedupe_sorted(std::move(found));
}

awaitable<std::vector<ModelEntry>> ollama_models(const std::string& base, const std::string& key) {
    // Servers that speak the OpenAI-compatible list answer it; older ones only know /api/tags, so any
    // trouble with the first form falls through to the second without a word.
    std::optional<http_client::Response> first;
    try {
        first = co_await http_client::fetch(listing_request(base + "/v1/models", bearer(key)));
    } catch (const http_client::TransportError&) {
    }
    if (first && first->status == 200) {
        auto found = id_entries(Json::parse(first->body));
        if (!found.empty()) co_return _dedupe_sorted(std::move(found));
    }

    auto reply = co_await http_client::fetch(listing_request(base + "/api/tags", bearer(key)));
    if (reply.status != 200) throw _api_error("Ollama", reply, "ollama");
    std::vector<ModelEntry> found;
    const Json body = Json::parse(reply.body);
    for (const Json& model : members(body, "models")) {
        std::string name = text_member(model, "name");
        if (!name.empty()) found.push_back({name, name});
    }
    if (found.empty()) throw ProviderError("No Ollama models available.");
    co_return _dedupe_sorted(std::move(found));
}

}  // namespace

std::vector<ModelEntry> _dedupe_sorted(std::vector<ModelEntry> entries) {
    std::vector<std::pair<std::string, ModelEntry>> keyed;
    keyed.reserve(entries.size());
    for (auto& entry : entries) keyed.emplace_back(text::lower(entry.id), std::move(entry));
    // Byte order of UTF-8 text is code point order.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<ModelEntry> out;
    for (auto& [folded, entry] : keyed) {
        bool seen = std::any_of(out.begin(), out.end(), [&](const ModelEntry& kept) { return kept.id == entry.id; });
        if (!seen) out.push_back(std::move(entry));
    }
    return out;
}

awaitable<std::vector<ModelEntry>> list_models(std::string provider, std::string api_key,
                                               std::optional<std::string> base_url) {
    const std::string id = text::lower(provider);
    const std::string label(provider_label(id));
    if (id == "claude_code") co_return fixed_list(CLAUDE_CODE_MODELS);
    if (id == "codex") co_return fixed_list(CODEX_MODELS);
    if (api_key.empty() && id != "ollama") throw ProviderError("Enter a " + label + " API key first.");
    if (id != "gemini" && id != "openai" && id != "anthropic" && id != "ollama") {
        throw ProviderError(redact("Unknown provider '" + id + "'.", api_key));
    }
    try {
        if (id == "gemini") co_return co_await gemini_models(api_key);
        if (id == "openai") co_return co_await openai_models(api_root("openai"), api_key, "OpenAI");
        if (id == "anthropic") co_return co_await anthropic_models(api_key);
        co_return co_await ollama_models(ollama_base(base_url, api_key), api_key);
    } catch (const http_client::TransportError& e) {
        throw ProviderError(redact("Could not reach " + label + ": " + e.what(), api_key));
    } catch (const ProviderError& e) {
        throw ProviderError(redact(e.what(), api_key));
    }
}

}  // namespace kelvo::llm_providers
