// One completion from the chosen provider or assistant.

#include <chrono>

#include <nlohmann/json.hpp>

#include "http_client/http_client.hpp"
#include "llm_providers/assistants.hpp"
#include "llm_providers/llm_providers.hpp"
#include "llm_providers/provider_http.hpp"
#include "models/settings_records.hpp"
#include "text/text.hpp"

namespace kelvo::llm_providers {

namespace {

using Json = nlohmann::ordered_json;
using boost::asio::awaitable;

// Sends one prompt, with optional JPEG pictures, to the chosen provider and returns the answer as
// plain text. The entry point hands assistants to their own path, then checks the model and key
// before calling the coroutine for the provider's API. Each of those builds a JSON body, posts it
// through the shared request builder, accepts only a successful reply and joins the text in it; a
// blank answer is an error. Provider errors pass back through the entry point, where the key is
// removed from their message.
http_client::Request completion_request(std::string url, http_client::Headers headers, const Json& body) {
    http_client::Request request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers = std::move(headers);
    // Compact JSON. The replace handler turns invalid UTF-8 in a prompt into U+FFFD; the default
    // handler would throw and lose the whole request.
    request.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    request.connect_timeout = std::chrono::seconds(30);
    // The requests ask for no streaming, so a provider may send nothing until the model has
    // finished; a short limit here would cut off long answers.
    request.idle_timeout = std::chrono::seconds(300);
    return request;
}

// Success is exactly 200: anything else, 201 included, is the provider's refusal.
Json success_body(const http_client::Response& reply, std::string_view label, std::string_view provider) {
    if (reply.status != 200) throw _api_error(label, reply, provider);
    return Json::parse(reply.body);
}

// Joins the "text" of the items with nothing between them: "Hel" and "lo" give "Hello". Items that
// are not objects are skipped, and with `only_type` set, so are those of another type.
std::string joined_texts(const Json& items, std::string_view only_type = {}) {
    std::string out;
    for (const Json& item : items) {
        if (!item.is_object()) continue;
        if (!only_type.empty() && text_member(item, "type") != only_type) continue;
        out += text_member(item, "text");
    }
    return out;
}

awaitable<std::string> gemini_complete(const std::string& key, const std::string& model, const std::string& system,
                                       const std::string& user_text, const std::vector<std::string>& images) {
    // Json::array is spelled out because a bare braced list can be read as an object, while the
    // API expects a list even for a single part.
    Json parts = Json::array({Json{{"text", user_text}}});
    for (const auto& image : images) {
        parts.push_back(Json{{"inline_data", Json{{"mime_type", "image/jpeg"}, {"data", _b64(image)}}}});
    }
    Json body{{"system_instruction", Json{{"parts", Json::array({Json{{"text", system}}})}}},
              {"contents", Json::array({Json{{"role", "user"}, {"parts", std::move(parts)}}})},
              {"generationConfig", Json{{"temperature", 0.7}, {"maxOutputTokens", 8192}}}};
    // Gemini takes the model in the address, not in the body. The key goes in a header, which
    // keeps it out of the URL.
    std::string url = api_root("gemini") + "/models/" + model + ":generateContent";
    http_client::Headers headers{{"x-goog-api-key", key}, {"Content-Type", "application/json"}};
    auto request = completion_request(std::move(url), std::move(headers), body);
    auto reply = co_await http_client::fetch(std::move(request));
    const Json data = success_body(reply, "Gemini", "gemini");
    const Json& candidates = members(data, "candidates");
    // A prompt that was turned down can come back with status 200 and no candidates. The feedback
    // is then quoted as JSON, or as {} when there is none.
    if (candidates.empty()) {
        const Json& feedback = member(data, "promptFeedback");
        throw ProviderError("Gemini returned no content (blocked?). " + (feedback.is_null() ? Json::object() : feedback).dump());
    }
    // Only the first candidate is read; its parts are joined without a type filter.
    std::string answer = joined_texts(members(member(candidates[0], "content"), "parts"));
    if (text::is_blank(answer)) throw ProviderError("Gemini returned an empty response.");
    co_return answer;
}

// Serves both OpenAI and Ollama, which differ here only in `base`, `label`, `provider` and whether
// there is a key. `label` goes into messages for the user.
awaitable<std::string> openai_complete(const std::string& key, const std::string& model, const std::string& system,
                                       const std::string& user_text, const std::vector<std::string>& images,
                                       const std::string& base, std::string_view label, std::string_view provider) {
    Json content = Json::array({Json{{"type", "text"}, {"text", user_text}}});
    for (const auto& image : images) {
        // This API takes a picture as a data URL, with media type and base64 bytes in one string,
        // where the other two want separate fields.
        content.push_back(Json{{"type", "image_url"}, {"image_url", Json{{"url", "data:image/jpeg;base64," + _b64(image)}}}});
    }
    Json body{{"model", model},
              {"messages", Json::array({Json{{"role", "system"}, {"content", system}},
                                        Json{{"role", "user"}, {"content", std::move(content)}}})}};
    http_client::Headers headers{{"Content-Type", "application/json"}};
    // A local Ollama server needs no key, and gets none.
    if (!key.empty()) headers.emplace_back("Authorization", "Bearer " + key);
    auto request = completion_request(base + "/chat/completions", std::move(headers), body);
    auto reply = co_await http_client::fetch(std::move(request));
    const Json data = success_body(reply, label, provider);
    const Json& choices = members(data, "choices");
    if (choices.empty()) throw ProviderError(std::string(label) + " returned no choices.");
    const Json& message_content = member(member(choices[0], "message"), "content");
    // The content may be one string or a list of parts. Any other kind, such as null, becomes an
    // empty string and is reported as an empty response below.
    std::string answer = message_content.is_string()  ? message_content.get<std::string>()
                         : message_content.is_array() ? joined_texts(message_content)
                                                      : std::string();
    if (text::is_blank(answer)) throw ProviderError(std::string(label) + " returned an empty response.");
    co_return answer;
}

awaitable<std::string> anthropic_complete(const std::string& key, const std::string& model, const std::string& system,
                                          const std::string& user_text, const std::vector<std::string>& images) {
    Json content = Json::array({Json{{"type", "text"}, {"text", user_text}}});
    for (const auto& image : images) {
        content.push_back(Json{{"type", "image"},
                               {"source", Json{{"type", "base64"}, {"media_type", "image/jpeg"}, {"data", _b64(image)}}}});
    }
    Json body{{"model", model},
              {"max_tokens", 8192},
              {"system", system},
              {"messages", Json::array({Json{{"role", "user"}, {"content", std::move(content)}}})}};
    http_client::Headers headers{{"x-api-key", key},
                                 {"anthropic-version", std::string(ANTHROPIC_VERSION)},
                                 {"content-type", "application/json"}};
    auto request = completion_request(api_root("anthropic") + "/messages", std::move(headers), body);
    auto reply = co_await http_client::fetch(std::move(request));
    const Json data = success_body(reply, "Anthropic", "anthropic");
    // Only "text" blocks make up the answer; blocks of other types in the same list are left out.
    std::string answer = joined_texts(members(data, "content"), "text");
    if (text::is_blank(answer)) throw ProviderError("Anthropic returned an empty response.");
    co_return answer;
}

}  // namespace

awaitable<std::string> complete(const models::Settings& settings, std::string system, std::string user_text,
                                std::vector<std::string> images) {
    // An empty setting means Gemini, and lowering the case lets "OpenAI" match the identifier
    // "openai" in the comparisons below.
    const std::string provider = text::lower(settings.llm_provider.empty() ? "gemini" : settings.llm_provider);
    // Assistants leave before the model and key checks: they use their own login, and an empty
    // model means their default.
    if (is_cli_provider(provider)) {
        co_return co_await _cli_complete(settings, provider, std::move(system), std::move(user_text), std::move(images));
    }
    const std::string label(provider_label(provider));
    const std::string model(text::strip(settings.llm_model));
    if (model.empty()) throw ProviderError("No model selected for " + label + ". Open Settings, load models, and pick one.");
    const std::string key = _provider_key(provider, settings);
    // Runs before anything is sent. The base address is handed over for Ollama alone, the one
    // provider here whose address is a setting.
    _require(provider, key, provider == "ollama" ? std::optional<std::string_view>(settings.ollama_base_url) : std::nullopt);
    // Each call is awaited inside the try block. This lets the handler see errors thrown after a
    // suspension, and it keeps the strings passed by reference alive in this frame until the call
    // ends.
    try {
        if (provider == "gemini") co_return co_await gemini_complete(key, model, system, user_text, images);
        if (provider == "anthropic") co_return co_await anthropic_complete(key, model, system, user_text, images);
        // Ollama speaks the OpenAI-compatible API below its own "/v1".
        const bool openai = provider == "openai";
        // Past the two returns above, whatever is not "openai" is treated as Ollama. The chat path
        // is added later, so an Ollama root ends up with "/v1/chat/completions" behind it.
        const std::string base = openai ? api_root("openai") : ollama_base(settings.ollama_base_url, key) + "/v1";
        co_return co_await openai_complete(key, model, system, user_text, images, base,
                                           openai ? "OpenAI" : "Ollama Cloud", openai ? "openai" : "ollama");
    } catch (const ProviderError& e) {
        // Builds a new error because a provider's message may repeat the key it was sent.
        // Exceptions of other types pass through unchanged.
        throw ProviderError(redact(e.what(), key));
    }
}

}  // namespace kelvo::llm_providers
