// The sign-in fake: the emulator form of the sign-in service's REST calls, as frontend/tests/browser's
// stand-in answers them, shared with the cloud fake through `Accounts`.
#include <cctype>
#include <string_view>

#include "fakes.hpp"

namespace kelvo::e2e {

namespace {

using Json = nlohmann::ordered_json;
using testing::RecordedRequest;
using testing::Reply;

// Plays the sign-in service for the page: account calls, token refresh and a test-only call that
// marks an address verified. All lasting state lives in the shared `Accounts`, so a sign-up or
// verification made here decides what the cloud fake accepts. `account_call` builds one handler
// per action, which finds the account, answers and logs; `session` issues the token pair wherever
// an answer signs someone in. Every answer passes through `with_cors`, and each path also gets an
// OPTIONS handler, because a browser page on another origin asks first.
const char* const identity = "/identitytoolkit.googleapis.com/v1/accounts:";
const char* const token_path = "/securetoken.googleapis.com/v1/token";
const char* const verify_path = "/emulator/verify";

// The headers the browser asks for are echoed back, because a wildcard does not cover every
// header, Authorization among them. "*" is used only when the request names none.
Reply with_cors(Reply reply, const RecordedRequest& request) {
    reply.headers.emplace_back("Access-Control-Allow-Origin", "*");
    reply.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    reply.headers.emplace_back("Access-Control-Allow-Headers",
                               request.header("access-control-request-headers").value_or("*"));
    return reply;
}

// `message` is a code such as EMAIL_EXISTS rather than prose, and it appears both at the top and
// in the `errors` list. Refusals made here are all HTTP 400, even for bad credentials.
Reply refuse(const std::string& message) {
    const Json error{{"error",
                      {{"code", 400},
                       {"message", message},
                       {"errors", Json::array({{{"message", message}, {"reason", "invalid"}, {"domain", "global"}}})}}}};
    return Reply::json(error.dump(), 400);
}

// A value of another type counts as missing, so callers have just the empty string to test for.
std::string text_member(const Json& body, const char* key) {
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// One value of an application/x-www-form-urlencoded body.
std::string form_value(std::string_view form, std::string_view key) {
    std::size_t at = 0;
    // `at` ends one past the size, which stops the loop; an empty form makes one pass over an
    // empty pair. In "grant_type=refresh_token&refresh_token=a%2Bb" the first pair's name differs
    // from refresh_token and the second yields "a+b".
    while (at <= form.size()) {
        std::size_t end = form.find('&', at);
        if (end == std::string_view::npos) end = form.size();
        const std::string_view pair = form.substr(at, end - at);
        const std::size_t eq = pair.find('=');
        // Without '=' the whole pair is taken as the name, so the second test is needed to reject
        // a bare key. Names are compared undecoded.
        if (pair.substr(0, eq) == key && eq != std::string_view::npos) {
            std::string value;
            const std::string_view raw = pair.substr(eq + 1);
            for (std::size_t i = 0; i < raw.size(); ++i) {
                // In this encoding a plus means a space; a real plus arrives as %2B. A percent
                // sign without two hex digits after it, as in "5%" or "%zz", is kept as it is.
                if (raw[i] == '+') value += ' ';
                else if (raw[i] == '%' && i + 2 < raw.size() && std::isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
                         std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
                    // "%3D" gives 0x3D, 61, which is '='. The index then skips the two digits, and
                    // the loop's own step passes the percent sign.
                    value += static_cast<char>(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16));
                    i += 2;
                } else value += raw[i];
            }
            // The first match wins, so a repeated key is ignored.
            return value;
        }
        at = end + 1;
    }
    // An absent key and one with an empty value look the same to the caller.
    return {};
}

// Shared by lookup and update, so both describe a user alike. The password is left out, and the
// creation time doubles as the last login, since `Account` stores no login time.
Json user_record(const Account& a) {
    return Json{{"localId", a.local_id},
                {"email", a.email},
                {"displayName", a.display_name},
                {"emailVerified", a.email_verified},
                {"providerUserInfo",
                 Json::array({{{"providerId", "password"},
                               {"email", a.email},
                               {"federatedId", a.email},
                               {"rawId", a.email},
                               {"displayName", a.display_name}}})},
                {"passwordUpdatedAt", 1},
                {"validSince", "1"},
                {"createdAt", a.created_at},
                {"lastLoginAt", a.created_at}};
}

}  // namespace

SignInFake::SignInFake(Accounts& accounts, const std::filesystem::path& log_file)
    : accounts_(accounts), log_(log_file) {
    // Fresh tokens for an account, logged so that a run can tell which tokens the sign-in fake issued.
    auto session = [this](const Account& a, Json& event) {
        // Each call issues a new pair of tokens. `expiresIn` is text, not a number.
        Json s{{"idToken", accounts_.issue_token(a)}, {"refreshToken", accounts_.issue_refresh(a)}, {"expiresIn", "3600"}};
        // The logged token can be matched with the authorization header in the cloud fake's log.
        event["id_token"] = s["idToken"];
        return s;
    };

    auto account_call = [this, session](std::string action) {
        return [this, session, action](const RecordedRequest& request) {
            Json body = Json::parse(request.body.empty() ? "{}" : request.body, nullptr, false);
            // Malformed JSON or a non-object is treated as an empty object, so the action below
            // refuses it in its usual way instead of failing on the parse.
            if (!body.is_object()) body = Json::object();
            const std::string email = text_member(body, "email");
            const std::string id_token = text_member(body, "idToken");
            // A token, when it names an account, takes precedence over the address. The address
            // serves calls that carry no token, such as a password sign-in.
            std::optional<Account> account = id_token.empty() ? std::nullopt : accounts_.by_token(id_token);
            if (!account && !email.empty()) account = accounts_.find(email);
            Json event{{"fake", "signin"}, {"method", request.method}, {"path", request.path}, {"action", action},
                       {"email", account ? account->email : email}};
            if (body.contains("requestType")) event["requestType"] = body["requestType"];
            Reply reply;
            if (action == "signUp") {
                // New accounts start unverified, so the cloud fake answers them 403 until the
                // verify call is made. `add` itself reports a taken address, so no separate check
                // comes before it.
                auto created = accounts_.add(email, text_member(body, "password"), false);
                if (!created) reply = refuse("EMAIL_EXISTS");
                else {
                    Json answer{{"kind", "identitytoolkit#SignupNewUserResponse"}, {"localId", created->local_id}, {"email", email}};
                    // Merges the tokens into the answer and, through the reference, puts the ID
                    // token into the event before it is logged.
                    answer.update(session(*created, event));
                    reply = Reply::json(answer.dump());
                }
            } else if (action == "signInWithPassword") {
                // An unknown address and a wrong password get the same code. The null test must
                // come first.
                if (!account || account->password != text_member(body, "password")) reply = refuse("INVALID_LOGIN_CREDENTIALS");
                else {
                    Json answer{{"kind", "identitytoolkit#VerifyPasswordResponse"}, {"localId", account->local_id},
                                {"email", account->email}, {"displayName", account->display_name}, {"registered", true}};
                    answer.update(session(*account, event));
                    reply = Reply::json(answer.dump());
                }
            } else if (action == "lookup") {
                if (!account) reply = refuse("INVALID_ID_TOKEN");
                else reply = Reply::json(Json{{"kind", "identitytoolkit#GetAccountInfoResponse"}, {"users", Json::array({user_record(*account)})}}.dump());
            } else if (action == "update") {
                if (!account) reply = refuse("INVALID_ID_TOKEN");
                else {
                    // The display name is the only field changed; other members of the request
                    // have no effect.
                    if (body.contains("displayName") && body["displayName"].is_string())
                        accounts_.set_display_name(account->email, body["displayName"].get<std::string>());
                    // `account` is a copy taken before the change, so it is read again for the
                    // answer to show the new name.
                    account = accounts_.find(account->email);
                    Json answer{{"kind", "identitytoolkit#SetAccountInfoResponse"}};
                    answer.update(user_record(*account));
                    answer.update(session(*account, event));
                    reply = Reply::json(answer.dump());
                }
            } else if (action == "sendOobCode") {
                // No message is sent and nothing is stored, and an unknown address succeeds as
                // well. A run verifies the address through `verify_path`.
                reply = Reply::json(Json{{"kind", "identitytoolkit#GetOobConfirmationCodeResponse"},
                                         {"email", account ? account->email : email}}.dump());
            } else {
                // Of the actions registered below, only "delete" ends here.
                reply = refuse("OPERATION_NOT_ALLOWED");
            }
            event["status"] = reply.status;
            log_.write(event);
            return with_cors(std::move(reply), request);
        };
    };
    // An empty 204, enough for a browser to go on with the real call. These requests are not
    // logged.
    auto preflight = [](const RecordedRequest& request) { return with_cors(Reply::text("", "text/plain", 204), request); };

    for (const char* action : {"signUp", "signInWithPassword", "lookup", "update", "sendOobCode", "delete"}) {
        const std::string path = std::string(identity) + action;
        peer_.on("POST", path, account_call(action));
        peer_.on("OPTIONS", path, preflight);
    }

    peer_.on("POST", token_path, [this, session](const RecordedRequest& request) {
        Json event{{"fake", "signin"}, {"method", request.method}, {"path", request.path}, {"action", "token"}};
        // The form encoding is tried first, then JSON, so a client may send either.
        std::string refresh = form_value(request.body, "refresh_token");
        if (refresh.empty()) {
            const Json body = Json::parse(request.body.empty() ? "{}" : request.body, nullptr, false);
            if (body.is_object()) refresh = text_member(body, "refresh_token");
        }
        const auto account = accounts_.by_refresh(refresh);
        Reply reply;
        if (!account) reply = refuse("INVALID_REFRESH_TOKEN");
        else {
            event["email"] = account->email;
            const Json s = session(*account, event);
            // The same token goes out under both names. Keys here use underscores, unlike the
            // account calls, so the members of `session` are copied one by one rather than merged.
            reply = Reply::json(Json{{"access_token", s["idToken"]}, {"id_token", s["idToken"]},
                                     {"refresh_token", s["refreshToken"]}, {"expires_in", "3600"}, {"token_type", "Bearer"},
                                     {"user_id", account->local_id}, {"project_id", Accounts::project}}.dump());
        }
        event["status"] = reply.status;
        log_.write(event);
        return with_cors(std::move(reply), request);
    });
    peer_.on("OPTIONS", token_path, preflight);

    peer_.on("POST", verify_path, [this](const RecordedRequest& request) {
        const Json body = Json::parse(request.body.empty() ? "{}" : request.body, nullptr, false);
        const std::string email = body.is_object() ? text_member(body, "email") : std::string();
        // The result tells whether the account exists, and both the logged status and the answer
        // follow from it. A malformed body leaves the address empty.
        const bool known = accounts_.set_verified(email);
        Json event{{"fake", "signin"}, {"method", request.method}, {"path", request.path}, {"action", "verify"},
                   {"email", email}, {"status", known ? 200 : 404}};
        log_.write(event);
        if (!known) return with_cors(Reply::json(R"({"detail":"No account for that address"})", 404), request);
        return with_cors(Reply::json(Json{{"email", email}, {"emailVerified", true}}.dump()), request);
    });
    peer_.on("OPTIONS", verify_path, preflight);
}

}  // namespace kelvo::e2e
