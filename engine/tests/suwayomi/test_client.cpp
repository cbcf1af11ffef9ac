// The comic-library client's transport against a fake server: addresses, credentials, replies, failures.
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "fake_suwayomi.hpp"
#include "suwayomi/failure_words.hpp"
#include "suwayomi/suwayomi.hpp"

namespace {

using kelvo::suwayomi::Client;
using kelvo::suwayomi::Json;
using kelvo::suwayomi::SuwayomiError;
using kelvo::suwayomi::UnreadableAnswer;
using kelvo::testing::FakePeer;
using kelvo::testing::FakeSuwayomi;
using kelvo::testing::Reply;
using kelvo::testing::run_loop;

// The sentence of the exception `work` ends with, prefixed by its kind.
template <class T>
std::string failure(boost::asio::awaitable<T> work) {
    try {
        run_loop(std::move(work));
    } catch (const SuwayomiError& e) {
        return std::string("SuwayomiError: ") + e.what();
    } catch (const UnreadableAnswer& e) {
        return std::string("UnreadableAnswer ") + std::to_string(e.status()) + ": " + e.what();
    }
    return "no failure";
}

TEST(SuwayomiClient, AddressAndCredentials) {
    EXPECT_EQ(Client().url(), "http://127.0.0.1:4567");
    EXPECT_FALSE(Client().has_auth());
    EXPECT_EQ(Client("http://127.0.0.1:4567//").url(), "http://127.0.0.1:4567");
    EXPECT_FALSE(Client("http://h", "", "secret").has_auth());
    EXPECT_TRUE(Client("http://h", "u", "").has_auth());

    struct Case {
        const char* user;
        const char* password;
        std::optional<std::string> header;
    };
    for (const Case& c : {Case{"u", "p", "Basic dTpw"}, Case{"u", "", "Basic dTo="}, Case{"", "p", std::nullopt}}) {
        FakeSuwayomi server;
        server.on_field("aboutServer", Json{{"aboutServer", {{"name", "S"}, {"version", "v1"}, {"buildType", "x"}}}});
        Json about = run_loop(Client(server.base_url() + "/", c.user, c.password).about());
        EXPECT_EQ(about, (Json{{"name", "S"}, {"version", "v1"}, {"buildType", "x"}}));
        EXPECT_EQ(server.peer().requests().at(0).header("Authorization"), c.header) << c.user << ":" << c.password;
    }
}

TEST(SuwayomiClient, RequestBodyIsCompactWithVariablesAlwaysAnObject) {
    FakeSuwayomi server;
    server.on_field("x", Json::object());
    Client client(server.base_url());
    run_loop(client.gql("{ x }"));
    run_loop(client.gql("{ x }", Json::object()));
    run_loop(client.gql("{ x }", Json{{"q", "나 혼자"}}));
    auto seen = server.peer().requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].target, "/api/graphql");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].body, R"({"query":"{ x }","variables":{}})");
    EXPECT_EQ(seen[1].body, R"({"query":"{ x }","variables":{}})");
    EXPECT_EQ(seen[2].body, R"({"query":"{ x }","variables":{"q":"나 혼자"}})");
}

TEST(SuwayomiClient, RepliesBecomeDataOrSentences) {
    const std::string long_body(300, 'y');
    std::string many_errors = R"({"errors":[)";
    for (int i = 0; i < 50; ++i) many_errors += std::string(i ? "," : "") + R"({"message":"0123456789"})";
    many_errors += "]}";
    std::string joined;
    for (int i = 0; i < 50; ++i) joined += std::string(i ? "; " : "") + "0123456789";
    struct Case {
        Reply reply;
        std::string expected;
    };
    const Case cases[] = {
        {Reply::json(R"({"data":{"a":1}})"), R"({"a":1})"},
        {Reply::json(R"({"data":null})"), "{}"},
        {Reply::json(R"({"data":{"a":1},"errors":[]})"), R"({"a":1})"},
        {Reply::json(R"({"data":{"a":1},"errors":null})"), R"({"a":1})"},
        {Reply::json(R"({"data":{"a":1},"errors":[{"message":"a"},{"message":"b"},{"message":"c"}]})"),
         "SuwayomiError: Suwayomi: a; b; c"},
        {Reply::json(R"({"errors":[{"path":["x"]},{"message":{"code":7}}]})"),
         R"(SuwayomiError: Suwayomi: error; {"code": 7})"},
        {Reply::json(many_errors), "SuwayomiError: Suwayomi: " + joined.substr(0, 400)},
        {Reply::json(R"({"detail":"x"})", 401), "SuwayomiError: Suwayomi asked for a login. Add its username and "
                                                "password in Settings."},
        {Reply::text("", "text/plain", 204), "SuwayomiError: Suwayomi answered 204: "},
        {Reply::text(long_body, "text/plain", 500), "SuwayomiError: Suwayomi answered 500: " + long_body.substr(0, 200)},
        {Reply::text("caf\xE9", "text/plain; charset=ISO-8859-1", 503), "SuwayomiError: Suwayomi answered 503: café"},
        {Reply::text("caf\xE9", "text/plain", 503), "SuwayomiError: Suwayomi answered 503: caf\uFFFD"},
        {Reply::text("<html>proxy</html>", "text/html"),
         "UnreadableAnswer 502: Suwayomi sent an answer the engine can't read."},
    };
    for (const Case& c : cases) {
        FakeSuwayomi server;
        server.on_field("x", std::vector<Reply>{c.reply});
        Client client(server.base_url());
        std::string got;
        try {
            got = run_loop(client.gql("{ x }")).dump();
        } catch (...) {
            got = failure(client.gql("{ x }"));
        }
        EXPECT_EQ(got, c.expected);
    }
}

TEST(SuwayomiClient, AboutWithoutItsMemberIsUnreadable) {
    FakeSuwayomi server;
    server.on_field("aboutServer", Json{{"other", 1}});
    EXPECT_EQ(failure(Client(server.base_url()).about()),
              "UnreadableAnswer 502: Suwayomi sent an answer the engine can't read.");
}

TEST(SuwayomiClient, NothingListening) {
    Client client("http://127.0.0.1:1/");
    EXPECT_EQ(failure(client.about()),
              "SuwayomiError: Suwayomi isn't running at http://127.0.0.1:1. Start the Suwayomi server, or check its "
              "address in Settings.");
    EXPECT_TRUE(failure(client.fetch("/api/v1/x")).starts_with(
        "SuwayomiError: Could not load an image from Suwayomi: "));
}

TEST(SuwayomiClient, CutAnswerIsCouldNotReach) {
    FakeSuwayomi server;
    Reply cut = Reply::json(R"({"data":{"x":1}})");
    cut.cut_after_bytes = 3;
    server.on_field("x", std::vector<Reply>{cut});
    EXPECT_TRUE(failure(Client(server.base_url()).gql("{ x }"))
                    .starts_with("SuwayomiError: Could not reach Suwayomi at " + server.base_url() + ": "));
}

TEST(SuwayomiClient, FetchAddressesStatusesAndSizeLimit) {
    FakePeer server;
    server.on("GET", "/api/v1/page", Reply::text("img", "image/png"));
    server.on("GET", "/missing", Reply::text("no", "text/plain", 404));
    std::string huge(kelvo::suwayomi::MAX_FILE_BYTES + 1, 'x');
    server.on("GET", "/huge", Reply::text(huge, "image/png"));
    Client client(server.base_url());

    auto page = run_loop(client.fetch("/api/v1/page"));
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, "img");
    EXPECT_EQ(page.header("content-type"), "image/png");
    EXPECT_EQ(run_loop(client.fetch(server.base_url() + "/api/v1/page")).body, "img");
    EXPECT_EQ(failure(client.fetch("/missing")), "SuwayomiError: Suwayomi answered 404 for an image.");
    EXPECT_EQ(failure(client.fetch("/huge")),
              "SuwayomiError: Suwayomi sent a file larger than 64 MB, so it wasn't loaded.");
}

TEST(SuwayomiClient, CredentialsStayWithTheServersOrigin) {
    FakeSuwayomi server;
    FakePeer other;
    other.on("GET", "/page.jpg", Reply::text("elsewhere", "image/jpeg"));
    server.peer().on("GET", "/moved", Reply::redirect("/api/v1/page"));
    server.peer().on("GET", "/api/v1/page", Reply::text("here", "image/jpeg"));
    Client client(server.base_url(), "u", "p");

    EXPECT_EQ(run_loop(client.fetch("/moved")).body, "here");
    EXPECT_EQ(server.peer().requests_to("/api/v1/page").at(0).header("Authorization"), "Basic dTpw");
    // A page on another host asked for directly gets no credentials.
    EXPECT_EQ(run_loop(client.fetch(other.base_url() + "/page.jpg")).body, "elsewhere");
    ASSERT_EQ(other.requests().size(), 1u);
    EXPECT_EQ(other.requests()[0].header("Authorization"), std::nullopt);
}

// Where a redirect points, its status, and what the client makes of it.
struct RedirectCase {
    std::string location;
    int status;
    std::string outcome;
};

std::string port_of(const std::string& base_url) { return base_url.substr(base_url.rfind(':') + 1); }

TEST(SuwayomiClient, RedirectsStayOnTheServersSchemeHostAndPort) {
    FakeSuwayomi server;
    FakePeer other;
    other.on("GET", "/page.jpg", Reply::text("elsewhere", "image/jpeg"));
    server.peer().on("GET", "/api/v1/page", Reply::text("here", "image/jpeg"));
    const std::string port = port_of(server.base_url());
    const RedirectCase cases[] = {
        {"/api/v1/page", 302, "here"},
        {server.base_url() + "/api/v1/page", 307, "here"},
        {"../v1/page#x", 301, "here"},
        {other.base_url() + "/page.jpg", 302, "SuwayomiError: Suwayomi answered 302 for an image."},
        {"http://localhost:" + port + "/api/v1/page", 302, "SuwayomiError: Suwayomi answered 302 for an image."},
        {"https://127.0.0.1:" + port + "/api/v1/page", 308, "SuwayomiError: Suwayomi answered 308 for an image."},
        {"http://169.254.169.254/latest/meta-data/", 303, "SuwayomiError: Suwayomi answered 303 for an image."},
    };
    Client client(server.base_url());
    int n = 0;
    for (const auto& c : cases) {
        const std::string moved = "/api/v1/moved" + std::to_string(++n);
        server.peer().on("GET", moved, Reply::redirect(c.location, c.status));
        const std::string got = c.outcome.starts_with("SuwayomiError") ? failure(client.fetch(moved))
                                                                        : run_loop(client.fetch(moved)).body;
        EXPECT_EQ(got, c.outcome) << c.location;
    }
    EXPECT_TRUE(other.requests().empty());
}

TEST(SuwayomiClient, GraphQLRedirectsStayOnTheServersSchemeHostAndPort) {
    FakeSuwayomi server;
    FakePeer other;
    other.on("POST", "/api/graphql", Reply::json(R"({"data":{"x":"elsewhere"}})"));
    server.on_field("x", Json{{"x", "here"}});
    const std::string port = port_of(server.base_url());
    const RedirectCase cases[] = {
        {"/api/graphql", 307, R"({"x":"here"})"},
        {server.base_url() + "/api/graphql", 308, R"({"x":"here"})"},
        {other.base_url() + "/api/graphql", 307, "SuwayomiError: Suwayomi answered 307: "},
        {other.base_url() + "/api/graphql", 308, "SuwayomiError: Suwayomi answered 308: "},
        {other.base_url() + "/api/graphql", 302, "SuwayomiError: Suwayomi answered 302: "},
        {"http://localhost:" + port + "/api/graphql", 307, "SuwayomiError: Suwayomi answered 307: "},
        {"https://127.0.0.1:" + port + "/api/graphql", 308, "SuwayomiError: Suwayomi answered 308: "},
    };
    int n = 0;
    for (const auto& c : cases) {
        // The client's own address answers its query with the redirect.
        const std::string base = server.base_url() + "/moved" + std::to_string(++n);
        server.peer().on("POST", "/moved" + std::to_string(n) + "/api/graphql", Reply::redirect(c.location, c.status));
        Client client(base, "u", "p");
        const std::string got = c.outcome.starts_with("SuwayomiError") ? failure(client.gql("{ x }"))
                                                                        : run_loop(client.gql("{ x }")).dump();
        EXPECT_EQ(got, c.outcome) << c.location << " " << c.status;
    }
    // A query repeated on the server's own origin keeps its body and credentials; nothing went elsewhere.
    const auto repeated = server.peer().requests_to("/api/graphql");
    ASSERT_EQ(repeated.size(), 2u);
    EXPECT_EQ(repeated[0].body, R"({"query":"{ x }","variables":{}})");
    EXPECT_EQ(repeated[0].header("Authorization"), "Basic dTpw");
    EXPECT_TRUE(other.requests().empty());
}

TEST(SuwayomiClient, AStalledImageEndsAtTheFileWait) {
    // A slow connection, libcurl's speed average falling over up to 5 s, then the file wait: within 30 s.
    const kelvo::suwayomi::Waits waits;
    EXPECT_LE(waits.connect + std::chrono::seconds(5) + waits.file, std::chrono::seconds(30));
    EXPECT_GE(waits.reply, std::chrono::seconds(120));

    FakePeer server;
    Reply silent;
    silent.stall = true;
    server.on("GET", "/api/v1/page", silent);
    // The same with a file wait of one second while the GraphQL wait stays long: the stall ends there.
    Client client(server.base_url(), "", "", {.reply = std::chrono::hours(1), .file = std::chrono::seconds(1)});
    EXPECT_TRUE(failure(client.fetch("/api/v1/page"))
                    .starts_with("SuwayomiError: Could not load an image from Suwayomi: "));
}

TEST(SuwayomiClient, HttpsWithTheSharedBundle) {
    FakeSuwayomi server({.tls = true});
    server.on_field("aboutServer", Json{{"aboutServer", {{"name", "S"}, {"version", "v"}, {"buildType", "b"}}}});
    Client client(server.base_url());
    // Not trusted: the system bundle does not know the test authority.
    ::unsetenv("KELVO_CA_BUNDLE");
    EXPECT_TRUE(failure(client.about()).starts_with("SuwayomiError: Suwayomi isn't running at https://127.0.0.1:"));
    ::setenv("KELVO_CA_BUNDLE", server.peer().ca_file().c_str(), 1);
    EXPECT_EQ(run_loop(client.about()).value("name", ""), "S");
    EXPECT_EQ(run_loop(client.about()).value("version", ""), "v");
    EXPECT_EQ(kelvo::suwayomi::ssl_context(), kelvo::suwayomi::ssl_context());
    ::unsetenv("KELVO_CA_BUNDLE");
}

TEST(SuwayomiClient, FailureWords) {
    using K = kelvo::http_client::ErrorKind;
    using kelvo::suwayomi::failure_word;
    EXPECT_EQ(failure_word(K::connect_timeout), "ConnectTimeout");
    EXPECT_EQ(failure_word(K::read_timeout), "ReadTimeout");
    EXPECT_EQ(failure_word(K::could_not_connect), "ConnectError");
    EXPECT_EQ(failure_word(K::tls_failure), "ConnectError");
    EXPECT_EQ(failure_word(K::protocol_error), "RemoteProtocolError");
    EXPECT_EQ(failure_word(K::too_many_redirects), "TooManyRedirects");
}

}  // namespace
