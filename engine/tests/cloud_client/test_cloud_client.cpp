#include "cloud_client/cloud_client.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "errors/errors.hpp"
#include "testing/fake_peer.hpp"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using kelvo::HttpError;
using kelvo::cloud_client::CallOptions;
using kelvo::cloud_client::Installation;
using kelvo::testing::FakePeer;
using kelvo::testing::Reply;

namespace {

constexpr const char* not_configured = "Cloud service is not configured. See FIREBASE_SETUP.md.";
constexpr const char* invalid = "Cloud service configuration is invalid.";
constexpr const char* unreachable = "The cloud service could not be reached. Please retry.";
constexpr const char* check_configuration = "The cloud request failed. Check the service configuration.";
constexpr const char* sign_in = "Sign in with a verified Firebase account to use cloud chapters.";

void set_env(const char* name, const std::optional<std::string>& value) {
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
}

// A program folder of its own, with or without a cloud-config.json, and a clean environment.
class CloudClient : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "kelvo-cloud-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
        for (const char* name : {"VARAVEDA_CLOUD_API_URL", "VARAVEDA_EMULATORS", "KELVO_CA_BUNDLE", "http_proxy",
                                 "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy", "no_proxy", "NO_PROXY"})
            ::unsetenv(name);
    }
    void TearDown() override { fs::remove_all(dir_); }

    Installation where(bool packaged) const { return {packaged, dir_}; }
    void write_config(const std::optional<std::string>& text) const {
        if (text) std::ofstream(dir_ / "cloud-config.json", std::ios::binary) << *text;
        else fs::remove(dir_ / "cloud-config.json");
    }

    // Runs one call on a loop of its own; the result or the HttpError it raised.
    std::variant<json, HttpError> call(const std::string& path, CallOptions options, const Installation& at) {
        boost::asio::io_context loop;
        std::variant<json, HttpError> outcome = HttpError(0, "not run");
        boost::asio::co_spawn(
            loop,
            [&]() -> boost::asio::awaitable<void> {
                try {
                    outcome = co_await kelvo::cloud_client::call(path, options, pool_, at);
                } catch (const HttpError& e) {
                    outcome = e;
                }
            },
            boost::asio::detached);
        loop.run();
        return outcome;
    }

    fs::path dir_;
    boost::asio::thread_pool pool_{2};
};

std::string outcome_text(const std::variant<json, HttpError>& o) {
    if (auto* v = std::get_if<json>(&o)) return v->dump();
    const auto& e = std::get<HttpError>(o);
    return std::to_string(e.status()) + " " + e.detail();
}

std::uint16_t closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

TEST_F(CloudClient, RequiredFollowsBuildEnvironmentAndFile) {
    struct Case {
        bool packaged;
        std::optional<std::string> env_url;
        std::optional<std::string> config;
        bool expected;
    };
    const Case cases[] = {
        {true, std::nullopt, std::nullopt, true},
        {false, std::nullopt, std::nullopt, false},
        {false, "", std::nullopt, false},
        {false, "https://cloud.example", std::nullopt, true},
        // Only the file's presence counts, not what it holds.
        {false, std::nullopt, "not json", true},
    };
    for (const auto& c : cases) {
        set_env("VARAVEDA_CLOUD_API_URL", c.env_url);
        write_config(c.config);
        EXPECT_EQ(kelvo::cloud_client::required(where(c.packaged)), c.expected)
            << c.packaged << " " << c.env_url.value_or("<unset>") << " " << c.config.value_or("<none>");
    }
}

TEST_F(CloudClient, EndpointChecksTheAddress) {
    struct Case {
        bool packaged;
        std::optional<std::string> config;
        std::optional<std::string> env_url;
        std::optional<std::string> emulators;
        std::string expected;  // the address, or the 503 detail
    };
    const std::string file = R"({"api_url":"https://file.example/v1"})";
    const Case cases[] = {
        {false, std::nullopt, std::nullopt, std::nullopt, not_configured},
        {false, R"({"other":1})", std::nullopt, std::nullopt, not_configured},
        {false, R"({"api_url":""})", std::nullopt, std::nullopt, not_configured},
        {false, R"({"api_url":"https://cloud.example/prefix///"})", std::nullopt, std::nullopt,
         "https://cloud.example/prefix"},
        {false, R"({"api_url":"HTTPS://Cloud.Example:8443/P/"})", std::nullopt, std::nullopt,
         "HTTPS://Cloud.Example:8443/P"},
        {false, "{not json", std::nullopt, std::nullopt, invalid},
        {false, R"(["https://cloud.example"])", std::nullopt, std::nullopt, invalid},
        {false, R"({"api_url":5})", std::nullopt, std::nullopt, invalid},
        {false, "\xEF\xBB\xBF" R"({"api_url":"https://cloud.example"})", std::nullopt, std::nullopt, invalid},
        // A developer build lets the environment replace the file, even with the empty text.
        {false, file, "https://env.example/", std::nullopt, "https://env.example"},
        {false, file, "", std::nullopt, not_configured},
        {true, file, "https://env.example/", std::nullopt, "https://file.example/v1"},
        {true, std::nullopt, "https://env.example/", std::nullopt, not_configured},
        // Plain http only for the emulators on loopback, only in a developer build, only with exactly "1".
        {false, std::nullopt, "http://127.0.0.1:9000/x/", "1", "http://127.0.0.1:9000/x"},
        {false, std::nullopt, "http://LOCALHOST:9000", "1", "http://LOCALHOST:9000"},
        {false, std::nullopt, "http://127.0.0.1:9000", std::nullopt, invalid},
        {false, std::nullopt, "http://127.0.0.1:9000", "true", invalid},
        {false, std::nullopt, "http://127.0.0.1:9000", "yes", invalid},
        {false, std::nullopt, "http://127.0.0.1:9000", "0", invalid},
        {false, std::nullopt, "http://cloud.example", "1", invalid},
        {false, std::nullopt, "http://127.0.0.1.evil.example", "1", invalid},
        {false, std::nullopt, "http://localhost.evil.example:9000", "1", invalid},
        {true, R"({"api_url":"http://127.0.0.1:9000"})", std::nullopt, "1", invalid},
        {true, R"({"api_url":"http://localhost"})", std::nullopt, "1", invalid},
        {false, std::nullopt, "ftp://cloud.example", std::nullopt, invalid},
        {false, std::nullopt, "https://user@cloud.example", std::nullopt, invalid},
        {false, std::nullopt, "https://user:pw@cloud.example", std::nullopt, invalid},
        {false, std::nullopt, "https://cloud.example/?a=1", std::nullopt, invalid},
        {false, std::nullopt, "https://cloud.example/#top", std::nullopt, invalid},
        {false, std::nullopt, "https:///path", std::nullopt, invalid},
        {false, std::nullopt, "https://cloud.example:99999", std::nullopt, invalid},
        {false, std::nullopt, "cloud.example", std::nullopt, invalid},
    };
    for (const auto& c : cases) {
        write_config(c.config);
        set_env("VARAVEDA_CLOUD_API_URL", c.env_url);
        set_env("VARAVEDA_EMULATORS", c.emulators);
        std::string got;
        try {
            got = kelvo::cloud_client::endpoint(where(c.packaged));
        } catch (const HttpError& e) {
            EXPECT_EQ(e.status(), 503);
            got = e.detail();
        }
        EXPECT_EQ(got, c.expected) << c.packaged << " " << c.config.value_or("<none>") << " "
                                   << c.env_url.value_or("<unset>") << " " << c.emulators.value_or("<unset>");
    }
}

// cloud-config.json as the build writes it from the installation's cloud address (cmake/CloudConfig.cmake),
// read by the shipped program, whose environment cannot replace it; without an address the file goes, and
// the sentence names a guide that exists.
TEST_F(CloudClient, TheBuildsConfigurationIsWhatThePackagedEngineUses) {
    const auto build_with = [&](const std::string& url) {
        const std::string command = std::string("\"") + KELVO_CMAKE + "\" -DFOLDER='" + dir_.string() + "' -DURL='" +
                                    url + "' -P '" + KELVO_SOURCE_DIR + "/cmake/CloudConfig.cmake'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    };
    set_env("VARAVEDA_CLOUD_API_URL", "https://override.example");
    build_with("https://cloud.example/api/");
    EXPECT_EQ(kelvo::cloud_client::endpoint(where(true)), "https://cloud.example/api");

    build_with("");
    EXPECT_FALSE(fs::exists(dir_ / "cloud-config.json"));
    try {
        kelvo::cloud_client::endpoint(where(true));
        ADD_FAILURE() << "an installation without an address has no endpoint";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.detail(), not_configured);
    }
    EXPECT_TRUE(fs::is_regular_file(fs::path(KELVO_SOURCE_DIR) / "FIREBASE_SETUP.md"));
}

TEST(ResponseData, TurnsRepliesIntoValuesOrErrors) {
    struct Case {
        int status;
        std::string body;
        int error_status;  // 0: a value
        std::string expected;
        bool detail_json = false;
    };
    const Case cases[] = {
        {200, R"({"b":1,"a":[true,null]})", 0, R"({"b":1,"a":[true,null]})"},
        {204, "[1]", 0, "[1]"},
        {200, "<html>", 502, check_configuration},
        {200, "\"bad \xFF\"", 502, check_configuration},
        {404, R"({"detail":"Project gone"})", 404, "Project gone"},
        {422, R"({"detail":[{"loc":["body"],"msg":"m","type":"t"}]})", 422,
         R"([{"loc":["body"],"msg":"m","type":"t"}])", true},
        {500, R"({"error":"x"})", 500, "The cloud request failed."},
        {400, R"([1,2])", 400, "The cloud request failed."},
        {503, "<html>busy</html>", 503, check_configuration},
        {302, "", 502, check_configuration},
        {101, R"({"detail":"early"})", 502, "early"},
        {304, R"({"detail":{"code":7}})", 502, R"({"code":7})", true},
        {600, R"({"detail":"odd"})", 502, "odd"},
    };
    for (const auto& c : cases) {
        try {
            auto value = kelvo::cloud_client::response_data(c.status, c.body);
            EXPECT_EQ(c.error_status, 0) << c.status << " " << c.body;
            EXPECT_EQ(value.dump(), c.expected);
        } catch (const HttpError& e) {
            EXPECT_EQ(e.status(), c.error_status) << c.status << " " << c.body;
            EXPECT_EQ(e.detail(), c.expected) << c.status << " " << c.body;
            EXPECT_EQ(e.detail_is_json(), c.detail_json) << c.status << " " << c.body;
        }
    }
}

TEST_F(CloudClient, PostsCompactAsciiJsonWithTheCallersToken) {
    FakePeer peer;
    peer.on("POST", "/prefix/analysis", Reply::json(R"({"summary":"s","beats":[]})"));
    set_env("VARAVEDA_EMULATORS", "1");
    set_env("VARAVEDA_CLOUD_API_URL", peer.base_url() + "/prefix/");

    json body = json::object();
    body["text"] = "caf\xC3\xA9 \xF0\x9F\x98\x80";
    body["c"] = 1;
    body["b"] = json::array({1.5, nullptr, json::object({{"z", true}, {"a", "x"}})});
    body["a"] = "";
    auto outcome = call("/analysis", {.authorization = "Bearer token-1", .body = body}, where(false));
    EXPECT_EQ(outcome_text(outcome), R"({"summary":"s","beats":[]})");

    auto seen = peer.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/prefix/analysis");
    EXPECT_EQ(seen[0].body, R"({"text":"caf\u00e9 \ud83d\ude00","c":1,"b":[1.5,null,{"z":true,"a":"x"}],"a":""})");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer token-1");
}

TEST_F(CloudClient, PublicGetCarriesNoAuthorizationAndNoBody) {
    FakePeer peer;
    peer.on("GET", "/models/openai", Reply::json(R"(["m1","m2"])"));
    set_env("VARAVEDA_EMULATORS", "1");
    set_env("VARAVEDA_CLOUD_API_URL", peer.base_url());

    auto outcome = call("/models/openai", {.is_public = true}, where(false));
    EXPECT_EQ(outcome_text(outcome), R"(["m1","m2"])");
    auto seen = peer.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].header("Authorization"), std::nullopt);
    EXPECT_EQ(seen[0].header("Content-Type"), std::nullopt);
    EXPECT_EQ(seen[0].body, "");
}

TEST_F(CloudClient, SignInRuleComesBeforeAnythingIsSent) {
    FakePeer peer;
    peer.on("GET", "/account", Reply::json("{}"));
    set_env("VARAVEDA_EMULATORS", "1");
    set_env("VARAVEDA_CLOUD_API_URL", peer.base_url());

    const std::pair<std::string, std::string> cases[] = {
        {"", std::string("401 ") + sign_in},
        {"bearer abc", std::string("401 ") + sign_in},
        {"abc", std::string("401 ") + sign_in},
        {"Bearer", std::string("401 ") + sign_in},
        {"Bearer ", "{}"},
        {"Bearer anything at all", "{}"},
    };
    for (const auto& [authorization, expected] : cases) {
        peer.clear_requests();
        auto outcome = call("/account", {.authorization = authorization}, where(false));
        EXPECT_EQ(outcome_text(outcome), expected) << authorization;
        EXPECT_EQ(peer.requests().size(), expected == "{}" ? 1u : 0u) << authorization;
        if (expected == "{}") {
            // Trailing blanks of a header value are not part of it on the wire.
            EXPECT_EQ(peer.requests().at(0).header("Authorization"), authorization == "Bearer " ? "Bearer" : authorization);
        }
    }

    // Without an address the configuration error wins over the missing sign-in.
    ::unsetenv("VARAVEDA_CLOUD_API_URL");
    EXPECT_EQ(outcome_text(call("/account", {}, where(false))), std::string("503 ") + not_configured);
}

TEST_F(CloudClient, FailuresOfTheServiceReachTheCaller) {
    FakePeer peer, elsewhere;
    peer.on("GET", "/moved", Reply::redirect(elsewhere.base_url() + "/sponsors", 307));
    peer.on("POST", "/script", Reply::json(R"({"detail":"Quota exceeded"})", 429));
    elsewhere.on("GET", "/sponsors", Reply::json(R"({"placements":[]})"));
    set_env("VARAVEDA_EMULATORS", "1");
    set_env("VARAVEDA_CLOUD_API_URL", peer.base_url());

    EXPECT_EQ(outcome_text(call("/moved", {.is_public = true}, where(false))),
              std::string("502 ") + check_configuration);
    EXPECT_TRUE(elsewhere.requests().empty());
    EXPECT_EQ(outcome_text(call("/script", {.authorization = "Bearer t", .body = json::object()}, where(false))),
              "429 Quota exceeded");

    set_env("VARAVEDA_CLOUD_API_URL", "http://127.0.0.1:" + std::to_string(closed_port()));
    EXPECT_EQ(outcome_text(call("/sponsors", {.is_public = true}, where(false))), std::string("503 ") + unreachable);
}

TEST_F(CloudClient, UntrustedCertificateIsUnreachableWhateverTheEnvironmentSays) {
    FakePeer peer({.tls = true});
    peer.on("GET", "/sponsors", Reply::json(R"({"placements":[]})"));
    write_config(R"({"api_url":")" + peer.base_url() + R"("})");
    // The cloud call ignores bundles and proxies offered by the environment.
    set_env("KELVO_CA_BUNDLE", peer.ca_file().string());

    EXPECT_EQ(outcome_text(call("/sponsors", {.is_public = true}, where(true))), std::string("503 ") + unreachable);
}

TEST_F(CloudClient, ProxyVariablesAreIgnored) {
    FakePeer peer, proxy;
    peer.on("GET", "/sponsors", Reply::json(R"({"placements":[]})"));
    proxy.on("GET", peer.base_url() + "/sponsors", Reply::json(R"({"placements":["proxied"]})"));
    set_env("VARAVEDA_EMULATORS", "1");
    set_env("VARAVEDA_CLOUD_API_URL", peer.base_url());
    set_env("http_proxy", proxy.base_url());

    EXPECT_EQ(outcome_text(call("/sponsors", {.is_public = true}, where(false))), R"({"placements":[]})");
    EXPECT_TRUE(proxy.requests().empty());
}

}  // namespace
