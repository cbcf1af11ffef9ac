#pragma once
// The language-model providers: model lists, key tests, and the small rules every provider call shares
// (which key, whether one is needed, how a refusal reads). Every failure meant for the user is a
// ProviderError holding one finished sentence, with the key it sent shown as "[redacted]".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "errors/errors.hpp"
#include "llm_providers/catalogue.hpp"

namespace kelvo::models {
struct Settings;
}
namespace kelvo::http_client {
struct Response;
}

namespace kelvo::llm_providers {

/// A provider failure for the user. Routes answer it as 400 with its text.
class ProviderError : public UserError {
public:
    using UserError::UserError;
};

/// One model of a provider: the id sent to it and the name the user sees.
struct ModelEntry {
    std::string id;
    std::string label;
    bool operator==(const ModelEntry&) const = default;
};

/// The outcome of a successful provider test; a failed test is a ProviderError.
struct TestResult {
    bool ok = true;
    std::size_t model_count = 0;
    /// Only Ollama and the assistants explain themselves.
    std::optional<std::string> detail;
};

// Keys and error texts.

/// `text` with every occurrence of `key` replaced by "[redacted]". Keys under 8 characters are left alone:
/// a short key (a blank, say) would garble the sentence without hiding anything worth hiding.
std::string redact(std::string_view text, std::string_view key);

/// Standard base64 of `bytes`, no line breaks.
std::string _b64(std::string_view bytes);

/// A short detail of a provider's error reply: the JSON `error.message` or `error` text, else the JSON
/// body or raw text cut to 400 characters.
std::string _http_detail(const http_client::Response& reply);

/// The stored key of "gemini", "openai", "anthropic" or "ollama" as stored; the empty text for any other id.
std::string _provider_key(std::string_view provider, const models::Settings& settings);

/// Whether an Ollama base address (absent or empty: the default one) is the hosted Ollama service.
bool ollama_cloud(std::optional<std::string_view> base_url);

/// Raises "No <label> API key set. Add it in Settings." when `key` is empty and the provider needs one:
/// every provider except Ollama at a server other than the hosted service.
void _require(std::string_view provider, std::string_view key, std::optional<std::string_view> base_url = {});

/// The error for a provider reply with an unwanted status: a refused key (401, 403) with the provider's key
/// page as advice, else "<label> API error (<status>): <detail>". Returned, not raised.
ProviderError _api_error(std::string_view label, const http_client::Response& reply, std::string_view provider = {});

/// The root address of "gemini", "openai" or "anthropic": the provider's own, or in a developer build the
/// one in KELVO_GEMINI_URL, KELVO_OPENAI_URL or KELVO_ANTHROPIC_URL (https, or http to 127.0.0.1 or
/// localhost; anything else raises a ProviderError naming the variable). No trailing "/".
std::string api_root(std::string_view provider);

/// The Ollama base address to call: `base_url`, or the hosted service when absent or empty, without
/// trailing "/". With a key it must be https or http to this computer, or a ProviderError is raised before
/// anything is sent.
std::string ollama_base(std::optional<std::string_view> base_url, std::string_view key);

// Model lists and key tests.

/// The entries sorted by lower-cased id (stable), keeping the first of each exact id.
std::vector<ModelEntry> _dedupe_sorted(std::vector<ModelEntry> entries);

/// The models `api_key` can use at `provider` (any letter case), sorted and without repeats; the
/// assistants' fixed lists without any request. `base_url` counts only for Ollama.
boost::asio::awaitable<std::vector<ModelEntry>> list_models(std::string provider, std::string api_key,
                                                             std::optional<std::string> base_url = {});

/// Lists the models with the key; for Ollama also asks one model for one token.
boost::asio::awaitable<TestResult> test_provider(std::string provider, std::string api_key,
                                                 std::optional<std::string> base_url = {},
                                                 std::optional<std::string> model = {});

/// One minimal chat request to the Ollama server; returns when the model answered 200.
boost::asio::awaitable<void> _ollama_ping(std::string api_key, std::string model,
                                          std::optional<std::string> base_url = {});

// Completion.

/// One answer of the chosen provider (`llm_provider`, empty: Gemini) and model to a system prompt, a user
/// text and JPEG images, as the provider gave it. The assistants run through `_cli_complete`. Refusals are
/// ProviderErrors; a failed connection passes through as http_client::TransportError.
boost::asio::awaitable<std::string> complete(const models::Settings& settings, std::string system,
                                             std::string user_text, std::vector<std::string> images = {});

}  // namespace kelvo::llm_providers
