// The one HTTP exchange with the keyed cloud speech services, and where each service lives.

#include <cstdlib>

#include <boost/url/parse.hpp>

#include "http_client/http_client.hpp"
#include "text/dumps.hpp"
#include "text/text.hpp"
#include "tts_providers/tts_providers.hpp"

namespace kelvo::tts_providers {

namespace {

struct Service {
    std::string_view id;
    std::string_view variable;
    std::string_view address;
};

// The Edge client's two endpoints; the keyed services' addresses stand in their providers' rows.
constexpr Service EDGE_SERVICES[] = {
    {"edge_speech", "KELVO_EDGE_SPEECH_URL",
     "wss://speech.platform.bing.com/consumer/speech/synthesize/readaloud/edge/v1"},
    {"edge_voices", "KELVO_EDGE_VOICES_URL",
     "https://speech.platform.bing.com/consumer/speech/synthesize/readaloud/voices/list"},
};

std::optional<Service> service_of(std::string_view id) {
    for (const Service& s : EDGE_SERVICES) {
        if (s.id == id) return s;
    }
    const Provider* provider = find_provider(id);
    if (!provider || provider->address.empty()) return std::nullopt;
    return Service{provider->id, {}, provider->address};
}

#if !(defined(KELVO_PACKAGED) && KELVO_PACKAGED)
// Keys travel only over TLS, or to this computer.
bool secure_or_local(std::string_view address) {
    auto url = boost::urls::parse_absolute_uri(address);
    if (!url || !url->has_authority() || url->has_userinfo()) return false;
    const std::string scheme = text::lower(url->scheme());
    if (scheme == "https" || scheme == "wss") return !url->host().empty();
    if (scheme != "http" && scheme != "ws") return false;
    const std::string host = url->host();
    return host == "127.0.0.1" || host == "localhost";
}

std::string without_trailing_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}
#endif

// The detail of an error reply: the service's own message where it has one, the key never shown.
std::string error_detail(const std::string& body, std::string_view key) {
    std::string detail = text::decode_lossy(std::string_view(body).substr(0, 8192));
    auto parsed = nlohmann::ordered_json::parse(detail, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) {
        nlohmann::ordered_json value = parsed;
        for (const char* name : {"error", "detail", "message"}) {
            if (parsed.contains(name)) {
                value = parsed[name];
                break;
            }
        }
        if (value.is_object() && value.contains("message")) value = value["message"];
        detail = as_text(value);
    }
    if (!key.empty()) {
        for (std::size_t at = detail.find(key); at != std::string::npos; at = detail.find(key, at + 10))
            detail.replace(at, key.size(), "[redacted]");
    }
    return text::cp_slice(detail, 0, 500);
}

http_client::Response exchange(const HttpCall& call) {
    for (char c : call.key) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            throw SpeechRequestError(
                "The API key contains a line break or another control character. Paste it again in Settings.");
    }
    http_client::Request request;
    request.url = call.url;
    std::vector<std::pair<std::string, std::string>> headers = {
        {call.header, call.header == "Authorization" ? "Bearer " + call.key : call.key},
        {"Content-Type", "application/json"},
        {"User-Agent", "Voxmere/3.0"},
    };
    for (const auto& [name, value] : call.extra) {
        bool replaced = false;
        for (auto& h : headers) {
            if (text::lower(h.first) == text::lower(name)) h = {name, value}, replaced = true;
        }
        if (!replaced) headers.emplace_back(name, value);
    }
    request.headers = std::move(headers);
    if (call.body) {
        request.method = "POST";
        request.body = text::dumps(*call.body);
    }
    request.connect_timeout = std::chrono::seconds(180);
    request.idle_timeout = std::chrono::seconds(180);
    // A redirect would carry the key header to another address; a 3xx is answered as the error it is.
    request.max_redirects = 0;
    http_client::Response reply;
    try {
        reply = http_client::perform(request);
    } catch (const http_client::TransportError& e) {
        using K = http_client::ErrorKind;
        if (e.kind() == K::could_not_connect || e.kind() == K::connect_timeout || e.kind() == K::tls_failure)
            throw SpeechProviderError("Cannot reach the provider: " + std::string(e.what()));
        throw SpeechProviderError(e.what());
    }
    if (reply.status < 200 || reply.status > 299)
        throw SpeechProviderError("Provider error (" + std::to_string(reply.status) + "): " +
                                  error_detail(reply.body, call.key));
    return reply;
}

}  // namespace

std::string base_url(std::string_view service) {
    const std::optional<Service> s = service_of(service);
    if (!s) throw SpeechRequestError("Unsupported cloud engine.");
#if !(defined(KELVO_PACKAGED) && KELVO_PACKAGED)
    const std::string variable =
        s->variable.empty() ? "KELVO_SPEECH_" + text::upper(s->id) + "_URL" : std::string(s->variable);
    if (const char* value = std::getenv(variable.c_str()); value && *value) {
        if (!secure_or_local(value))
            throw SpeechRequestError(variable +
                                     " must be an https address, or an http address on 127.0.0.1 or localhost.");
        return without_trailing_slashes(value);
    }
#endif
    return std::string(s->address);
}

std::string http_audio(const HttpCall& call) {
    http_client::Response reply = exchange(call);
    if (reply.header("Content-Type").value_or("").find("json") != std::string::npos)
        throw SpeechProviderError("The provider returned JSON instead of audio.");
    return std::move(reply.body);
}

nlohmann::ordered_json http_json(const HttpCall& call) {
    const http_client::Response reply = exchange(call);
    try {
        return nlohmann::ordered_json::parse(reply.body);
    } catch (const nlohmann::json::parse_error&) {
        throw SpeechProviderError("The provider's reply is not valid JSON.");
    }
}

void check_minimax(const nlohmann::ordered_json& data) {
    nlohmann::ordered_json base = nlohmann::ordered_json::object();
    if (data.is_object() && data.contains("base_resp") && !data["base_resp"].empty()) base = data["base_resp"];
    if (!base.is_object()) return;
    const int64_t status = base.contains("status_code") ? as_int(base["status_code"]) : 0;
    if (status == 0) return;
    throw SpeechProviderError("MiniMax: " +
                              (base.contains("status_msg") ? as_text(base["status_msg"]) : std::string("Request failed")));
}

}  // namespace kelvo::tts_providers
