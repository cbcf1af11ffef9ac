// The origin guard and the per-project write lock.
#include <gtest/gtest.h>

#include <list>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "../server/api_fixture.hpp"
#include "origins/origins.hpp"
#include "varaveda/request_guards.hpp"

namespace kelvo::varaveda {
namespace {

using httpd::Request;
using httpd::Response;
using httpd::Task;
using testing::ApiFixture;
using testing::Json;

class OriginGuard : public ApiFixture {};

TEST_F(OriginGuard, OnlyLoopbackHostsAndTrustedOrigins) {
    struct Case {
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
    };
    const std::vector<Case> cases = {
        {"/api/", {}, 200},
        {"/api/", {{"Host", "LOCALHOST:8776"}}, 200},
        {"/api/", {{"Host", "localhost"}}, 200},
        {"/api/", {{"Host", "127.0.0.2:8776"}}, 403},
        {"/api/", {{"Host", "[::1]:8776"}}, 403},
        {"/api/projects", {{"Host", "evil.test"}}, 403},
        {"/api/static/none.png", {{"Host", "evil.test"}}, 403},
        {"/api/projects", {{"Origin", "https://x.test"}}, 403},
        {"/api/projects", {{"Origin", "null"}}, 403},
        {"/api/projects", {{"Origin", ""}}, 200},
        {"/api/projects", {{"Origin", "http://127.0.0.1:8776"}}, 200},
        {"/api/projects", {{"Origin", "http://127.0.0.1:8776/"}}, 403},
        {"/api/projects", {{"Host", "localhost:9"}, {"Origin", "http://localhost:9"}}, 200},
        {"/api/projects", {{"Origin", "http://localhost:8776"}}, 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " " + (c.headers.empty() ? "" : c.headers.back().second));
        auto answer = send("GET", c.target, "", c.headers);
        EXPECT_EQ(answer.status, c.status);
        if (c.status == 403) {
            EXPECT_EQ(answer.body_text(), R"({"detail":"Untrusted local request."})");
        }
    }
    for (const auto& origin : origins::front_end_origins) {
        EXPECT_EQ(send("GET", "/api/projects", "", {{"Origin", std::string(origin)}}).status, 200) << origin;
    }
}

TEST(LoopbackHost, NamesWithoutPortInAnyCase) {
    for (std::string_view host : {"", "127.0.0.1", "127.0.0.1:1", "LocalHost:8776"}) EXPECT_TRUE(is_loopback_host(host));
    for (std::string_view host : {"localhost.", "127.0.0.1:1:2", "testserver", "0.0.0.0", "[::1]"}) {
        EXPECT_FALSE(is_loopback_host(host)) << host;
    }
}

// Only digits may follow the host name: a guard that dropped everything after the last colon let
// "localhost:evil.test" through.
TEST(LoopbackHost, PortIsDigitsOnly) {
    for (std::string_view host : {"localhost:8776", "[::1]:8776", "127.0.0.1:65535"}) {
        EXPECT_EQ(is_loopback_host(host), host != "[::1]:8776") << host;
    }
    for (std::string_view host : {"localhost:evil.test", "127.0.0.1:80a", "localhost:", "localhost: 80",
                                  "127.0.0.1:+80", "localhost:123456", "[::1]x", "[::1]:", "[::1]:evil"}) {
        EXPECT_FALSE(is_loopback_host(host)) << host;
    }
}

// Routes that wait on a gate the test opens, to see which requests run at the same time.
class WriteLock : public ::testing::Test {
protected:
    void SetUp() override {
        app_.use(serialize_project_changes(std::make_shared<ProjectLocks>()));
        auto gated = [this](Request& r) -> Task<Response> {
            const std::string tag = std::string(r.param("pid")) + "/" + std::string(r.param("cid"));
            events_.push_back("start " + tag);
            auto& gate = gates_.emplace(tag, boost::asio::steady_timer(io_, boost::asio::steady_timer::time_point::max()))
                             .first->second;
            co_await gate.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            events_.push_back("end " + tag);
            co_return Response::detail(200, "ok");
        };
        app_.router().patch("/api/projects/{pid}/chapters/{cid}", gated);
        app_.router().get("/api/projects/{pid}/chapters/{cid}", gated);
    }
    void start(std::string method, std::string target) {
        auto& request = requests_.emplace_back(httpd::make_request(std::move(method), std::move(target)));
        boost::asio::co_spawn(io_, app_.handle(request), boost::asio::detached);
        settle();
    }
    void open(const std::string& tag) {
        gates_.at(tag).cancel();
        settle();
    }
    void settle() {
        io_.restart();
        io_.poll();
    }

    boost::asio::io_context io_;
    httpd::App app_;
    std::list<Request> requests_;
    std::map<std::string, boost::asio::steady_timer> gates_;
    std::vector<std::string> events_;
};

TEST_F(WriteLock, ChangesToOneProjectRunOneAfterTheOtherAndOthersOverlap) {
    start("PATCH", "/api/projects/p1/chapters/a");
    start("PATCH", "/api/projects/p1/chapters/b");
    start("PATCH", "/api/projects/p2/chapters/c");
    start("GET", "/api/projects/p1/chapters/d");
    // p1/b waits for p1/a; p2 and the read do not wait at all.
    EXPECT_EQ(events_, (std::vector<std::string>{"start p1/a", "start p2/c", "start p1/d"}));
    open("p1/a");
    EXPECT_EQ(events_, (std::vector<std::string>{"start p1/a", "start p2/c", "start p1/d", "end p1/a",
                                                 "start p1/b"}));
    open("p1/b");
    open("p2/c");
    open("p1/d");
    EXPECT_EQ(events_.size(), 8u);
}

}  // namespace
}  // namespace kelvo::varaveda
