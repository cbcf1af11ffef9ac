// The server over real loopback connections: keep-alive, HEAD, body limits, file bodies, graceful stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>

#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "async/mutex.hpp"
#include "httpd/json.hpp"
#include "httpd/spool.hpp"
#include "httpd/server.hpp"
#include "httpd/static_files.hpp"

namespace kelvo::httpd {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kelvo-server-XXXXXX";
        dir_ = mkdtemp(tmpl);
        std::string big(300000, '\0');
        for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
        std::ofstream(dir_ / "big.bin", std::ios::binary) << big;
        big_ = big;

        // A request that says so is trusted; the test learns when the server has seen one.
        app_.use_head_check([this](Request& r) -> std::optional<Response> {
            r.trusted = r.headers.get("x-trusted").has_value();
            if (r.trusted) {
                ++trusted_heads_;
                trusted_heads_.notify_all();
            }
            return std::nullopt;
        });
        auto& r = app_.router();
        r.get("/api/", [](Request&) -> Task<Response> { co_return json_response({{"message", "Veltrane API"}}); });
        // Works until the test lets it go.
        r.get("/hold", [this](Request&) -> Task<Response> {
            ++holding_;
            holding_.notify_all();
            co_await release_.async_wait(asio::as_tuple(asio::use_awaitable));
            co_return json_response({{"held", true}});
        });
        r.post("/echo", [](Request& q) -> Task<Response> { co_return json_response({{"size", q.body.size()}}); },
               {.max_body = 10});
        r.mount("/files", static_files(dir_));
        // Reads the body in small pieces and answers its size and a checksum of it.
        r.post("/upload", [](Request& q) -> Task<Response> {
            char buf[1000];
            std::uint64_t size = 0, sum = 0;
            while (std::size_t n = co_await q.body_source->read_some(buf, sizeof buf)) {
                for (std::size_t i = 0; i < n; ++i) sum = sum * 31 + static_cast<unsigned char>(buf[i]);
                size += n;
            }
            co_return json_response({{"size", size}, {"sum", sum}});
        }, {.max_body = 1 << 20, .stream_body = true});
        r.post("/ignore", [](Request&) -> Task<Response> { co_return json_response({{"ok", true}}); },
               {.stream_body = true});
        r.post("/json", [](Request& q) -> Task<Response> { co_return json_response({{"size", q.body.size()}}); });
        server_ = std::make_unique<Server>(io_, app_, options_);
        server_->listen("127.0.0.1", 0);
        server_->start();
        thread_ = std::thread([this] { io_.run(); });
    }
    void TearDown() override {
        if (thread_.joinable()) {
            asio::post(io_, [this] { server_->shutdown([this] { io_.stop(); }); });
            thread_.join();
        }
        server_.reset();
        fs::remove_all(dir_);
    }

    tcp::socket connect() {
        tcp::socket s(client_io_);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
        return s;
    }

    // An open keep-alive connection on which one request was answered, so the server surely holds it and
    // now waits on it idle.
    tcp::socket answered_connection() {
        tcp::socket s = connect();
        http::request<http::empty_body> req{http::verb::get, "/api/", 11};
        req.set(http::field::host, "127.0.0.1");
        http::write(s, req);
        beast::flat_buffer buf;
        http::response<http::string_body> res;
        http::read(s, buf, res);
        EXPECT_EQ(res.result_int(), 200);
        EXPECT_TRUE(res.keep_alive());
        return s;
    }

    // Sends raw bytes and reads until the server closes the connection.
    std::string exchange(const std::string& raw) {
        tcp::socket s = connect();
        boost::system::error_code ec;
        asio::write(s, asio::buffer(raw), ec);  // the server may stop reading early (413)
        std::string out;
        asio::read(s, asio::dynamic_buffer(out), ec);
        return out;
    }

    // Waits until `counter` has reached `n`.
    static void wait_for(std::atomic<int>& counter, int n) {
        for (int seen = counter.load(); seen < n; seen = counter.load()) counter.wait(seen);
    }

    asio::io_context io_, client_io_;
    asio::steady_timer release_{io_, asio::steady_timer::time_point::max()};
    std::atomic<int> trusted_heads_{0}, holding_{0};
    ServerOptions options_{.access_log = false};
    App app_;
    std::unique_ptr<Server> server_;
    std::thread thread_;
    fs::path dir_;
    std::string big_;
};

TEST_F(ServerTest, KeepsConnectionsAliveAndAnswersHead) {
    tcp::socket s = connect();
    beast::flat_buffer buf;
    for (const char* method : {"GET", "HEAD", "GET"}) {
        SCOPED_TRACE(method);
        http::request<http::empty_body> req{http::string_to_verb(method), "/api/", 11};
        req.set(http::field::host, "127.0.0.1");
        http::write(s, req);
        http::response_parser<http::string_body> parser;
        parser.skip(std::string_view(method) == "HEAD");
        http::read(s, buf, parser);
        auto& res = parser.get();
        EXPECT_EQ(res.result_int(), 200);
        EXPECT_TRUE(res.keep_alive());
        EXPECT_EQ(res[http::field::content_length], "26");
        EXPECT_EQ(res.body(), std::string_view(method) == "HEAD" ? "" : R"({"message":"Veltrane API"})");
    }
}

TEST_F(ServerTest, EnforcesTheRouteBodyLimit) {
    struct Case {
        std::string raw;
        std::string status_line;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 10\r\n\r\n0123456789",
         "HTTP/1.1 200 OK", R"({"size":10})"},
        {"POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 11\r\n\r\n0123456789A",
         "HTTP/1.1 413 Payload Too Large", R"({"detail":"Request body is too large."})"},
        {"POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
         "6\r\n012345\r\n6\r\n678901\r\n0\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large", R"({"detail":"Request body is too large."})"},
        {"POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc",
         "HTTP/1.1 100 Continue", R"({"size":3})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        std::string out = exchange(c.raw);
        EXPECT_TRUE(out.starts_with(c.status_line)) << out;
        EXPECT_TRUE(out.ends_with(c.body)) << out;
    }
}

std::uint64_t checksum(const std::string& s) {
    std::uint64_t sum = 0;
    for (unsigned char c : s) sum = sum * 31 + c;
    return sum;
}

TEST_F(ServerTest, StreamingRoutesReadTheBodyThemselves) {
    const std::string body = big_ + big_ + big_;  // 900 kB, below the route's 1 MiB
    const std::string expected = "{\"size\":" + std::to_string(body.size()) + ",\"sum\":" + std::to_string(checksum(body)) + "}";
    std::string chunked;
    for (std::size_t at = 0; at < body.size(); at += 70000) {
        std::string piece = body.substr(at, 70000);
        char len[32];
        std::snprintf(len, sizeof len, "%zx\r\n", piece.size());
        chunked += len + piece + "\r\n";
    }
    chunked += "0\r\n\r\n";
    struct Case {
        std::string raw, status_line, body;
    };
    const std::vector<Case> cases = {
        {"POST /upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n\r\n" + body,
         "HTTP/1.1 200 OK", expected},
        {"POST /upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked,
         "HTTP/1.1 200 OK", expected},
        {"POST /upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n" +
             chunked.substr(0, chunked.size() - 5) + chunked.substr(0, chunked.size() - 5) + "0\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large", R"({"detail":"Request body is too large."})"},
    };
    for (const auto& c : cases) {
        std::string out = exchange(c.raw);
        EXPECT_TRUE(out.starts_with(c.status_line)) << out.substr(0, 200);
        EXPECT_TRUE(out.ends_with(c.body)) << out.substr(0, 400);
    }
}

// A route that leaves the body unread answers, and the connection closes instead of reading the rest as a
// next request.
TEST_F(ServerTest, UnreadStreamedBodyClosesTheConnection) {
    std::string out = exchange("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n" + big_.substr(0, 200000));
    EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK")) << out.substr(0, 200);
    EXPECT_NE(out.find("Connection: close"), std::string::npos) << out;
}

TEST_F(ServerTest, StreamsFileRanges) {
    std::string whole = exchange("GET /files/big.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(whole.starts_with("HTTP/1.1 200 OK"));
    EXPECT_TRUE(whole.ends_with("\r\n\r\n" + big_));

    std::string part = exchange(
        "GET /files/big.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\nRange: bytes=100000-299999\r\n\r\n");
    ASSERT_TRUE(part.starts_with("HTTP/1.1 206 Partial Content")) << part.substr(0, 200);
    EXPECT_NE(part.find("content-range: bytes 100000-299999/300000"), std::string::npos);
    EXPECT_TRUE(part.ends_with("\r\n\r\n" + big_.substr(100000)));

    std::string head = exchange("HEAD /files/big.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(head.find("Content-Length: 300000"), std::string::npos);
    EXPECT_TRUE(head.ends_with("\r\n\r\n"));
}

TEST_F(ServerTest, ShutdownClosesIdleConnectionsAndFinishes) {
    tcp::socket idle = answered_connection();
    std::promise<void> drained;
    asio::post(io_, [&] { server_->shutdown([&] { drained.set_value(); }); });
    drained.get_future().get();  // returns only once the idle connection was closed
    char c;
    boost::system::error_code ec;
    idle.read_some(asio::buffer(&c, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
    asio::post(io_, [this] { io_.stop(); });
    thread_.join();
}

// Requests that are not valid HTTP/1.1 are told so before the connection closes.
TEST_F(ServerTest, MalformedRequestsAnswer400ThenClose) {
    const std::vector<std::string> cases = {
        "POST /json HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
        "POST /json HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
        "GET /api/ HTTP/1.1\nHost: x\n\n",
        std::string("GET /api/ HTTP/1.1\r\nHost: x\r\nX-Name: a\0b\r\n\r\n", 44),
        "GET /api/ HTTP/2.0\r\nHost: x\r\n\r\n",
        "GET /api/ HTTQ/1.1\r\nHost: x\r\n\r\n",
    };
    for (const auto& raw : cases) {
        SCOPED_TRACE(raw);
        const std::string out = exchange(raw);
        EXPECT_TRUE(out.starts_with("HTTP/1.1 400 Bad Request")) << out;
        EXPECT_TRUE(out.ends_with(R"({"detail":"The request is not valid HTTP/1.1."})")) << out;
    }
}

// JSON routes take what a JSON document needs, not what an upload needs.
TEST_F(ServerTest, RoutesWithoutTheirOwnLimitTakeOneMebibyte) {
    const std::string head = "POST /json HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: ";
    EXPECT_TRUE(exchange(head + "1048577\r\n\r\n").starts_with("HTTP/1.1 413 Payload Too Large"));
    const std::string out = exchange(head + "1048576\r\n\r\n" + std::string(1 << 20, ' '));
    EXPECT_TRUE(out.ends_with(R"({"size":1048576})")) << out.substr(0, 200);
}

class TightServerTest : public ServerTest {
protected:
    void SetUp() override {
        options_.body_idle_timeout = std::chrono::milliseconds(100);
        options_.max_connections = 2;
        ServerTest::SetUp();
    }
};

// A client that sends half a body and waits is answered 408, for bodies the server reads and for bodies a
// streaming route reads.
TEST_F(TightServerTest, StalledBodiesAreGivenUp) {
    for (const char* target : {"/json", "/upload"}) {
        SCOPED_TRACE(target);
        tcp::socket s = connect();
        asio::write(s, asio::buffer("POST " + std::string(target) + " HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\n\r\nabc"));
        std::string out;
        boost::system::error_code ec;
        asio::read(s, asio::dynamic_buffer(out), ec);  // ends when the server closes
        EXPECT_TRUE(out.starts_with("HTTP/1.1 408 Request Timeout")) << out;
        EXPECT_TRUE(out.ends_with(R"(given up."})")) << out;
    }
}

// Two connections fill the server; what they are doing decides whether a third one takes a place.
struct Crowd {
    const char* name;
    std::string holder;  // what each of the two holders sends (empty: one answered request, then nothing)
    bool wait_for_trust = false;
    bool wait_for_work = false;
    int third_status = 200;
    bool third_trusted = false;
};
void PrintTo(const Crowd& c, std::ostream* out) { *out << c.name; }

class CrowdedServerTest : public ServerTest, public ::testing::WithParamInterface<Crowd> {
protected:
    void SetUp() override {
        options_.max_connections = 2;
        ServerTest::SetUp();
    }
};

TEST_P(CrowdedServerTest, OnlyConnectionsWithATrustedRequestOrWorkInProgressKeepTheirPlace) {
    const Crowd& c = GetParam();
    std::vector<tcp::socket> holders;
    for (int i = 0; i < 2; ++i) {
        if (c.holder.empty()) {
            holders.push_back(answered_connection());
            continue;
        }
        holders.push_back(connect());
        asio::write(holders.back(), asio::buffer(c.holder));
    }
    if (c.wait_for_trust) wait_for(trusted_heads_, 2);
    if (c.wait_for_work) wait_for(holding_, 2);
    const std::string out = exchange(std::string("GET /api/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n") +
                                     (c.third_trusted ? "X-Trusted: 1\r\n" : "") + "\r\n");
    if (c.third_status == 503) {
        EXPECT_TRUE(out.starts_with("HTTP/1.1 503 Service Unavailable")) << out;
        EXPECT_TRUE(out.ends_with(R"(try again in a moment."})")) << out;
    } else {
        EXPECT_TRUE(out.ends_with(R"({"message":"Veltrane API"})")) << out;
    }
    asio::post(io_, [this] { release_.cancel(); });
    for (auto& h : holders) h.close();
}

INSTANTIATE_TEST_SUITE_P(
    Holders, CrowdedServerTest,
    ::testing::Values(Crowd{"KeepAliveConnectionsWaiting", ""},
                      Crowd{"HalfAHead", "GET /api/ HTTP/1.1\r\nHo"},
                      Crowd{"HalfABody", "POST /json HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\n\r\nabc"},
                      Crowd{"HalfATrustedBody",
                            "POST /json HTTP/1.1\r\nHost: x\r\nX-Trusted: 1\r\nContent-Length: 8\r\n\r\nabc", true,
                            false, 503},
                      Crowd{"RoutesAtWork", "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n", false, true, 503},
                      Crowd{"RoutesAtWorkBesideATrustedClient", "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n", false, true,
                            200, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A body that trickles in is given up by its deadline or its rate, however short each pause is.
struct Pace {
    const char* name;
    std::uint64_t min_rate;
    std::chrono::milliseconds grace, deadline;
};
void PrintTo(const Pace& p, std::ostream* out) { *out << p.name; }

class PacedServerTest : public ServerTest, public ::testing::WithParamInterface<Pace> {
protected:
    void SetUp() override {
        options_.body_idle_timeout = std::chrono::hours(1);
        options_.min_body_rate = GetParam().min_rate;
        options_.body_rate_grace = GetParam().grace;
        options_.request_deadline = GetParam().deadline;
        ServerTest::SetUp();
    }
};

TEST_P(PacedServerTest, ATricklingBodyIsGivenUp) {
    for (const char* target : {"/json", "/upload"}) {
        SCOPED_TRACE(target);
        tcp::socket s = connect();
        asio::write(s, asio::buffer("POST " + std::string(target) + " HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nabc"));
        std::string out;
        boost::system::error_code ec;
        asio::read(s, asio::dynamic_buffer(out), ec);  // ends when the server closes
        EXPECT_TRUE(out.starts_with("HTTP/1.1 408 Request Timeout")) << out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Limits, PacedServerTest,
    ::testing::Values(Pace{"TooSlowOnAverage", 1000, std::chrono::milliseconds(0), std::chrono::hours(1)},
                      Pace{"PastTheDeadline", 0, std::chrono::hours(1), std::chrono::milliseconds(50)}),
    [](const auto& info) { return std::string(info.param.name); });

// Sessions that always have a request ready, and connections waiting to be accepted meanwhile. The loop is
// held while both pile up, so what follows depends only on how the loop takes turns, not on timing.
class BusyServerTest : public ServerTest {
protected:
    void SetUp() override {
        auto& r = app_.router();
        r.get("/stall", [this](Request&) -> Task<Response> {
            entered_.set_value();
            go_on_.wait();  // holds the loop's thread itself
            co_return json_response({{"stalled", true}});
        });
        r.get("/who/{name}", [this](Request& q) -> Task<Response> {
            std::lock_guard lock(order_mutex_);
            order_.emplace_back(q.param("name"));
            co_return json_response({{"ok", true}});
        });
        ServerTest::SetUp();
    }

    std::promise<void> entered_, release_loop_;
    std::shared_future<void> go_on_ = release_loop_.get_future().share();
    std::mutex order_mutex_;
    std::vector<std::string> order_;
};

TEST_F(BusyServerTest, ConnectionsWaitingBehindReadySessionsAreAcceptedInOneTurn) {
    constexpr int kBusy = 8, kPipelined = 300, kNew = 32;
    std::vector<tcp::socket> busy;
    for (int i = 0; i < kBusy; ++i) busy.push_back(answered_connection());
    tcp::socket staller = connect();
    asio::write(staller, asio::buffer(std::string("GET /stall HTTP/1.1\r\nHost: x\r\n\r\n")));
    entered_.get_future().wait();

    std::string pipelined;
    for (int i = 0; i < kPipelined; ++i) pipelined += "GET /who/busy HTTP/1.1\r\nHost: x\r\n\r\n";
    for (auto& s : busy) asio::write(s, asio::buffer(pipelined));
    std::vector<tcp::socket> newcomers;
    for (int i = 0; i < kNew; ++i) {
        newcomers.push_back(connect());  // complete in the kernel's queue while the loop is held
        asio::write(newcomers.back(), asio::buffer(std::string("GET /who/new HTTP/1.1\r\nHost: x\r\n\r\n")));
    }
    release_loop_.set_value();
    for (auto& s : newcomers) {
        beast::flat_buffer buf;
        http::response<http::string_body> res;
        http::read(s, buf, res);
        EXPECT_EQ(res.result_int(), 200);
    }

    std::lock_guard lock(order_mutex_);
    const auto last_new = std::find(order_.rbegin(), order_.rend(), "new").base();
    const auto served_first = std::count(order_.begin(), last_new, std::string("busy"));
    // Taken one per turn, the last newcomer would wait about one request of every busy session for each of
    // the 31 ahead of it.
    EXPECT_LE(served_first, 4 * kBusy) << "busy requests served before the last new connection's";
}

// Connections opened and closed at once pile up in the kernel's queue while the loop is held, one trusted
// request among them. However many there are, no more sessions are alive at once than the cap and its spare
// places, and the trusted one is served wherever it stands: one that has not yet been read is never closed to
// make room for those behind it.
struct Flood {
    const char* name;
    int trusted_at;  // the trusted request's place among the short connections
};
void PrintTo(const Flood& f, std::ostream* out) { *out << f.name; }

// Fewer than the kernel's smallest usual listen queue (128), so that every one completes while the loop is held.
constexpr int kFloodConnections = 120;

class FloodedServerTest : public BusyServerTest, public ::testing::WithParamInterface<Flood> {
protected:
    void SetUp() override {
        options_.max_connections = 4;
        BusyServerTest::SetUp();
    }
};

TEST_P(FloodedServerTest, ShortConnectionsNeitherPileUpNorPushOutTheTrustedClient) {
    tcp::socket staller = connect();
    asio::write(staller, asio::buffer(std::string("GET /stall HTTP/1.1\r\nHost: x\r\n\r\n")));
    entered_.get_future().wait();

    const std::string trusted_ask = "GET /api/ HTTP/1.1\r\nHost: x\r\nX-Trusted: 1\r\nConnection: close\r\n\r\n";
    std::optional<tcp::socket> trusted;
    for (int i = 0; i < kFloodConnections; ++i) {
        if (i == GetParam().trusted_at) {
            trusted.emplace(connect());
            timeval patience{60, 0};  // a guard against a hang, not a measure
            ::setsockopt(trusted->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
            asio::write(*trusted, asio::buffer(trusted_ask));
        }
        connect().close();
    }
    release_loop_.set_value();

    std::string out;
    boost::system::error_code ec;
    asio::read(*trusted, asio::dynamic_buffer(out), ec);
    EXPECT_TRUE(out.ends_with(R"({"message":"Veltrane API"})")) << out;
    // Accepted after every short one, so the count below covers them all.
    EXPECT_TRUE(exchange(trusted_ask).ends_with(R"({"message":"Veltrane API"})"));
    std::promise<std::size_t> most;
    asio::post(io_, [&] { most.set_value(server_->most_sessions()); });
    EXPECT_LE(most.get_future().get(), 4u + 64u);
}

INSTANTIATE_TEST_SUITE_P(Places, FloodedServerTest,
                         ::testing::Values(Flood{"TrustedFirst", 0}, Flood{"TrustedAmongThem", kFloodConnections / 2},
                                           Flood{"TrustedLast", kFloodConnections - 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// With every descriptor in use the waiting connection stays queued and is served once descriptors are free.
TEST_F(ServerTest, AcceptWaitsOutADescriptorShortage) {
    tcp::socket client(client_io_);
    client.open(tcp::v4());
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit low = saved;
    low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 512);  // few descriptors to fill
    ::setrlimit(RLIMIT_NOFILE, &low);
    std::vector<int> hogs;
    for (int fd; (fd = ::dup(client.native_handle())) >= 0;) hogs.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
    client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
    asio::write(client, asio::buffer(std::string("GET /api/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
    for (int fd : hogs) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    std::string out;
    boost::system::error_code ec;
    asio::read(client, asio::dynamic_buffer(out), ec);
    EXPECT_TRUE(out.ends_with(R"({"message":"Veltrane API"})")) << out;
}

// With the descriptors used up by connections that never finish their request, the trusted client is still
// served: the stalled ones are closed to accept it. They come from a child process, so only the server's side
// of each counts against this process's descriptors. They never time out here, so only closing them helps.
class PatientServerTest : public ServerTest {
protected:
    void SetUp() override {
        options_.idle_timeout = std::chrono::hours(1);
        ServerTest::SetUp();
    }
};

TEST_F(PatientServerTest, ADescriptorShortageMakesRoomForTheTrustedClient) {
    tcp::socket trusted(client_io_);
    trusted.open(tcp::v4());  // its descriptor is taken before they run out
    timeval patience{60, 0};  // a guard against a hang, not a measure
    ::setsockopt(trusted.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server_->port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only plain system calls here: the parent has other threads.
        ::close(ready[0]);
        ::close(done[1]);
        static const char head[] = "GET /api/ HTTP/1.1\r\nHo";
        for (int i = 0; i < 600; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) break;
            if (::write(fd, head, sizeof head - 1) < 0) break;
        }
        char c = 1;
        if (::write(ready[1], &c, 1) < 0) ::_exit(1);
        (void)::read(done[0], &c, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit low = saved;
    low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
    ::setrlimit(RLIMIT_NOFILE, &low);
    boost::system::error_code ec;
    trusted.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()), ec);
    ASSERT_FALSE(ec) << ec.message();
    const std::string request = "GET /api/ HTTP/1.1\r\nHost: x\r\nX-Trusted: 1\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::write(trusted.native_handle(), request.data(), request.size()), static_cast<ssize_t>(request.size()));
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(trusted.native_handle(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ::close(done[1]);
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(out.ends_with(R"({"message":"Veltrane API"})")) << out;
}

// With streamed bodies spooled before the locks, a client that stalls mid-upload holds no lock: another
// request that takes the same lock is served meanwhile.
TEST(SpooledBodies, AStalledUploadHoldsNoLockTakenFurtherIn) {
    asio::io_context io;
    App app;
    async::Mutex lock;
    char dir_template[] = "/tmp/kelvo-spool-XXXXXX";
    const fs::path dir = ::mkdtemp(dir_template);
    app.use(spool_streamed_bodies(dir));
    app.use([&lock](Request& r, const Next& next) -> Task<Response> {
        auto held = co_await lock.lock();
        co_return co_await next(r);
    });
    app.router().post("/upload", [](Request& q) -> Task<Response> {
        std::string body;
        char buf[100];
        while (std::size_t n = co_await q.body_source->read_some(buf, sizeof buf)) body.append(buf, n);
        co_return json_response({{"body", body}});
    }, {.stream_body = true});
    app.router().post("/write", [](Request&) -> Task<Response> { co_return json_response({{"ok", true}}); });
    Server server(io, app, ServerOptions{.access_log = false});
    server.listen("127.0.0.1", 0);
    server.start();
    std::thread loop([&] { io.run(); });

    asio::io_context client_io;
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), server.port());
    tcp::socket stalled(client_io);
    stalled.connect(at);
    asio::write(stalled, asio::buffer(std::string("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\nabc")));
    tcp::socket other(client_io);
    other.connect(at);
    asio::write(other, asio::buffer(std::string("POST /write HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 0\r\n\r\n")));
    std::string answer;
    boost::system::error_code ec;
    asio::read(other, asio::dynamic_buffer(answer), ec);
    EXPECT_TRUE(answer.ends_with(R"({"ok":true})")) << answer;

    // The upload goes on where it stopped, read back from the spool file, and leaves nothing in the folder.
    asio::write(stalled, asio::buffer(std::string("def")));
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(stalled, buf, res);
    EXPECT_EQ(res.body(), R"({"body":"abcdef"})");
    EXPECT_TRUE(fs::is_empty(dir));

    asio::post(io, [&] { server.shutdown([&] { io.stop(); }); });
    stalled.close();
    loop.join();
    fs::remove_all(dir);
}

}  // namespace
}  // namespace kelvo::httpd
