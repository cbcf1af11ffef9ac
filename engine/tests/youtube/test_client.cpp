#include <regex>

#include <gtest/gtest.h>

#include "fake_google.hpp"
#include "support.hpp"
#include "testing/temp_dir.hpp"
#include "youtube/youtube.hpp"

namespace yt = kelvo::youtube;
using json = yt::json;
using kelvo::testing::FakePeer;
using kelvo::testing::Reply;
using yt::testing::error_of;
using yt::testing::GoogleAt;
using yt::testing::run;

namespace {

kelvo::http_client::Response answer(int status, std::string body, std::string type = "application/json") {
    kelvo::http_client::Response r;
    r.status = status;
    r.body = std::move(body);
    r.headers = {{"Content-Type", std::move(type)}};
    return r;
}

std::map<std::string, std::string> query_of(const std::string& url, std::vector<std::string>* order = nullptr) {
    std::map<std::string, std::string> out;
    std::string q = url.substr(url.find('?') + 1);
    std::size_t start = 0;
    while (start <= q.size()) {
        auto amp = q.find('&', start);
        std::string pair = q.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        auto eq = pair.find('=');
        out[pair.substr(0, eq)] = pair.substr(eq + 1);
        if (order) order->push_back(pair.substr(0, eq));
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    return out;
}

}  // namespace

TEST(YouTubeProblem, EachRuleInItsOrder) {
    const std::string html = "<html><head><title>502 Bad Gateway</title></head><body>" + std::string(300, 'x');
    const std::string quota = "The Google Cloud project's YouTube quota for today is used up. Uploads work again after "
                              "midnight Pacific time.";
    struct Case {
        int status;
        std::string body;
        std::string doing;
        std::string sentence;
    };
    const Case cases[] = {
        {502, html, "the upload", "YouTube refused the upload (502): " + html.substr(0, 200)},
        {400, R"({"error":"invalid_grant","error_description":"Bad Request"})", "the sign-in",
         "The YouTube sign-in has expired or was revoked. Sign in again in Settings."},
        {401, R"({"error":"unauthorized_client"})", "the sign-in",
         "Google didn't accept the OAuth client ID or secret. Check them in Settings."},
        {400, R"({"error":"invalid_request","error_description":"Missing code verifier"})", "the sign-in",
         "Google refused the sign-in: Missing code verifier."},
        {400, R"({"error":"invalid_request","error_description":""})", "the sign-in",
         "Google refused the sign-in: invalid_request."},
        {403, R"({"error":{"errors":[{"reason":"quotaExceeded"}]}})", "the upload", quota},
        {401, R"({"error":{"errors":[{"reason":"authError"}],"message":"Invalid Credentials"}})", "the upload",
         "The YouTube sign-in isn't valid any more. Sign in again in Settings."},
        {401, R"({"error":{"errors":[{"reason":"quotaExceeded"}]}})", "the upload", quota},
        {400, R"({"error":{"errors":[],"message":"Bad part"}})", "reading the channel",
         "YouTube refused reading the channel (400): Bad part"},
        {400, R"({"error":{"errors":[{"reason":"x"}],"message":""}})", "the thumbnail",
         R"(YouTube refused the thumbnail (400): {"error":{"errors":[{"reason":"x"}],"message":""}})"},
        // Shapes the rules do not describe count as empty objects.
        {500, R"([1,2])", "the upload", "YouTube refused the upload (500): [1,2]"},
        {500, R"({"error":{"errors":{"reason":"quotaExceeded"}}})", "the upload",
         R"(YouTube refused the upload (500): {"error":{"errors":{"reason":"quotaExceeded"}}})"},
        {500, R"({"error":{"errors":[7]}})", "the upload", R"(YouTube refused the upload (500): {"error":{"errors":[7]}})"},
        {500, R"({"error":5})", "the upload", R"(YouTube refused the upload (500): {"error":5})"},
        {404, "", "the upload", "YouTube refused the upload (404): "},
    };
    for (const Case& c : cases)
        EXPECT_EQ(yt::_problem(answer(c.status, c.body), c.doing).what(), c.sentence) << c.body;
    // The body is read in the character set the answer declares.
    EXPECT_EQ(yt::_problem(answer(500, "caf\xe9", "text/plain; charset=ISO-8859-1"), "the upload").what(),
              std::string("YouTube refused the upload (500): caf\xc3\xa9"));
}

TEST(YouTubePkce, VerifierAndChallengeAreFreshBase64Url) {
    auto a = yt::pkce();
    auto b = yt::pkce();
    const std::regex alphabet("[A-Za-z0-9_-]+");
    EXPECT_EQ(a.verifier.size(), 86u);
    EXPECT_EQ(a.challenge.size(), 43u);
    EXPECT_TRUE(std::regex_match(a.verifier, alphabet));
    EXPECT_TRUE(std::regex_match(a.challenge, alphabet));
    EXPECT_NE(a.verifier, b.verifier);
    EXPECT_NE(a.challenge, b.challenge);
}

TEST(YouTubeAuthUrl, NineParametersInOrderFormEncoded) {
    ::unsetenv("KELVO_GOOGLE_URL");
    std::string url = yt::auth_url("id 1.apps", "http://127.0.0.1:8000/api/youtube/oauth/callback", "st~ate", "ch");
    EXPECT_TRUE(url.starts_with("https://accounts.google.com/o/oauth2/v2/auth?"));
    std::vector<std::string> order;
    auto q = query_of(url, &order);
    EXPECT_EQ(order, (std::vector<std::string>{"client_id", "redirect_uri", "response_type", "scope", "access_type",
                                               "prompt", "state", "code_challenge", "code_challenge_method"}));
    EXPECT_EQ(q["client_id"], "id+1.apps");
    EXPECT_EQ(q["redirect_uri"], "http%3A%2F%2F127.0.0.1%3A8000%2Fapi%2Fyoutube%2Foauth%2Fcallback");
    EXPECT_EQ(q["scope"], "https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fyoutube.upload+"
                          "https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fyoutube.readonly");
    EXPECT_EQ(q["prompt"], "consent+select_account");
    EXPECT_EQ(q["response_type"], "code");
    EXPECT_EQ(q["access_type"], "offline");
    EXPECT_EQ(q["state"], "st~ate");
    EXPECT_EQ(q["code_challenge_method"], "S256");
}

TEST(YouTubeEndpoints, OverrideOnlyOverTlsOrToThisComputer) {
    {
        GoogleAt at("http://127.0.0.1:9/");
        auto ep = yt::endpoints();
        EXPECT_EQ(ep.token_url, "http://127.0.0.1:9/token");
        EXPECT_EQ(ep.upload_api, "http://127.0.0.1:9/upload/youtube/v3");
        EXPECT_EQ(ep.api, "http://127.0.0.1:9/youtube/v3");
    }
    for (const char* refused : {"http://example.com", "http://localhost:9", "ftp://127.0.0.1", "http://u:p@127.0.0.1"}) {
        GoogleAt at(refused);
        EXPECT_EQ(error_of([] { yt::endpoints(); }),
                  "KELVO_GOOGLE_URL must be an https address, or an http address on 127.0.0.1.")
            << refused;
    }
}

class YouTubeSignIn : public ::testing::Test {
protected:
    kelvo::testing::TempDir dir_;
    yt::testing::FakeGoogle google_{dir_.path()};
    GoogleAt at_{google_.base_url()};
};

TEST_F(YouTubeSignIn, ConsentExchangeChannelCacheAndRevoke) {
    auto pair = yt::pkce();
    const std::string redirect = "http://127.0.0.1:1/api/youtube/oauth/callback";
    auto consent = kelvo::http_client::perform(yt::_http("GET", yt::auth_url("client", redirect, "s1", pair.challenge)));
    ASSERT_EQ(consent.status, 302);
    auto back = query_of(consent.header("Location").value());
    EXPECT_EQ(back["state"], "s1");

    // A wrong verifier is refused; the right one signs in.
    EXPECT_EQ(error_of([&] { run([&] { return yt::exchange_code("client", "secret", back["code"], "wrong", redirect); }); }),
              "The YouTube sign-in has expired or was revoked. Sign in again in Settings.");
    consent = kelvo::http_client::perform(yt::_http("GET", yt::auth_url("client", redirect, "s2", pair.challenge)));
    back = query_of(consent.header("Location").value());
    json answer = run([&] { return yt::exchange_code("client", "secret", back["code"], pair.verifier, redirect); });
    const std::string refresh = answer["refresh_token"];
    auto token_request = google_.peer().requests_to("/token").back();
    EXPECT_EQ(token_request.body.substr(0, token_request.body.find("&code=")), "client_id=client&client_secret=secret");
    EXPECT_NE(token_request.body.find("&grant_type=authorization_code&redirect_uri=http%3A%2F%2F"), std::string::npos);

    json channel = run([&] { return yt::my_channel(answer["access_token"]); });
    EXPECT_EQ(channel.dump(),
              R"({"id":"UC-fake","title":"Fake Channel","handle":"@fake","thumbnail":"https://yt.example/d.jpg"})");
    auto channel_request = google_.peer().requests_to("/youtube/v3/channels").back();
    EXPECT_EQ(channel_request.query, "part=snippet&mine=true");

    // The exchange cached the access token: no refresh goes out.
    std::size_t before = google_.peer().requests_to("/token").size();
    EXPECT_EQ(run([&] { return yt::access_token("client", "secret", refresh); }), answer["access_token"]);
    EXPECT_EQ(google_.peer().requests_to("/token").size(), before);

    run([&] { return yt::revoke(refresh); });
    EXPECT_FALSE(yt::cached_token(refresh));
    EXPECT_EQ(google_.peer().requests_to("/revoke").back().body, "token=" + refresh);
    EXPECT_EQ(error_of([&] { run([&] { return yt::access_token("client", "secret", refresh); }); }),
              "The YouTube sign-in has expired or was revoked. Sign in again in Settings.");
    EXPECT_EQ(error_of([&] { run([&] { return yt::access_token("client", "secret", ""); }); }),
              "Sign in to YouTube in Settings first.");
}

TEST_F(YouTubeSignIn, ChannelMissingAndThumbnailFallbacks) {
    FakePeer peer;
    GoogleAt at(peer.base_url());
    struct Case {
        std::string body;
        std::string result;  // "" when the account has no channel
    };
    const Case cases[] = {
        {R"({"items":[]})", ""},
        {R"({})", ""},
        {R"({"items":[{"id":"c","snippet":{"title":"T","thumbnails":{"medium":{"url":"m"}}}}]})",
         R"({"id":"c","title":"T","handle":"","thumbnail":"m"})"},
        {R"({"items":[{"id":"c","snippet":{}}]})", R"({"id":"c","title":"","handle":"","thumbnail":""})"},
        {R"({"items":[{"id":"c","snippet":{"thumbnails":{"default":{"w":1},"medium":{"url":"m"}}}}]})",
         R"({"id":"c","title":"","handle":"","thumbnail":""})"},
    };
    for (const Case& c : cases) {
        peer.on("GET", "/youtube/v3/channels", Reply::json(c.body));
        if (c.result.empty()) {
            EXPECT_EQ(error_of([] { run([] { return yt::my_channel("t"); }); }),
                      "This Google account has no YouTube channel yet. Create one on www.youtube.com, then sign in "
                      "again.");
        } else {
            EXPECT_EQ(run([] { return yt::my_channel("t"); }).dump(), c.result);
        }
    }
    EXPECT_EQ(peer.requests().back().header("Authorization"), "Bearer t");
}

TEST_F(YouTubeSignIn, TokensAreServedUntilSixtySecondsBeforeExpiry) {
    FakePeer peer;
    GoogleAt at(peer.base_url());
    double now = 1000;
    const yt::Clock clock = [&] { return now; };
    struct Case {
        std::string expires;  // JSON member text, or "" for none
        double valid_for;
    };
    const Case cases[] = {{R"(,"expires_in":3600)", 3540}, {"", 3540}, {R"(,"expires_in":60)", 0},
                          {R"(,"expires_in":30)", -30}};
    int n = 0;
    for (const Case& c : cases) {
        const std::string refresh = "r" + std::to_string(++n);
        peer.on("POST", "/token", Reply::json(R"({"access_token":"a)" + std::to_string(n) + "\"" + c.expires + "}"));
        peer.clear_requests();
        now = 1000;
        run([&] { return yt::access_token("id", "secret", refresh, clock); });
        EXPECT_EQ(yt::cached_token(refresh)->second, 1000 + c.valid_for);
        if (c.valid_for > 0) {
            now = 1000 + c.valid_for - 0.5;
            run([&] { return yt::access_token("id", "secret", refresh, clock); });
            EXPECT_EQ(peer.requests().size(), 1u) << c.expires;
        }
        // From 60 s before the stated expiry on, a new request goes out.
        now = std::max(1000.0, 1000 + c.valid_for);
        run([&] { return yt::access_token("id", "secret", refresh, clock); });
        EXPECT_EQ(peer.requests().size(), 2u) << c.expires;
    }
    EXPECT_EQ(peer.requests().back().body, "client_id=id&client_secret=secret&refresh_token=r4&grant_type=refresh_token");

    // An exchange without a lasting grant caches nothing; a failed refresh keeps the old entry.
    peer.on("POST", "/token", Reply::json(R"({"access_token":"x","expires_in":3600})"));
    EXPECT_EQ(error_of([] { run([] { return yt::exchange_code("id", "s", "c", "v", "r"); }); }),
              "Google didn't hand back a lasting sign-in. Remove this app's access at myaccount.google.com/permissions "
              "and sign in again.");
    EXPECT_FALSE(yt::cached_token(""));
    peer.on("POST", "/token", Reply::json(R"({"error":"invalid_client"})", 401));
    now = 1e9;
    EXPECT_EQ(error_of([&] { run([&] { return yt::access_token("id", "secret", "r1", clock); }); }),
              "Google didn't accept the OAuth client ID or secret. Check them in Settings.");
    EXPECT_EQ(yt::cached_token("r1")->first, "a1");
}

TEST(YouTubeRevoke, OfflineOrRefusedStillSignsOut) {
    std::string closed_base;
    {
        FakePeer gone;
        closed_base = gone.base_url();
    }
    FakePeer refusing;
    refusing.on("POST", "/revoke", Reply::json(R"({"error":"invalid_token"})", 400));
    for (const std::string& base : {closed_base, refusing.base_url()}) {
        GoogleAt at(base);
        EXPECT_EQ(error_of([] { run([] { return yt::revoke("r"); }); }), "");
    }
}
