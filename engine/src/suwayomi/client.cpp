// The transport of the comic-library client: one GraphQL request, one file fetch, the server's identity.

#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <map>
#include <mutex>
#include <optional>

#include <boost/url.hpp>

#include "suwayomi/suwayomi.hpp"
#include "text/dumps.hpp"
#include "text/text.hpp"

namespace kelvo::suwayomi {
namespace {

using http_client::ErrorKind;
using http_client::TransportError;

constexpr int MAX_REDIRECTS = 20;

constexpr const char* LOGIN_NEEDED = "Suwayomi asked for a login. Add its username and password in Settings.";
constexpr const char* FILE_TOO_LARGE = "Suwayomi sent a file larger than 64 MB, so it wasn't loaded.";

std::string base64(std::string_view in) {
    static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        out += {digits[v >> 18], digits[(v >> 12) & 63], digits[(v >> 6) & 63], digits[v & 63]};
    }
    if (i + 1 == in.size()) {
        unsigned v = (unsigned char)in[i] << 16;
        out += {digits[v >> 18], digits[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
        out += {digits[v >> 18], digits[(v >> 12) & 63], digits[(v >> 6) & 63], '='};
    }
    return out;
}

// Scheme, host and port (the default port filled in) of an absolute address; nullopt when it has none.
std::optional<std::tuple<std::string, std::string, std::string>> origin_of(std::string_view address) {
    auto url = boost::urls::parse_uri(address);
    if (!url || !url->has_authority()) return std::nullopt;
    std::string scheme = text::lower(url->scheme());
    std::string port(url->port());
    if (port.empty()) port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
    return std::make_tuple(scheme, text::lower(url->encoded_host()), port);
}

// The body as text, decoded by the charset its content type names (UTF-8 otherwise), bad bytes as U+FFFD.
std::string reply_text(const http_client::Response& reply) {
    std::string charset;
    std::string type = reply.header("content-type").value_or("");
    for (std::size_t at = type.find(';'); at != std::string::npos; at = type.find(';', at + 1)) {
        std::string_view param = text::strip(std::string_view(type).substr(at + 1));
        param = param.substr(0, param.find(';'));
        auto eq = param.find('=');
        if (eq == std::string_view::npos || text::lower(text::strip(param.substr(0, eq))) != "charset") continue;
        std::string_view value = text::strip(param.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        charset = std::string(value);
        break;
    }
    std::string lowered = text::lower(charset);
    if (charset.empty() || lowered == "utf-8" || lowered == "utf8") return text::decode_lossy(reply.body);
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(charset.c_str(), &status);
    if (U_FAILURE(status) || !converter) return text::decode_lossy(reply.body);
    icu::UnicodeString decoded(reply.body.data(), static_cast<int32_t>(reply.body.size()), converter, status);
    ucnv_close(converter);
    if (U_FAILURE(status)) return text::decode_lossy(reply.body);
    std::string out;
    decoded.toUTF8String(out);
    return out;
}

std::string error_text(const Json& entry) {
    if (entry.is_object()) {
        auto it = entry.find("message");
        if (it == entry.end()) return "error";
        if (it->is_string()) return it->get<std::string>();
        return text::dumps(*it, {.ensure_ascii = false});
    }
    if (entry.is_string()) return entry.get<std::string>();
    return text::dumps(entry, {.ensure_ascii = false});
}

// Python's truth value of a JSON value.
bool truthy(const Json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
    return true;
}

}  // namespace

UnreadableAnswer::UnreadableAnswer() : HttpError(502, "Suwayomi sent an answer the engine can't read.") {}

std::shared_ptr<const http_client::TrustStore> ssl_context() {
    // One parsed bundle per file for the life of the process; a changed KELVO_CA_BUNDLE names another file.
    static std::mutex guard;
    static std::map<std::string, std::shared_ptr<const http_client::TrustStore>> stores;
    const char* env = std::getenv(http_client::ca_bundle_env);
    std::string key = env ? env : "";
    std::lock_guard lock(guard);
    auto& store = stores[key];
    if (!store) store = http_client::load_trust_store(key);
    return store;
}

Client::Client(std::string url, std::string username, std::string password, Waits waits)
    : url_(std::move(url)), waits_(waits) {
    if (url_.empty()) url_ = DEFAULT_URL;
    while (!url_.empty() && url_.back() == '/') url_.pop_back();
    if (!username.empty()) auth_ = std::make_pair(std::move(username), std::move(password));
}

http_client::Request Client::request(std::string url) const {
    http_client::Request r;
    r.connect_timeout = waits_.connect;
    r.idle_timeout = waits_.reply;
    // Plain http needs no store; reading the bundle would only make a broken one fail local servers.
    if (text::lower(url).starts_with("https:")) r.trust_store = ssl_context();
    // Credentials only for the server's own origin (an absolute page address may name another).
    if (auth_) {
        auto target = origin_of(url);
        if (target && target == origin_of(url_))
            r.headers.emplace_back("Authorization", "Basic " + base64(auth_->first + ":" + auth_->second));
    }
    r.url = std::move(url);
    return r;
}

namespace {

// The address a redirect names, resolved against the address that answered it; empty when unreadable.
std::optional<std::string> redirect_target(const std::string& from, const http_client::Response& reply) {
    const auto location = reply.header("location");
    if (!location) return std::nullopt;
    auto base = boost::urls::parse_uri(from);
    auto ref = boost::urls::parse_uri_reference(*location);
    if (!base || !ref) return std::nullopt;
    boost::urls::url target;
    if (!boost::urls::resolve(*base, *ref, target)) return std::nullopt;
    target.remove_fragment();
    return std::string(target.buffer());
}

}  // namespace

boost::asio::awaitable<Json> Client::gql(std::string query, Json variables) const {
    http_client::Request r = request(url_ + "/api/graphql");
    r.method = "POST";
    r.headers.emplace_back("Content-Type", "application/json");
    Json body = Json::object();
    body["query"] = std::move(query);
    body["variables"] = variables.is_null() ? Json::object() : std::move(variables);
    r.body = text::dumps(body, text::compact_dumps(false));

    http_client::Response reply;
    try {
        const Send send = [](http_client::Request hop) { return http_client::fetch(std::move(hop)); };
        reply = co_await exchange(std::move(r), send);
    } catch (const TransportError& e) {
        if (e.kind() == ErrorKind::could_not_connect || e.kind() == ErrorKind::tls_failure)
            throw SuwayomiError("Suwayomi isn't running at " + url_ +
                                ". Start the Suwayomi server, or check its address in Settings.");
        if (e.kind() == ErrorKind::cancelled) throw;
        throw SuwayomiError("Could not reach Suwayomi at " + url_ + ": " + e.what());
    }
    if (reply.status == 401) throw SuwayomiError(LOGIN_NEEDED);
    if (reply.status != 200)
        throw SuwayomiError("Suwayomi answered " + std::to_string(reply.status) + ": " +
                            text::cp_slice(reply_text(reply), 0, 200));
    Json answer = Json::parse(reply.body, nullptr, false);
    if (answer.is_discarded()) throw UnreadableAnswer();
    if (answer.is_object()) {
        auto errors = answer.find("errors");
        if (errors != answer.end() && truthy(*errors)) {
            std::string joined;
            const Json entries = errors->is_array() ? *errors : Json::array({*errors});
            for (const Json& entry : entries) {
                if (!joined.empty()) joined += "; ";
                joined += error_text(entry);
            }
            throw SuwayomiError("Suwayomi: " + text::cp_slice(joined, 0, 400));
        }
        auto data = answer.find("data");
        if (data != answer.end() && truthy(*data)) co_return *data;
    }
    co_return Json::object();
}

boost::asio::awaitable<http_client::Response> Client::exchange(http_client::Request r, const Send& send) const {
    const auto home = origin_of(url_);
    // Redirects are followed here, one hop at a time, and only while they stay on the server's own scheme,
    // host and port: an answer must not make the engine send a query, its credentials or a page request
    // anywhere else on the user's network.
    for (int hop = 0;; ++hop) {
        r.max_redirects = 0;
        http_client::Response reply = co_await send(r);
        const int status = reply.status;
        if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) co_return reply;
        if (hop == MAX_REDIRECTS) throw TransportError(ErrorKind::too_many_redirects, "too many redirects");
        const auto next = redirect_target(r.url, reply);
        if (!next || !home || origin_of(*next) != home) co_return reply;
        http_client::Request follow = request(*next);
        follow.cancel = r.cancel;
        // As browsers do: 307 and 308 repeat the request; 303, and 301 or 302 after a POST, become a GET
        // without a body.
        const bool same_request = status == 307 || status == 308 || r.method == "GET" || r.method == "HEAD" ||
                                  (status != 303 && r.method != "POST");
        if (same_request) {
            follow.method = r.method;
            follow.body = std::move(r.body);
            for (auto& header : r.headers)
                if (text::lower(header.first) != "authorization") follow.headers.push_back(std::move(header));
        }
        r = std::move(follow);
    }
}

boost::asio::awaitable<http_client::Response> Client::fetch(std::string path,
                                                            std::shared_ptr<std::atomic<bool>> stop) const {
    http_client::Request first = request(path.starts_with("http") ? path : url_ + path);
    first.cancel = std::move(stop);
    const Send send = [this](http_client::Request r) -> boost::asio::awaitable<http_client::Response> {
        r.idle_timeout = waits_.file;
        // Kept while reading, so a huge or endless body stops at the limit instead of filling memory.
        struct Sink {
            std::string body;
            bool too_large = false;
        };
        auto sink = std::make_shared<Sink>();
        r.on_data = [sink](std::string_view piece) {
            if (sink->body.size() + piece.size() > MAX_FILE_BYTES) {
                sink->too_large = true;
                return false;
            }
            sink->body.append(piece);
            return true;
        };
        try {
            http_client::Response reply = co_await http_client::fetch(std::move(r));
            reply.body = std::move(sink->body);
            co_return reply;
        } catch (const TransportError&) {
            if (sink->too_large) throw SuwayomiError(FILE_TOO_LARGE);
            throw;
        }
    };
    http_client::Response reply;
    try {
        reply = co_await exchange(std::move(first), send);
    } catch (const TransportError& e) {
        if (e.kind() == ErrorKind::cancelled) throw;
        throw SuwayomiError(std::string("Could not load an image from Suwayomi: ") + e.what());
    }
    if (reply.status != 200)
        throw SuwayomiError("Suwayomi answered " + std::to_string(reply.status) + " for an image.");
    co_return reply;
}

boost::asio::awaitable<Json> Client::about() const {
    Json data = co_await gql("{ aboutServer { name version buildType } }");
    auto it = data.is_object() ? data.find("aboutServer") : data.end();
    if (it == data.end() || it->is_null()) throw UnreadableAnswer();
    co_return *it;
}

}  // namespace kelvo::suwayomi
