// The launch's access token: which requests need it, where it may travel, and the engine's proof.
#include <gtest/gtest.h>

#include "../server/api_fixture.hpp"
#include "access_token/access_token.hpp"
#include "origins/origins.hpp"

namespace kelvo::varaveda {
namespace {

using httpd::Request;
using httpd::Response;
using httpd::Task;
using testing::ApiFixture;

constexpr const char* kToken = "tok-1234567890";

class AccessToken : public ApiFixture {
protected:
    void SetUp() override {
        ApiFixture::SetUp();
        config_.access_token = kToken;
        std::filesystem::create_directories(config_.storage_dir / "p1/c1/panels");
        std::ofstream(config_.storage_dir / "p1/c1/panels/a.png") << "png";
    }
};

TEST_F(AccessToken, TheApiAnswersOnlyRequestsThatCarryIt) {
    struct Case {
        std::string method, target;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
    };
    const std::string right = kToken;
    const std::vector<Case> cases = {
        {"GET", "/api/", {}, 200},
        {"HEAD", "/api/", {}, 200},
        {"GET", "/api/projects", {}, 403},
        {"GET", "/api/projects", {{"X-Kelvo-Token", "tok-1234567891"}}, 403},
        {"GET", "/api/projects", {{"X-Kelvo-Token", ""}}, 403},
        {"GET", "/api/projects", {{"x-kelvo-token", right}}, 200},
        {"GET", "/api/projects?token=" + right, {}, 200},
        {"GET", "/api/projects?token=tok", {}, 403},
        // A wrong header is not rescued by a right parameter.
        {"GET", "/api/projects?token=" + right, {{"X-Kelvo-Token", "x"}}, 403},
        {"GET", "//api/projects", {}, 403},
        {"GET", "/api", {}, 403},
        {"GET", "/api/static/p1/c1/panels/a.png", {}, 403},
        {"GET", "/api/static/p1/c1/panels/a.png?token=" + right, {}, 200},
        {"HEAD", "/api/static/p1/c1/panels/a.png?token=" + right, {}, 200},
        {"POST", "/api/projects", {}, 403},
        // Only what a page element loads may carry it in its address.
        {"POST", "/api/projects?token=" + right, {}, 403},
        {"POST", "/api/projects/p1/panels/distribute", {}, 403},
        {"DELETE", "/api/projects/p1", {}, 403},
        {"GET", "/openapi.json", {}, 200},
        {"GET", "/docs", {}, 200},
        // A body is read for the token's holder only, on any path.
        {"POST", "/x", {{"Content-Length", "100000"}}, 403},
        {"GET", "/api/", {{"Content-Length", "10"}}, 403},
        {"GET", "/docs", {{"Transfer-Encoding", "chunked"}}, 403},
        {"GET", "/docs", {{"Content-Length", "0"}}, 200},
        {"GET", "/api/", {{"Content-Length", "10"}, {"X-Kelvo-Token", right}}, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        auto answer = send(c.method, c.target, "", c.headers);
        EXPECT_EQ(answer.status, c.status) << answer.body_text();
        if (c.status == 403) {
            EXPECT_EQ(answer.body_text(), R"({"detail":"Untrusted local request."})");
        }
        EXPECT_EQ(answer.body_text().find(kToken), std::string::npos);
    }
    auto created = send("POST", "/api/projects", R"({"title":"A"})", {{"X-Kelvo-Token", right}});
    EXPECT_EQ(created.status, 200) << created.body_text();
}

TEST_F(AccessToken, BrowsersMaySendTheHeaderAndSeeTheRefusal) {
    const std::string origin(origins::shell_origin);
    config_.cors_origins = {origin};
    auto preflight = send("OPTIONS", "/api/projects", "",
                          {{"Origin", origin},
                           {"Access-Control-Request-Method", "GET"},
                           {"Access-Control-Request-Headers", "x-kelvo-token"}});
    EXPECT_EQ(preflight.status, 200);
    EXPECT_EQ(preflight.headers.get("access-control-allow-headers"), "x-kelvo-token");
    auto refused = send("GET", "/api/projects", "", {{"Origin", origin}});
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.headers.get("access-control-allow-origin"), origin);
}

TEST_F(AccessToken, NoLaterLayerOrRouteSeesTheToken) {
    std::string seen;
    app().router().get("/echo", [&seen](Request& r) -> Task<Response> {
        seen = r.headers.get("x-kelvo-token").value_or("<none>");
        for (const auto& [name, value] : r.query) seen += " " + name + "=" + value;
        co_return Response::text(200, "ok");
    });
    EXPECT_EQ(send("GET", std::string("/echo?a=1&token=") + kToken + "&b=2", "", {{"X-Kelvo-Token", kToken}}).status,
              200);
    EXPECT_EQ(seen, "<none> a=1 b=2");
}

TEST_F(AccessToken, TheReadinessProbeProvesTheEngineHoldsIt) {
    auto proved = send("GET", "/api/", "", {{"X-Kelvo-Nonce", "n0nce"}});
    EXPECT_EQ(proved.headers.get("x-kelvo-proof"), access_token::proof(kToken, "n0nce"));
    EXPECT_FALSE(send("GET", "/api/").headers.has("x-kelvo-proof"));
    EXPECT_FALSE(send("GET", "/api/", "", {{"X-Kelvo-Nonce", std::string(129, 'n')}}).headers.has("x-kelvo-proof"));
    EXPECT_FALSE(send("GET", "/api/config", "", {{"X-Kelvo-Nonce", "n0nce"}, {"X-Kelvo-Token", kToken}})
                     .headers.has("x-kelvo-proof"));
}

TEST_F(ApiFixture, WithoutATokenTheApiIsOpenAndProvesNothing) {
    EXPECT_EQ(send("GET", "/api/projects").status, 200);
    EXPECT_FALSE(send("GET", "/api/", "", {{"X-Kelvo-Nonce", "n0nce"}}).headers.has("x-kelvo-proof"));
}

}  // namespace
}  // namespace kelvo::varaveda
