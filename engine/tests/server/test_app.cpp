// The assembled application: readiness probe, API fallbacks, mounts, documentation and the web build.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "httpd/testing.hpp"
#include "origins/origins.hpp"
#include "server/app.hpp"
#include "store/store.hpp"

namespace kelvo::server {
namespace {

namespace fs = std::filesystem;
using httpd::call;
using httpd::make_request;

class Assembly : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kelvo-app-XXXXXX";
        base_ = mkdtemp(tmpl);
        config_.data_dir = base_ / "data";
        config_.storage_dir = store::prepare_data_dir(config_.data_dir).storage_dir;
        config_.frontend_build = base_ / "frontend" / "build";
        config_.cors_origins = {"http://127.0.0.1:8776"};
        fs::create_directories(config_.storage_dir / "p1" / "c1" / "panels");
        write(config_.storage_dir / "p1" / "c1" / "panels" / "1.png", "png");
    }
    void TearDown() override { fs::remove_all(base_); }

    static void write(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    void make_build() {
        write(config_.frontend_build / "index.html", "<html>index</html>");
        write(config_.frontend_build / "favicon.ico", "ico");
        write(config_.frontend_build / "static" / "app.js", "js");
        write(base_ / "frontend" / "secret.txt", "outside");
        fs::create_directories(config_.frontend_build / "project");
    }

    fs::path base_;
    server::Config config_;
};

struct Case {
    std::string method, target;
    int status;
    std::string body;  // expected body; empty: not compared
};

void check(httpd::App& app, const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        auto res = call(app, make_request(c.method, c.target));
        EXPECT_EQ(res.status, c.status);
        if (!c.body.empty()) {
            EXPECT_EQ(res.body_text(), c.body);
        }
    }
}

TEST_F(Assembly, ApiRoutesAndFallbacks) {
    auto app = assemble(config_);
    check(*app, {
                    {"GET", "/api/", 200, R"({"message":"Veltrane API"})"},
                    {"HEAD", "/api/", 200, ""},
                    {"DELETE", "/api/projects/x/y", 404, R"({"detail":"Not Found"})"},
                    {"GET", "/api/projects/", 404, R"({"detail":"Not Found"})"},
                    {"POST", "/api/", 404, R"({"detail":"Not Found"})"},
                    {"GET", "/api/static/p1/c1/panels/1.png", 200, "png"},
                    {"POST", "/api/static/p1/c1/panels/1.png", 405, R"({"detail":"Method Not Allowed"})"},
                    {"GET", "/api/static/..%2F..%2Fetc%2Fpasswd", 404, R"({"detail":"Not Found"})"},
                    // Without a web build nothing answers outside the API but the documentation.
                    {"GET", "/", 404, R"({"detail":"Not Found"})"},
                    {"GET", "/static/app.js", 404, R"({"detail":"Not Found"})"},
                    {"GET", "/docs", 200, ""},
                    {"GET", "/redoc", 200, ""},
                    {"GET", "/docs/oauth2-redirect", 200, ""},
                });
}

TEST_F(Assembly, DescribesItsRoutes) {
    auto app = assemble(config_);
    auto res = call(*app, make_request("GET", "/openapi.json"));
    ASSERT_EQ(res.status, 200);
    auto doc = nlohmann::json::parse(res.body_text());
    EXPECT_EQ(doc["openapi"], "3.1.0");
    EXPECT_EQ(doc["info"]["title"], "Veltrane");
    EXPECT_EQ(doc["info"]["version"], "0.1.0");
    EXPECT_TRUE(doc["paths"].contains("/api/"));
    EXPECT_TRUE(doc["paths"]["/api/"].contains("get"));
    EXPECT_TRUE(doc["components"]["schemas"].contains("Project"));
    for (const auto& hidden : {"/api/{unused}", "/openapi.json", "/docs", "/redoc", "/api/static"}) {
        EXPECT_FALSE(doc["paths"].contains(hidden)) << hidden;
    }
}

TEST_F(Assembly, DocumentationPagesLoadNothingFromElsewhere) {
    auto app = assemble(config_);
    for (const char* page : {"/docs", "/redoc", "/docs/oauth2-redirect"}) {
        SCOPED_TRACE(page);
        auto res = call(*app, make_request("GET", page));
        const std::string html = res.body_text();
        EXPECT_EQ(res.headers.get("content-type"), "text/html; charset=utf-8");
        EXPECT_EQ(html.find("src="), std::string::npos);
        EXPECT_EQ(html.find("href="), std::string::npos);
        EXPECT_EQ(html.find("//cdn"), std::string::npos);
    }
}

TEST_F(Assembly, ServesTheWebBuildWhenPresent) {
    make_build();
    auto app = assemble(config_);
    check(*app, {
                    {"GET", "/", 200, "<html>index</html>"},
                    {"GET", "/favicon.ico", 200, "ico"},
                    {"GET", "/static/app.js", 200, "js"},
                    {"GET", "/project/abc", 200, "<html>index</html>"},
                    {"GET", "/project", 200, "<html>index</html>"},
                    {"GET", "/..%2Fsecret.txt", 200, "<html>index</html>"},
                    {"GET", "/api", 404, R"({"detail":"Not Found"})"},
                    {"GET", "/api/", 200, R"({"message":"Veltrane API"})"},
                    {"GET", "/api/nothing", 404, R"({"detail":"Not Found"})"},
                    {"GET", "/docs", 200, ""},
                });
}

TEST_F(Assembly, WebBuildWithoutStaticFolderStopsAssembly) {
    write(config_.frontend_build / "index.html", "<html>index</html>");
    EXPECT_THROW(assemble(config_), fs::filesystem_error);
}

TEST_F(Assembly, CorsAnswersPreflightsBeforeAnyRoute) {
    auto app = assemble(config_);
    auto pre = call(*app, make_request("OPTIONS", "/api/projects/p1",
                                       "", {{"Origin", "http://127.0.0.1:8776"}, {"Access-Control-Request-Method", "DELETE"}}));
    EXPECT_EQ(pre.status, 200);
    EXPECT_EQ(pre.headers.get("access-control-allow-origin"), "http://127.0.0.1:8776");
    auto other = call(*app, make_request("GET", "/api/", "", {{"Origin", "http://elsewhere.example"}}));
    EXPECT_EQ(other.status, 403);  // the origin guard refuses foreign origins
    EXPECT_FALSE(other.headers.has("access-control-allow-origin"));
}

TEST(CorsOrigins, ComeFromTheEnvironmentOrDefaultToTheEngineItself) {
    struct Case {
        const char* value;  // null: unset
        std::vector<std::string> origins;
    };
    const std::vector<Case> cases = {
        {nullptr, {"http://127.0.0.1:9000", "http://localhost:9000", std::string(origins::shell_origin)}},
        {"", {}},
        {"*", {"*"}},
        {"http://a, http://b", {"http://a", " http://b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value) {
            setenv("CORS_ORIGINS", c.value, 1);
        } else {
            unsetenv("CORS_ORIGINS");
        }
        auto got = cors_origins_from_environment(9000);
        for (const auto& o : c.origins) EXPECT_NE(std::find(got.begin(), got.end(), o), got.end()) << o;
        if (c.value) {
            EXPECT_EQ(got, c.origins);
        }
    }
    unsetenv("CORS_ORIGINS");
}

}  // namespace
}  // namespace kelvo::server
