// The launch's access token: which requests need it, where it may travel, and the engine's proof.
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include "../server/api_fixture.hpp"
#include "access_token/access_token.hpp"
#include "imaging/codec.hpp"
#include "imaging/image.hpp"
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

// What a page element loads with the token in its address must not reach a disk cache (where any program of
// the user could read the address back); the same file fetched with the header keeps the route's caching.
TEST_F(AccessToken, AddressesThatCarryItAreNeverStored) {
    const std::string token = kToken;
    std::filesystem::create_directories(config_.storage_dir / "p1/c1/panels");
    const auto picture = imaging::encode_png(imaging::Image(4, 4, 3, 200));
    std::ofstream(config_.storage_dir / "p1/c1/panels/t.png", std::ios::binary)
        .write(reinterpret_cast<const char*>(picture.data()), static_cast<std::streamsize>(picture.size()));
    const auto downloads = base_ / "dl";
    std::filesystem::create_directories(downloads / "S/c1");
    std::ofstream(downloads / "S/c1/001.jpg") << "JPEG";
    run(store_->save_settings(Json{{"suwayomi", {{"download_folder", downloads.string()}}}}).durable());
    // A cover the comic routes fetched earlier, answered from their own cache.
    const std::string cover = "/api/v1/manga/7/thumbnail";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(cover.data()), cover.size(), digest);
    std::string name;
    for (unsigned char byte : digest) {
        name += "0123456789abcdef"[byte >> 4];
        name += "0123456789abcdef"[byte & 15];
    }
    std::filesystem::create_directories(config_.data_dir / "suwayomi/covers");
    std::ofstream(config_.data_dir / "suwayomi/covers" / (name + ".img")) << "JPG";

    struct Case {
        std::string target;
        std::optional<std::string> cached;  // the route's own Cache-Control
    };
    const std::vector<Case> files = {
        {"/api/thumbs/p1/c1/t.png", "private, max-age=86400"},
        {"/api/static/p1/c1/panels/a.png", std::nullopt},
        {"/api/suwayomi/file?path=" + (downloads / "S/c1/001.jpg").string(), std::nullopt},
        {"/api/suwayomi/image?path=" + cover, "private, max-age=86400"},
    };
    using Headers = std::vector<std::pair<std::string, std::string>>;
    // In process, and as the server answers: the head first, then the whole request, by when the head check
    // has taken the token off the parsed query.
    auto ask = [this](bool as_server, const std::string& method, const std::string& target, Headers headers = {}) {
        if (!as_server) return send(method, target, "", std::move(headers));
        return run([](httpd::App& app, httpd::Request request) -> Task<Response> {
            if (auto early = co_await app.screen(request)) co_return std::move(*early);
            co_return co_await app.handle(request, true);
        }(app(), httpd::make_request(method, target, "", std::move(headers))));
    };
    for (const auto& file : files) {
        const std::string joint = file.target.find('?') == std::string::npos ? "?" : "&";
        for (bool as_server : {false, true}) {
            SCOPED_TRACE(file.target + (as_server ? " as the server" : " in process"));
            const auto by_header = ask(as_server, "GET", file.target, {{"X-Kelvo-Token", token}});
            EXPECT_EQ(by_header.status, 200) << by_header.body_text();
            EXPECT_EQ(by_header.headers.get("cache-control"), file.cached);
            for (const char* method : {"GET", "HEAD"}) {
                for (const std::string& carried : {"token=" + token, "%74oken=" + token}) {
                    const auto answer = ask(as_server, method, file.target + joint + carried);
                    EXPECT_EQ(answer.status, 200) << method << " " << carried << " " << answer.body_text();
                    EXPECT_EQ(answer.headers.get("cache-control"), "no-store") << method << " " << carried;
                }
            }
            const auto refused = ask(as_server, "GET", file.target + joint + "token=wrong");
            EXPECT_EQ(refused.status, 403);
            EXPECT_EQ(refused.headers.get("cache-control"), "no-store");
        }
    }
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
