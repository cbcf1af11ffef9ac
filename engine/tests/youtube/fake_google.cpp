#include "fake_google.hpp"

#include <openssl/evp.h>

#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <variant>

#include <nlohmann/json.hpp>

namespace kelvo::youtube::testing {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using kelvo::testing::FakePeer;
using kelvo::testing::RecordedRequest;
using kelvo::testing::Reply;

namespace {

constexpr std::int64_t STEP = 256 * 1024;
constexpr const char* UPLOAD_PATH = "/upload/youtube/v3/videos";

std::string url_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') out += ' ';
        else if (s[i] == '%' && i + 2 < s.size()) out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)), i += 2;
        else out += s[i];
    }
    return out;
}

std::map<std::string, std::string> form(std::string_view s) {
    std::map<std::string, std::string> fields;
    while (!s.empty()) {
        auto amp = s.find('&');
        std::string_view pair = s.substr(0, amp);
        auto eq = pair.find('=');
        fields[url_decode(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : url_decode(pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        s.remove_prefix(amp + 1);
    }
    return fields;
}

std::string challenge_of(const std::string& verifier) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(verifier.data(), verifier.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (unsigned i = 0; i < length; ++i) {
        bits = (bits << 8) | digest[i];
        count += 8;
        while (count >= 6) out += alphabet[(bits >> (count -= 6)) & 63];
    }
    if (count) out += alphabet[(bits << (6 - count)) & 63];
    return out;
}

// The gRPC status name Google's JSON errors carry beside the code.
const char* status_name(int status) {
    switch (status) {
        case 400: return "INVALID_ARGUMENT";
        case 401: return "UNAUTHENTICATED";
        case 403: return "PERMISSION_DENIED";
        case 404: return "NOT_FOUND";
        case 429: return "RESOURCE_EXHAUSTED";
        case 503: return "UNAVAILABLE";
        default: return status >= 500 ? "INTERNAL" : "FAILED_PRECONDITION";
    }
}

// An error in the shape of Google's JSON APIs: the code, the message, the legacy "errors" list whose first
// entry carries the API's reason, and the status name.
Reply api_error(int status, const std::string& reason, const std::string& message, const std::string& domain = "global") {
    json entry = {{"message", message}, {"domain", domain}, {"reason", reason}};
    json body = {{"error",
                  {{"code", status}, {"message", message}, {"errors", json::array({entry})}, {"status", status_name(status)}}}};
    return Reply::json(body.dump(), status);
}

// The refusals the thumbnail call documents, by reason.
Reply thumbnail_error(int status, const std::string& reason) {
    if (reason == "quotaExceeded")
        return api_error(status, reason,
                         "The request cannot be completed because you have exceeded your <a "
                         "href=\"/youtube/v3/getting-started#quota\">quota</a>.",
                         "youtube.quota");
    if (reason == "forbidden")
        return api_error(status, reason,
                         "The authenticated user doesn't have permissions to upload and set custom video thumbnails.",
                         "youtube.thumbnail");
    if (reason == "uploadRateLimitExceeded")
        return api_error(status, reason, "The channel has uploaded too many thumbnails recently. Please try the request later.",
                         "youtube.thumbnail");
    return api_error(status, reason, "Scripted refusal.");
}

Reply oauth_error(const std::string& error, const std::string& description) {
    return Reply::json(json{{"error", error}, {"error_description", description}}.dump(), 400);
}

}  // namespace

struct FakeGoogle::State {
    struct Cut {
        std::size_t bytes;
    };
    using ChunkAnswer = std::variant<int, std::string, Cut>;
    struct Session {
        std::string video_id;
        std::int64_t total = 0;
        std::int64_t held = 0;
        json resource;
    };
    struct Grant {
        std::string challenge, redirect_uri, client_id;
    };

    fs::path dir;
    mutable std::mutex mutex;
    std::deque<ChunkAnswer> chunks;
    std::deque<ChunkAnswer> statuses;
    std::deque<ChunkAnswer> starts;
    int expire = 0;  // sessions to end at their next chunk
    std::function<void(const std::string&)> on_chunk;
    std::string privacy;
    std::optional<Reply> thumbnail;
    std::optional<Reply> token_error;
    bool no_channel = false;
    std::string session_location;
    std::map<std::string, Grant> codes;
    std::map<std::string, std::string> refresh_tokens;  // refresh -> client id
    std::map<std::string, bool> access_tokens;
    std::map<std::string, Session> sessions;  // upload id -> session
    int counter = 0;
    FakePeer peer;

    State(fs::path d, std::uint16_t port)
        : dir(std::move(d)), peer(FakePeer::Options{.port = port, .log_body_limit = 4096}) {}

    std::string next(const char* prefix) { return prefix + std::to_string(++counter); }

    bool authorized(const RecordedRequest& r) {
        auto auth = r.header("Authorization").value_or("");
        return auth.starts_with("Bearer ") && access_tokens.contains(auth.substr(7));
    }

    json token_answer(const std::string& refresh) {
        std::string access = next("access-");
        access_tokens[access] = true;
        json answer = {{"access_token", access}, {"expires_in", 3599}, {"token_type", "Bearer"}};
        if (!refresh.empty()) answer["refresh_token"] = refresh;
        return answer;
    }

    // Stores body bytes that arrived for [from, from + bytes.size()) and moves the held mark in 256 KiB steps
    // (the whole file counts at its end).
    void hold(Session& s, std::int64_t from, std::string_view bytes) {
        if (from > s.held) return;
        std::int64_t end = from + static_cast<std::int64_t>(bytes.size());
        std::int64_t keep = end >= s.total ? s.total : (end / STEP) * STEP;
        if (keep <= s.held) return;
        std::fstream out(dir / (s.video_id + ".bin"), std::ios::in | std::ios::out | std::ios::binary);
        if (!out) out.open(dir / (s.video_id + ".bin"), std::ios::out | std::ios::binary);
        out.seekp(s.held);
        out.write(bytes.data() + (s.held - from), keep - s.held);
        s.held = keep;
    }

    Reply held_reply(Session& s) {
        if (s.held >= s.total) {
            json resource = s.resource;
            if (!privacy.empty()) resource["status"]["privacyStatus"] = privacy;
            return Reply::json(resource.dump(), 200);
        }
        Reply r;
        r.status = 308;
        if (s.held > 0) r.headers.emplace_back("Range", "bytes=0-" + std::to_string(s.held - 1));
        return r;
    }

    Session* session_of(const RecordedRequest& r) {
        auto at = r.query.find("upload_id=");
        if (at == std::string::npos) return nullptr;
        auto it = sessions.find(r.query.substr(at + 10, r.query.find('&', at) - at - 10));
        return it == sessions.end() ? nullptr : &it->second;
    }

    void setup() {
        peer.on("GET", "/o/oauth2/v2/auth", [this](const RecordedRequest& r) {
            auto q = form(r.query);
            std::lock_guard lock(mutex);
            std::string code = next("code-");
            codes[code] = {q["code_challenge"], q["redirect_uri"], q["client_id"]};
            std::string redirect = q["redirect_uri"];
            redirect += (redirect.find('?') == std::string::npos ? "?" : "&");
            redirect += "state=" + q["state"] + "&code=" + code;
            return Reply::redirect(redirect);
        });
        peer.on("POST", "/token", [this](const RecordedRequest& r) {
            auto f = form(r.body);
            std::lock_guard lock(mutex);
            if (token_error) return std::exchange(token_error, std::nullopt).value();
            if (f["grant_type"] == "authorization_code") {
                auto it = codes.find(f["code"]);
                if (it == codes.end()) return oauth_error("invalid_grant", "Unknown code.");
                Grant grant = it->second;
                codes.erase(it);
                if (challenge_of(f["code_verifier"]) != grant.challenge)
                    return oauth_error("invalid_grant", "The code verifier does not match the challenge.");
                if (f["redirect_uri"] != grant.redirect_uri) return oauth_error("redirect_uri_mismatch", "");
                std::string refresh = next("refresh-");
                refresh_tokens[refresh] = grant.client_id;
                return Reply::json(token_answer(refresh).dump());
            }
            if (f["grant_type"] == "refresh_token") {
                if (!refresh_tokens.contains(f["refresh_token"]))
                    return oauth_error("invalid_grant", "Token has been expired or revoked.");
                return Reply::json(token_answer("").dump());
            }
            return oauth_error("unsupported_grant_type", "Invalid grant_type.");
        });
        peer.on("POST", "/revoke", [this](const RecordedRequest& r) {
            std::lock_guard lock(mutex);
            if (!refresh_tokens.erase(form(r.body)["token"])) return Reply::json(R"({"error":"invalid_token"})", 400);
            return Reply::json("{}");
        });
        peer.on("GET", "/youtube/v3/channels", [this](const RecordedRequest& r) {
            std::lock_guard lock(mutex);
            if (!authorized(r)) return api_error(401, "authError", "Invalid Credentials");
            if (no_channel) return Reply::json(R"({"kind":"youtube#channelListResponse","items":[]})");
            json item = {{"id", "UC-fake"},
                         {"snippet",
                          {{"title", "Fake Channel"},
                           {"customUrl", "@fake"},
                           {"thumbnails", {{"default", {{"url", "https://yt.example/d.jpg"}}}}}}}};
            return Reply::json(json{{"items", json::array({item})}}.dump());
        });
        peer.on("POST", UPLOAD_PATH, [this](const RecordedRequest& r) {
            std::lock_guard lock(mutex);
            if (!authorized(r)) return api_error(401, "authError", "Invalid Credentials");
            if (!starts.empty()) {
                ChunkAnswer answer = starts.front();
                starts.pop_front();
                if (auto* status = std::get_if<int>(&answer))
                    return api_error(*status, "backendError", "Backend Error");
                return Reply{.close_unanswered = true};
            }
            json body = json::parse(r.body, nullptr, false);
            if (!body.is_object()) return api_error(400, "parseError", "Parse Error");
            Session s;
            s.video_id = next("video-");
            s.total = std::stoll(r.header("X-Upload-Content-Length").value_or("0"));
            s.resource = {{"kind", "youtube#video"}, {"id", s.video_id}, {"snippet", body["snippet"]},
                          {"status", body["status"]}};
            std::string upload_id = next("upload-");
            sessions[upload_id] = s;
            std::ofstream(dir / (s.video_id + ".bin"), std::ios::binary);
            Reply reply = Reply::json("", 200);
            std::string location = std::exchange(session_location, "");
            if (location.empty())
                location = peer.base_url() + UPLOAD_PATH + "?uploadType=resumable&upload_id=" + upload_id;
            reply.headers.emplace_back("Location", location);
            return reply;
        });
        peer.on("PUT", UPLOAD_PATH, [this](const RecordedRequest& r) {
            std::lock_guard lock(mutex);
            Session* s = session_of(r);
            if (!s) return api_error(404, "notFound", "Not Found");
            std::string range = r.header("Content-Range").value_or("");
            if (!range.starts_with("bytes */")) {
                if (on_chunk) on_chunk(s->video_id);
                if (expire > 0) {
                    // An expired session is gone: it answers nothing but 404 from now on.
                    --expire;
                    sessions.erase(r.query.substr(r.query.find("upload_id=") + 10));
                    return api_error(404, "notFound", "Not Found");
                }
            }
            if (range.starts_with("bytes */")) {
                if (statuses.empty()) return held_reply(*s);
                ChunkAnswer answer = statuses.front();
                statuses.pop_front();
                if (auto* status = std::get_if<int>(&answer))
                    return *status == 308 ? held_reply(*s) : api_error(*status, "backendError", "Scripted failure.");
                return Reply{.close_unanswered = true};
            }
            if (!chunks.empty()) {
                ChunkAnswer answer = chunks.front();
                chunks.pop_front();
                if (auto* word = std::get_if<std::string>(&answer); word && *word == "ok") {
                    std::int64_t from = std::stoll(range.substr(6, range.find('-') - 6));
                    hold(*s, from, r.body);
                    return held_reply(*s);
                }
                if (auto* status = std::get_if<int>(&answer)) {
                    if (*status == 308) return held_reply(*s);
                    return api_error(*status, "backendError", "Scripted failure.");
                }
                Reply reply;
                if (std::get<std::string>(answer) == "drop") reply.close_unanswered = true;
                else reply.stall = true;
                return reply;
            }
            std::int64_t from = std::stoll(range.substr(6, range.find('-') - 6));
            hold(*s, from, r.body);
            return held_reply(*s);
        });
        peer.cut_bodies(
            [this](const RecordedRequest& head) -> std::optional<std::size_t> {
                if (head.method != "PUT" || head.path != UPLOAD_PATH) return std::nullopt;
                if (head.header("Content-Range").value_or("").starts_with("bytes */")) return std::nullopt;
                std::lock_guard lock(mutex);
                if (chunks.empty() || !std::holds_alternative<Cut>(chunks.front())) return std::nullopt;
                std::size_t n = std::get<Cut>(chunks.front()).bytes;
                chunks.pop_front();
                return n;
            },
            [this](const RecordedRequest& cut) {
                std::lock_guard lock(mutex);
                if (Session* s = session_of(cut)) {
                    std::string range = cut.header("Content-Range").value_or("");
                    hold(*s, std::stoll(range.substr(6, range.find('-') - 6)), cut.body);
                }
            });
        peer.on("POST", "/upload/youtube/v3/thumbnails/set", [this](const RecordedRequest& r) {
            std::lock_guard lock(mutex);
            if (!authorized(r)) return api_error(401, "authError", "Invalid Credentials");
            if (thumbnail) return *thumbnail;
            return Reply::json(R"({"kind":"youtube#thumbnailSetResponse","items":[{"default":{}}]})");
        });
        peer.on("POST", "/_script", [this](const RecordedRequest& r) {
            script(r.body);
            return Reply::json("{}");
        });
        peer.on("GET", "/_log", [this](const RecordedRequest&) { return Reply::json(log()); });
    }

    void script(const std::string& text) {
        json s = json::parse(text);
        std::lock_guard lock(mutex);
        for (const json& c : s.value("chunks", json::array())) {
            if (c.is_number_integer()) chunks.emplace_back(c.get<int>());
            else if (c.is_string()) chunks.emplace_back(c.get<std::string>());
            else chunks.emplace_back(Cut{c.at("cut").get<std::size_t>()});
        }
        for (const json& c : s.value("statuses", json::array())) {
            if (c.is_number_integer()) statuses.emplace_back(c.get<int>());
            else statuses.emplace_back(c.get<std::string>());
        }
        for (const json& c : s.value("starts", json::array())) {
            if (c.is_number_integer()) starts.emplace_back(c.get<int>());
            else starts.emplace_back(c.get<std::string>());
        }
        expire += s.value("expire", 0);
        if (s.contains("privacy")) privacy = s["privacy"].get<std::string>();
        if (s.contains("thumbnail")) {
            const json& t = s["thumbnail"];
            if (t.is_number_integer()) thumbnail = thumbnail_error(t.get<int>(), "forbidden");
            else if (t == "drop") thumbnail = Reply{.close_unanswered = true};
            else if (t.contains("reason")) thumbnail = thumbnail_error(t.value("status", 403), t["reason"].get<std::string>());
            else thumbnail = Reply::json(t.value("body", json::object()).dump(), t.value("status", 200));
        }
        if (s.contains("token_error")) {
            const json& t = s["token_error"];
            token_error = Reply::json(t.value("body", json::object()).dump(), t.value("status", 400));
        }
        if (s.contains("accept_token")) access_tokens[s["accept_token"].get<std::string>()] = true;
        if (s.contains("no_channel")) no_channel = s["no_channel"].get<bool>();
        if (s.contains("session_location")) session_location = s["session_location"].get<std::string>();
    }

    std::string log() const {
        json out = json::array();
        for (const auto& r : peer.requests()) {
            if (r.path == "/_log" || r.path == "/_script") continue;
            out.push_back({{"method", r.method},
                           {"target", r.target},
                           {"content_range", r.header("Content-Range").value_or("")},
                           {"content_length", r.header("Content-Length").value_or("")},
                           {"body_length", r.body_length},
                           {"body_sha256", r.body_sha256}});
        }
        return out.dump();
    }
};

FakeGoogle::FakeGoogle(fs::path dir, std::uint16_t port) : state_(std::make_unique<State>(std::move(dir), port)) {
    state_->setup();
}
FakeGoogle::~FakeGoogle() = default;

std::string FakeGoogle::base_url() const { return state_->peer.base_url(); }
kelvo::testing::FakePeer& FakeGoogle::peer() { return state_->peer; }
std::string FakeGoogle::log_json() const { return state_->log(); }
void FakeGoogle::script(const std::string& json_text) { state_->script(json_text); }
fs::path FakeGoogle::upload_file(const std::string& video_id) const { return state_->dir / (video_id + ".bin"); }
void FakeGoogle::on_chunk(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(state_->mutex);
    state_->on_chunk = std::move(hook);
}

}  // namespace kelvo::youtube::testing
