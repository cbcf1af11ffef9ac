#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/assembly.hpp"
#include "api/request_body.hpp"
#include "errors/errors.hpp"
#include "models/record.hpp"
#include "store/settings_access.hpp"
#include "store/store.hpp"
#include "text/text.hpp"
#include "youtube/publishing.hpp"
#include "youtube/youtube.hpp"

namespace kelvo::youtube::publishing {

namespace asio = boost::asio;
using httpd::Request;
using httpd::Response;
using httpd::Task;

namespace {

constexpr std::string_view kExpired = "That sign-in link has expired. Try again.";
constexpr std::string_view kGoogleUnreachable =
    "Couldn't reach Google to finish the sign-in. Check the internet connection and try again.";

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The one write-back of the YouTube section: the change sees the section in its declared form, and the
// whole document must still validate, or nothing is saved.
asio::awaitable<void> save_youtube(store::Store& store, const std::function<void(Json&)>& change) {
    store::Updated updated = store.update_settings([&](Json& doc) {
        Json dumped = models::model_dump(models::model_validate<models::Settings>(doc));
        change(dumped["youtube"]);
        doc = models::model_dump(models::model_validate<models::Settings>(dumped));
    });
    co_await updated.commit.durable();
}

Response signin_page(bool ok, std::string_view text) {
    std::string page =
        "<!doctype html><meta charset=\"utf-8\"><title>Veltrane</title>"
        "<body style=\"font-family:system-ui,sans-serif;background:#0b0b0e;color:#e4e4e7;display:grid;"
        "place-items:center;height:100vh;margin:0\"><div style=\"max-width:28rem;text-align:center\">"
        "<p style=\"font-size:1.25rem;color:";
    page += ok ? "#34d399" : "#fca5a5";
    page += "\">";
    page += text::html_escape(text);
    page += "</p><p style=\"color:#a1a1aa\">You can close this tab and go back to Veltrane.</p></div></body>";
    return Response::text(200, std::move(page), "text/html; charset=utf-8");
}

// The port the request was addressed to, as its Host header names it; 80 when it names none.
std::string request_port(const Request& request) {
    const std::string_view host = request.headers.get("host").value_or("");
    std::size_t colon = std::string_view::npos;
    if (host.starts_with('[')) {
        const std::size_t close = host.find(']');
        if (close != std::string_view::npos && close + 1 < host.size() && host[close + 1] == ':') colon = close + 1;
    } else {
        colon = host.rfind(':');
    }
    if (colon == std::string_view::npos) return "80";
    const std::string_view digits = host.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return "80";
    return std::to_string(std::stoi(std::string(digits)));
}

Json status_of(const Publishing& st, const models::Settings& s) {
    Json out = store::_yt_masked(s.youtube);
    out["configured"] = !s.youtube.client_id.empty() && !s.youtube.client_secret.empty();
    const double now = now_seconds();
    bool signing_in = false;
    for (const auto& [state, sign_in] : st.pending) signing_in = signing_in || now - sign_in.at < 600;
    out["signing_in"] = signing_in;
    out["error"] = st.signin_error;
    return out;
}

}  // namespace

httpd::Handler status_route(Shared st) {
    return [st](Request&) -> Task<Response> {
        co_return api::json_answer(status_of(*st, store::current_settings(st->store)));
    };
}

httpd::Handler auth_start_route(Shared st) {
    return [st](Request& request) -> Task<Response> {
        const models::Settings s = store::current_settings(st->store);
        if (s.youtube.client_id.empty() || s.youtube.client_secret.empty())
            throw HttpError(400, "Add your Google OAuth client ID and secret first.");
        const std::string redirect = "http://127.0.0.1:" + request_port(request) + std::string(kCallbackPath);
        // The first 32 characters of a verifier are the base64url text of its first 24 random bytes.
        const std::string state = youtube::pkce().verifier.substr(0, 32);
        const youtube::Pkce pair = youtube::pkce();
        st->pending.clear();
        st->pending[state] = PendingSignIn{pair.verifier, redirect, now_seconds()};
        st->signin_error.clear();
        co_return api::json_answer(Json{{"url", youtube::auth_url(s.youtube.client_id, redirect, state, pair.challenge)}});
    };
}

httpd::Handler callback_route(Shared st) {
    return [st](Request& request) -> Task<Response> {
        const std::string state(request.query_param("state").value_or(""));
        const std::string code(request.query_param("code").value_or(""));
        const std::string error(request.query_param("error").value_or(""));
        // Taken out before anything else: a state value gets one answer, whatever follows.
        std::optional<PendingSignIn> pending;
        if (auto it = st->pending.find(state); it != st->pending.end()) {
            pending = std::move(it->second);
            st->pending.erase(it);
        }
        if (!error.empty() || !pending || code.empty()) {
            std::string failure = error == "access_denied" ? "Sign-in was cancelled."
                                  : !error.empty()         ? "Google reported: " + error + "."
                                                           : std::string(kExpired);
            st->signin_error = failure;
            co_return signin_page(false, failure);
        }
        const models::Settings s = store::current_settings(st->store);
        Json tokens;
        Json channel;
        std::string failure;
        try {
            tokens = co_await youtube::exchange_code(s.youtube.client_id, s.youtube.client_secret, code,
                                                     pending->verifier, pending->redirect);
            channel = co_await youtube::my_channel(text_of(member(tokens, "access_token")));
        } catch (const youtube::YouTubeError& e) {
            failure = e.what();
        } catch (const http_client::TransportError& e) {
            if (e.kind() == http_client::ErrorKind::cancelled) throw;
            failure = std::string(kGoogleUnreachable);
        }
        if (!failure.empty()) {
            st->signin_error = failure;
            co_return signin_page(false, failure);
        }
        const std::string refresh = text_of(member(tokens, "refresh_token"));
        const std::function<void(Json&)> sign_in = [&](Json& yt) {
            yt["refresh_token"] = refresh;
            yt["channel"] = channel;
        };
        co_await save_youtube(st->store, sign_in);
        co_return signin_page(true, "Signed in to YouTube as " + text_of(member(channel, "title")) + ".");
    };
}

httpd::Handler signout_route(Shared st) {
    return [st](Request&) -> Task<Response> {
        const models::Settings s = store::current_settings(st->store);
        if (!s.youtube.refresh_token.empty()) co_await youtube::revoke(s.youtube.refresh_token);
        const std::function<void(Json&)> sign_out = [](Json& yt) {
            yt["refresh_token"] = "";
            yt["channel"] = Json::object();
        };
        co_await save_youtube(st->store, sign_out);
        co_return api::json_answer(store::_yt_masked(store::current_settings(st->store).youtube));
    };
}

}  // namespace kelvo::youtube::publishing
