// Keys, error texts and the addresses provider calls go to.

#include <openssl/evp.h>

#include <cstdlib>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "http_client/http_client.hpp"
#include "llm_providers/llm_providers.hpp"
#include "models/settings_records.hpp"
#include "text/text.hpp"

namespace kelvo::llm_providers {

namespace {

constexpr std::size_t detail_cut = 400;
constexpr std::size_t shortest_redacted_key = 8;

// https anywhere, plain http only to this computer: the two ways a key may travel.
bool secure_or_local(std::string_view address) {
    auto parsed = boost::urls::parse_uri(address);
    if (!parsed || !parsed->user().empty() || !parsed->password().empty()) return false;
    // Boost.URL 1.81 reads "http://127.0.0.1.evil.example" as host 127.0.0.1 and path ".evil.example"; a
    // real path after the authority starts with "/".
    std::string_view path = parsed->encoded_path();
    if (!path.empty() && path.front() != '/') return false;
    std::string scheme = text::lower(parsed->scheme());
    std::string host = text::lower(parsed->encoded_host_address());
    if (host.empty()) return false;
    return scheme == "https" || (scheme == "http" && (host == "127.0.0.1" || host == "localhost"));
}

std::string without_trailing_slashes(std::string_view address) {
    while (!address.empty() && address.back() == '/') address.remove_suffix(1);
    return std::string(address);
}

}  // namespace

std::string redact(std::string_view text, std::string_view key) {
    if (key.empty() || text::cp_len(key) < shortest_redacted_key) return std::string(text);
    std::string out;
    std::size_t from = 0;
    for (std::size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, from)) {
        out.append(text.substr(from, at - from)).append("[redacted]");
        from = at + key.size();
    }
    out.append(text.substr(from));
    return out;
}

std::string _b64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

std::string _http_detail(const http_client::Response& reply) {
    const std::string body = text::decode_lossy(reply.body);
    const auto value = nlohmann::ordered_json::parse(body, nullptr, false);
    if (value.is_discarded()) return text::cp_slice(body, 0, detail_cut);
    if (value.is_object()) {
        auto error = value.find("error");
        if (error != value.end()) {
            if (error->is_string()) return error->get<std::string>();
            if (error->is_object()) {
                auto message = error->find("message");
                if (message != error->end() && message->is_string() && !message->get_ref<const std::string&>().empty())
                    return message->get<std::string>();
            }
        }
    }
    return text::cp_slice(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), 0, detail_cut);
}

std::string _provider_key(std::string_view provider, const models::Settings& s) {
    return models::provider_api_key(provider, s);
}

bool ollama_cloud(std::optional<std::string_view> base_url) {
    std::string_view base = base_url && !base_url->empty() ? *base_url : DEFAULT_OLLAMA_BASE;
    return text::lower(base).find(OLLAMA_CLOUD_HOST) != std::string::npos;
}

void _require(std::string_view provider, std::string_view key, std::optional<std::string_view> base_url) {
    if (!key.empty()) return;
    if (provider != "ollama" || ollama_cloud(base_url)) {
        throw ProviderError("No " + std::string(provider_label(provider)) + " API key set. Add it in Settings.");
    }
}

ProviderError _api_error(std::string_view label, const http_client::Response& reply, std::string_view provider) {
    const std::string detail = _http_detail(reply);
    const std::string status = std::to_string(reply.status);
    if (reply.status == 401 || reply.status == 403) {
        std::string_view page = key_page(provider);
        std::string hint = page.empty() ? std::string(" Check the key in Settings.")
                                        : " Make a new key at " + std::string(page) +
                                              " while signed in to the account that has the plan, paste it in "
                                              "Settings, and save.";
        return ProviderError(std::string(label) + " refused the API key (" + status + " " + detail + ")." + hint);
    }
    return ProviderError(std::string(label) + " API error (" + status + "): " + detail);
}

std::string api_root(std::string_view provider) {
    std::string_view own;
    [[maybe_unused]] const char* variable = nullptr;  // the override, read by developer builds only
    if (provider == "gemini") own = GEMINI_BASE, variable = "KELVO_GEMINI_URL";
    else if (provider == "openai") own = OPENAI_BASE, variable = "KELVO_OPENAI_URL";
    else if (provider == "anthropic") own = ANTHROPIC_BASE, variable = "KELVO_ANTHROPIC_URL";
    else throw std::invalid_argument("no API root for this provider");
#if !(defined(KELVO_PACKAGED) && KELVO_PACKAGED)
    if (const char* value = std::getenv(variable); value && *value) {
        if (!secure_or_local(value)) {
            throw ProviderError(std::string(variable) +
                                " must be an https address, or an http address on 127.0.0.1 or localhost.");
        }
        return without_trailing_slashes(value);
    }
#endif
    return std::string(own);
}

std::string ollama_base(std::optional<std::string_view> base_url, std::string_view key) {
    std::string base = without_trailing_slashes(base_url && !base_url->empty() ? *base_url : DEFAULT_OLLAMA_BASE);
    if (!key.empty() && !secure_or_local(base)) {
        throw ProviderError(
            "The Ollama key is sent only over HTTPS or to this computer. Use an https:// address, or remove the "
            "key.");
    }
    return base;
}

}  // namespace kelvo::llm_providers
