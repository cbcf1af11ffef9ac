// Google sign-in (PKCE consent, code exchange, token refresh, revocation), the signed-in channel and the one
// sentence for every refused answer.

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <unordered_map>

#include <boost/url/parse.hpp>

#include "text/text.hpp"
#include "youtube/detail.hpp"
#include "youtube/youtube.hpp"

namespace kelvo::youtube {

using detail::member;
using detail::text_of;

const std::vector<std::string> SCOPES = {
    "https://www.googleapis.com/auth/youtube.upload",
    "https://www.googleapis.com/auth/youtube.readonly",
};

namespace {

constexpr std::string_view ACCOUNTS = "https://accounts.google.com";
constexpr std::string_view OAUTH = "https://oauth2.googleapis.com";
constexpr std::string_view APIS = "https://www.googleapis.com";
constexpr const char* OVERRIDE = "KELVO_GOOGLE_URL";

// Access tokens by refresh token: only ever touched on the event loop.
std::unordered_map<std::string, std::pair<std::string, double>> _tokens;

std::string base64url(const unsigned char* data, std::size_t size) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < size; i += 3) {
        unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        for (int shift : {18, 12, 6, 0}) out += alphabet[(v >> shift) & 63];
    }
    if (size - i == 1) {
        unsigned v = data[i] << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
    } else if (size - i == 2) {
        unsigned v = (data[i] << 16) | (data[i + 1] << 8);
        for (int shift : {18, 12, 6}) out += alphabet[(v >> shift) & 63];
    }
    return out;
}

bool filled(const json& value) {
    if (value.is_null()) return false;
    if (value.is_string()) return !value.get_ref<const std::string&>().empty();
    if (value.is_object() || value.is_array()) return !value.empty();
    return true;
}

// The reply body as text by its declared character set: Latin-1 where it says so, UTF-8 otherwise.
std::string body_text(const http_client::Response& resp) {
    std::string type = text::lower(resp.header("Content-Type").value_or(""));
    auto at = type.find("charset=");
    if (at != std::string::npos) {
        std::string charset = type.substr(at + 8);
        charset = charset.substr(0, charset.find_first_of("; "));
        if (!charset.empty() && charset.front() == '"') charset = charset.substr(1, charset.find('"', 1) - 1);
        if (charset == "iso-8859-1" || charset == "latin-1" || charset == "latin1") {
            std::string out;
            for (unsigned char c : resp.body) text::append_utf8(out, c);
            return out;
        }
    }
    return text::decode_lossy(resp.body);
}

// "expires_in" as a whole number of seconds, 3600 when absent.
double lifetime(const json& answer) {
    const json& e = member(answer, "expires_in");
    if (e.is_null()) return 3600;
    if (e.is_number()) return static_cast<double>(static_cast<long long>(e.get<double>()));
    if (e.is_string()) {
        return static_cast<double>(std::stoll(std::string(text::strip(e.get_ref<const std::string&>()))));
    }
    throw std::runtime_error("Google's token answer has an expiry that is not a number.");
}

json parse_answer(const http_client::Response& resp) { return json::parse(resp.body); }

}  // namespace

namespace detail {

const json& member(const json& object, const char* name) {
    static const json none;
    if (!object.is_object()) return none;
    auto it = object.find(name);
    return it == object.end() ? none : *it;
}

std::string text_of(const json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        if (!out.empty()) out += '&';
        for (const auto* part : {&name, &value}) {
            const std::string encoded = text::percent_encode(*part);
            for (std::size_t at = 0; at < encoded.size();) {
                if (encoded.compare(at, 3, "%20") == 0) {
                    out += '+';
                    at += 3;
                } else {
                    out += encoded[at++];
                }
            }
            if (part == &name) out += '=';
        }
    }
    return out;
}

boost::asio::awaitable<http_client::Response> send(http_client::Request request) {
    co_return co_await http_client::fetch(std::move(request));
}

std::string api_reason(const http_client::Response& resp) {
    const json body = json::parse(resp.body, nullptr, false);
    const json& errors = member(member(body, "error"), "errors");
    if (!errors.is_array() || errors.empty()) return {};
    return text_of(member(errors[0], "reason"));
}

bool same_origin(std::string_view a, std::string_view b) {
    auto origin = [](std::string_view address) -> std::optional<std::tuple<std::string, std::string, std::string>> {
        auto url = boost::urls::parse_absolute_uri(address);
        if (!url || !url->has_authority()) return std::nullopt;
        std::string scheme = text::lower(url->scheme());
        std::string port = url->has_port() ? std::string(url->port()) : "";
        if (port.empty()) port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
        return std::make_tuple(scheme, text::lower(url->host()), port);
    };
    auto x = origin(a);
    auto y = origin(b);
    return x && y && *x == *y;
}

}  // namespace detail

Endpoints endpoints() {
    std::string accounts(ACCOUNTS), oauth(OAUTH), apis(APIS);
#if !(defined(KELVO_PACKAGED) && KELVO_PACKAGED)
    if (const char* value = std::getenv(OVERRIDE); value && *value) {
        auto url = boost::urls::parse_absolute_uri(value);
        bool ok = url && url->has_authority() && !url->has_userinfo() && !url->host().empty() && !url->has_query();
        if (ok) {
            std::string scheme = text::lower(url->scheme());
            ok = scheme == "https" || (scheme == "http" && url->host() == "127.0.0.1");
        }
        if (!ok) throw YouTubeError("KELVO_GOOGLE_URL must be an https address, or an http address on 127.0.0.1.");
        std::string base = value;
        while (!base.empty() && base.back() == '/') base.pop_back();
        accounts = oauth = apis = base;
    }
#endif
    return {accounts + "/o/oauth2/v2/auth", oauth + "/token", oauth + "/revoke", apis + "/youtube/v3",
            apis + "/upload/youtube/v3"};
}

std::optional<std::string> reason_sentence(std::string_view reason) {
    static const std::unordered_map<std::string_view, std::string> REASONS = {
        {"quotaExceeded",
         "The Google Cloud project's YouTube quota for today is used up. Uploads work again after midnight "
         "Pacific time."},
        {"uploadLimitExceeded", "This channel has reached YouTube's upload limit for today. Try again tomorrow."},
        {"youtubeSignupRequired", "This Google account has no YouTube channel yet. Create one on " +
                                      std::string(WEB_HOST) + ", then sign in again."},
        {"forbidden", "YouTube refused the upload for this account."},
        {"invalidTitle", "YouTube didn't accept the title (it can't be empty, over 100 characters, or contain < or >)."},
        {"invalidDescription", "YouTube didn't accept the description (at most 5000 characters, no < or >)."},
        {"invalidTags", "YouTube didn't accept the tags (at most 500 characters in all)."},
        {"invalidCategoryId", "YouTube didn't accept the video category."},
        {"invalidPublishAt",
         "YouTube didn't accept the scheduled time: it must be in the future, and the video private until then."},
        {"accessNotConfigured",
         "The YouTube Data API isn't turned on for your Google Cloud project. Enable it in the Google Cloud "
         "console."},
        {"mediaBodyRequired", "The video file was empty."},
        {"uploadLimitExceededThumbnail",
         "Custom thumbnails need a verified channel (" + std::string(WEB_HOST) + "/verify)."},
    };
    auto it = REASONS.find(reason);
    if (it == REASONS.end()) return std::nullopt;
    return it->second;
}

Pkce pkce() {
    unsigned char random[64];
    if (RAND_bytes(random, sizeof random) != 1) throw std::runtime_error("The system gave no random bytes.");
    Pkce pair;
    pair.verifier = base64url(random, sizeof random);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(pair.verifier.data(), pair.verifier.size(), digest, &length, EVP_sha256(), nullptr);
    pair.challenge = base64url(digest, length);
    return pair;
}

std::string auth_url(std::string_view client_id, std::string_view redirect_uri, std::string_view state,
                     std::string_view challenge) {
    return endpoints().auth_url + "?" +
           detail::form_encode({
               {"client_id", std::string(client_id)},
               {"redirect_uri", std::string(redirect_uri)},
               {"response_type", "code"},
               {"scope", SCOPES[0] + " " + SCOPES[1]},
               {"access_type", "offline"},
               {"prompt", "consent select_account"},
               {"state", std::string(state)},
               {"code_challenge", std::string(challenge)},
               {"code_challenge_method", "S256"},
           });
}

YouTubeError _problem(const http_client::Response& resp, std::string_view doing) {
    json body = json::parse(resp.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) body = json::object();
    const json& err = member(body, "error");

    if (err.is_string()) {
        const std::string& code = err.get_ref<const std::string&>();
        if (code == "invalid_grant")
            return YouTubeError("The YouTube sign-in has expired or was revoked. Sign in again in Settings.");
        if (code == "invalid_client" || code == "unauthorized_client")
            return YouTubeError("Google didn't accept the OAuth client ID or secret. Check them in Settings.");
        std::string d = text_of(member(body, "error_description"));
        if (d.empty()) d = code;
        return YouTubeError("Google refused " + std::string(doing) + ": " + d + ".");
    }

    if (auto sentence = reason_sentence(detail::api_reason(resp))) return YouTubeError(*sentence);
    if (resp.status == 401) return YouTubeError("The YouTube sign-in isn't valid any more. Sign in again in Settings.");
    std::string m = text_of(member(err, "message"));
    if (m.empty()) m = text::cp_slice(body_text(resp), 0, 200);
    return YouTubeError("YouTube refused " + std::string(doing) + " (" + std::to_string(resp.status) + "): " + m);
}

http_client::Request _http(std::string method, std::string url) {
    http_client::Request request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.connect_timeout = CONNECT_TIMEOUT;
    request.idle_timeout = IDLE_TIMEOUT;
    request.max_redirects = 0;
    return request;
}

namespace {

http_client::Request form_post(std::string url, const std::vector<std::pair<std::string, std::string>>& fields) {
    http_client::Request request = _http("POST", std::move(url));
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    request.body = detail::form_encode(fields);
    return request;
}

}  // namespace

double system_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

boost::asio::awaitable<json> exchange_code(std::string client_id, std::string client_secret, std::string code,
                                           std::string verifier, std::string redirect_uri, Clock clock) {
    auto request = form_post(endpoints().token_url, {{"client_id", client_id},
                                                     {"client_secret", client_secret},
                                                     {"code", code},
                                                     {"code_verifier", verifier},
                                                     {"grant_type", "authorization_code"},
                                                     {"redirect_uri", redirect_uri}});
    http_client::Response resp = co_await detail::send(std::move(request));
    if (resp.status != 200) throw _problem(resp, "the sign-in");
    json answer = parse_answer(resp);
    std::string refresh = text_of(member(answer, "refresh_token"));
    if (refresh.empty()) {
        throw YouTubeError("Google didn't hand back a lasting sign-in. Remove this app's access at " +
                           std::string(ACCOUNT_HOST) + "/permissions and sign in again.");
    }
    double expiry = clock() + lifetime(answer) - 60;
    _tokens[refresh] = {answer.at("access_token").get<std::string>(), expiry};
    co_return answer;
}

boost::asio::awaitable<std::string> access_token(std::string client_id, std::string client_secret,
                                                 std::string refresh_token, Clock clock) {
    if (refresh_token.empty()) throw YouTubeError("Sign in to YouTube in Settings first.");
    if (auto it = _tokens.find(refresh_token); it != _tokens.end() && it->second.second > clock())
        co_return it->second.first;
    auto request = form_post(endpoints().token_url, {{"client_id", client_id},
                                                     {"client_secret", client_secret},
                                                     {"refresh_token", refresh_token},
                                                     {"grant_type", "refresh_token"}});
    http_client::Response resp = co_await detail::send(std::move(request));
    if (resp.status != 200) throw _problem(resp, "the sign-in");
    json answer = parse_answer(resp);
    std::string token = answer.at("access_token").get<std::string>();
    _tokens[refresh_token] = {token, clock() + lifetime(answer) - 60};
    co_return token;
}

boost::asio::awaitable<void> revoke(std::string refresh_token) {
    _tokens.erase(refresh_token);
    try {
        auto request = form_post(endpoints().revoke_url, {{"token", refresh_token}});
        co_await detail::send(std::move(request));
    } catch (const http_client::TransportError&) {
        // Signing out works offline too: the grant stays valid at Google until the user removes it there.
    } catch (const YouTubeError&) {
    }
}

boost::asio::awaitable<json> my_channel(std::string token) {
    auto request = _http("GET", endpoints().api + "/channels?part=snippet&mine=true");
    request.headers = {{"Authorization", "Bearer " + token}};
    http_client::Response resp = co_await detail::send(std::move(request));
    if (resp.status != 200) throw _problem(resp, "reading the channel");
    json answer = parse_answer(resp);
    const json& items = member(answer, "items");
    if (!filled(items) || !items.is_array()) throw YouTubeError(*reason_sentence("youtubeSignupRequired"));
    const json& item = items[0];
    const json& snippet = item.at("snippet");
    json thumbnails = member(snippet, "thumbnails");
    std::string thumbnail;
    if (filled(member(thumbnails, "default"))) thumbnail = text_of(member(member(thumbnails, "default"), "url"));
    else if (filled(member(thumbnails, "medium"))) thumbnail = text_of(member(member(thumbnails, "medium"), "url"));
    json channel = json::object();
    channel["id"] = item.at("id");
    channel["title"] = text_of(member(snippet, "title"));
    channel["handle"] = text_of(member(snippet, "customUrl"));
    channel["thumbnail"] = thumbnail;
    co_return channel;
}

std::optional<std::pair<std::string, double>> cached_token(const std::string& refresh_token) {
    auto it = _tokens.find(refresh_token);
    if (it == _tokens.end()) return std::nullopt;
    return it->second;
}

}  // namespace kelvo::youtube
