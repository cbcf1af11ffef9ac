#include "http_client/http_client.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "testing/fake_peer.hpp"

using namespace std::chrono_literals;
using kelvo::http_client::ErrorKind;
using kelvo::http_client::perform;
using kelvo::http_client::Request;
using kelvo::http_client::TransportError;
using kelvo::testing::FakePeer;
using kelvo::testing::Reply;

namespace {

Request get(std::string url) {
    Request r;
    r.url = std::move(url);
    return r;
}

ErrorKind failure_of(const Request& r) {
    try {
        perform(r);
    } catch (const TransportError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no transport error for " << r.url;
    return ErrorKind::cancelled;
}

// A loopback socket that completes TCP handshakes in the kernel but never accepts or speaks.
struct SilentListener {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::uint16_t port = 0;
    explicit SilentListener(bool listen = true) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        if (listen) ::listen(fd, 8);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~SilentListener() { ::close(fd); }
};

}  // namespace

TEST(HttpClient, SendsExactlyTheGivenRequest) {
    FakePeer peer;
    peer.on("POST", "/p", Reply::json(R"({"ok":true})", 201));
    peer.on("PUT", "/p", Reply::text("put"));
    peer.on("GET", "/p", Reply::text("got"));

    struct Case {
        std::string method;
        std::optional<std::string> body;
        kelvo::http_client::Headers headers;
        int status;
        std::string reply;
    };
    const Case cases[] = {
        {"GET", std::nullopt, {{"Authorization", "Bearer t"}}, 200, "got"},
        {"POST", std::string(2 << 20, 'b'), {{"Content-Type", "application/json"}}, 201, R"({"ok":true})"},
        {"POST", std::string("x=1"), {}, 201, R"({"ok":true})"},
        {"PUT", std::string("data"), {{"X-One", "1"}}, 200, "put"},
    };
    for (const auto& c : cases) {
        peer.clear_requests();
        Request r = get(peer.base_url() + "/p?q=1");
        r.method = c.method;
        r.body = c.body;
        r.headers = c.headers;
        auto res = perform(r);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.body, c.reply);

        auto seen = peer.requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method, c.method);
        EXPECT_EQ(seen[0].target, "/p?q=1");
        EXPECT_EQ(seen[0].body, c.body.value_or(""));
        // A body never waits for "100 Continue" and is never labelled a form by the client itself.
        EXPECT_EQ(seen[0].header("Expect"), std::nullopt);
        auto given_type = std::find_if(c.headers.begin(), c.headers.end(),
                                       [](auto& h) { return h.first == "Content-Type"; });
        EXPECT_EQ(seen[0].header("Content-Type"),
                  given_type == c.headers.end() ? std::nullopt : std::optional(given_type->second));
        for (const auto& [name, value] : c.headers) EXPECT_EQ(seen[0].header(name), value);
    }
}

TEST(HttpClient, AnyStatusIsAReplyWithItsHeaders) {
    FakePeer peer;
    Reply teapot = Reply::json(R"({"detail":"no"})", 418);
    teapot.headers.emplace_back("X-Reason", "short and stout");
    peer.on("GET", "/t", teapot);
    auto res = perform(get(peer.base_url() + "/t"));
    EXPECT_EQ(res.status, 418);
    EXPECT_EQ(res.body, R"({"detail":"no"})");
    EXPECT_EQ(res.header("x-reason"), "short and stout");
    EXPECT_EQ(perform(get(peer.base_url() + "/missing")).status, 404);
}

TEST(HttpClient, RedirectsOnlyWhenAskedAndCredentialsStayWithTheirOrigin) {
    FakePeer a, b;
    a.on("GET", "/away", Reply::redirect(b.base_url() + "/land", 307));
    a.on("GET", "/near", Reply::redirect("/land"));
    a.on("GET", "/land", Reply::text("a"));
    a.on("GET", "/loop", Reply::redirect("/loop"));
    b.on("GET", "/land", Reply::text("b"));

    Request r = get(a.base_url() + "/away");
    r.headers = {{"Authorization", "Bearer secret"}};
    auto not_followed = perform(r);
    EXPECT_EQ(not_followed.status, 307);
    EXPECT_EQ(not_followed.header("Location"), b.base_url() + "/land");
    EXPECT_TRUE(b.requests().empty());

    r.max_redirects = 5;
    auto followed = perform(r);
    EXPECT_EQ(followed.status, 200);
    EXPECT_EQ(followed.body, "b");
    EXPECT_EQ(followed.url, b.base_url() + "/land");
    ASSERT_EQ(b.requests().size(), 1u);
    EXPECT_EQ(b.requests()[0].header("Authorization"), std::nullopt);

    r.url = a.base_url() + "/near";
    EXPECT_EQ(perform(r).body, "a");
    EXPECT_EQ(a.requests_to("/land").at(0).header("Authorization"), "Bearer secret");

    r.url = a.base_url() + "/loop";
    EXPECT_EQ(failure_of(r), ErrorKind::too_many_redirects);
}

TEST(HttpClient, TransportFailuresHaveKinds) {
    FakePeer stalled, cut;
    Reply silent;
    silent.stall = true;
    stalled.on("GET", "/", silent);
    Reply half = Reply::text(std::string(1000, 'x'));
    half.cut_after_bytes = 10;
    cut.on("GET", "/", half);
    SilentListener listener;
    SilentListener closed(false);

    Request read_stall = get(stalled.base_url() + "/");
    read_stall.idle_timeout = 1s;
    Request handshake_stall = get("https://127.0.0.1:" + std::to_string(listener.port) + "/");
    handshake_stall.connect_timeout = 200ms;

    const std::pair<Request, ErrorKind> cases[] = {
        {get("http://127.0.0.1:" + std::to_string(closed.port) + "/"), ErrorKind::could_not_connect},
        {handshake_stall, ErrorKind::connect_timeout},
        {read_stall, ErrorKind::read_timeout},
        {get(cut.base_url() + "/"), ErrorKind::protocol_error},
        {get("file:///etc/passwd"), ErrorKind::invalid_url},
        {get("ftp://127.0.0.1/x"), ErrorKind::invalid_url},
        {get("127.0.0.1/x"), ErrorKind::invalid_url},
    };
    for (const auto& [request, kind] : cases)
        EXPECT_EQ(failure_of(request), kind) << request.url << " " << kelvo::http_client::to_string(kind);
}

TEST(HttpClient, TlsIsVerifiedAgainstTheSystemOrAGivenBundle) {
    FakePeer peer({.tls = true});
    peer.on("GET", "/", Reply::text("secure"));
    ::unsetenv(kelvo::http_client::ca_bundle_env);

    Request r = get(peer.base_url() + "/");
    EXPECT_EQ(failure_of(r), ErrorKind::tls_failure);

    r.ca_bundle = peer.ca_file().string();
    EXPECT_EQ(perform(r).body, "secure");

    // The environment's bundle counts only for requests that trust the environment.
    r.ca_bundle.clear();
    ::setenv(kelvo::http_client::ca_bundle_env, peer.ca_file().c_str(), 1);
    EXPECT_EQ(perform(r).body, "secure");
    r.trust_env = false;
    EXPECT_EQ(failure_of(r), ErrorKind::tls_failure);
    ::unsetenv(kelvo::http_client::ca_bundle_env);

    // Another authority's bundle does not verify it.
    FakePeer other({.tls = true});
    Request wrong_ca = get(peer.base_url() + "/");
    wrong_ca.ca_bundle = other.ca_file().string();
    EXPECT_EQ(failure_of(wrong_ca), ErrorKind::tls_failure);
}

TEST(HttpClient, ProxyFromTheEnvironmentOnlyWhenTrusted) {
    FakePeer target, proxy;
    target.on("GET", "/", Reply::text("direct"));
    proxy.on("GET", target.base_url() + "/", Reply::text("proxied"));
    ::setenv("http_proxy", proxy.base_url().c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");

    Request r = get(target.base_url() + "/");
    r.trust_env = false;
    EXPECT_EQ(perform(r).body, "direct");
    EXPECT_TRUE(proxy.requests().empty());
    r.trust_env = true;
    EXPECT_EQ(perform(r).body, "proxied");
    ::unsetenv("http_proxy");
}

TEST(HttpClient, StreamsBothWaysAndCancels) {
    FakePeer peer;
    std::string big(3 << 20, 'd');
    peer.on("GET", "/big", Reply::text(big));
    peer.on("POST", "/up", Reply::text("ok"));

    Request down = get(peer.base_url() + "/big");
    std::string received;
    down.on_data = [&](std::string_view piece) {
        received.append(piece);
        return true;
    };
    auto res = perform(down);
    EXPECT_EQ(received, big);
    EXPECT_TRUE(res.body.empty());

    down.on_data = [](std::string_view) { return false; };
    EXPECT_EQ(failure_of(down), ErrorKind::cancelled);

    down.on_data = nullptr;
    down.cancel = std::make_shared<std::atomic<bool>>(true);
    EXPECT_EQ(failure_of(down), ErrorKind::cancelled);

    // A streamed upload of unknown length goes in chunks and arrives whole.
    for (std::optional<std::int64_t> size : {std::optional<std::int64_t>(), std::optional<std::int64_t>(9)}) {
        peer.clear_requests();
        Request up = get(peer.base_url() + "/up");
        up.method = "POST";
        int part = 0;
        up.read_body = [&](std::span<char> buf) -> std::size_t {
            if (part == 3) return 0;
            std::string piece = "ab" + std::to_string(part++);
            std::copy(piece.begin(), piece.end(), buf.begin());
            return piece.size();
        };
        up.read_body_size = size;
        EXPECT_EQ(perform(up).body, "ok");
        EXPECT_EQ(peer.requests().at(0).body, "ab0ab1ab2");
    }
}

TEST(FakePeer, AnswersRangesAndRepliesInTurn) {
    FakePeer peer;
    Reply file = Reply::text("0123456789");
    file.ranges = true;
    peer.on("GET", "/file", file);
    peer.on("GET", "/seq", std::vector<Reply>{Reply::text("one"), Reply::text("two")});

    struct Case {
        std::string range;
        int status;
        std::string body;
        std::optional<std::string> content_range;
    };
    const Case cases[] = {
        {"", 200, "0123456789", std::nullopt},
        {"bytes=2-4", 206, "234", "bytes 2-4/10"},
        {"bytes=7-", 206, "789", "bytes 7-9/10"},
        {"bytes=8-99", 206, "89", "bytes 8-9/10"},
        {"bytes=10-", 416, "", "bytes */10"},
    };
    for (const auto& c : cases) {
        Request r = get(peer.base_url() + "/file");
        if (!c.range.empty()) r.headers = {{"Range", c.range}};
        auto res = perform(r);
        EXPECT_EQ(res.status, c.status) << c.range;
        EXPECT_EQ(res.body, c.body) << c.range;
        EXPECT_EQ(res.header("Content-Range"), c.content_range) << c.range;
    }
    Request head = get(peer.base_url() + "/file");
    head.method = "HEAD";
    peer.on("HEAD", "/file", file);
    auto headed = perform(head);
    EXPECT_EQ(headed.status, 200);
    EXPECT_EQ(headed.header("Content-Length"), "10");
    EXPECT_EQ(headed.body, "");

    EXPECT_EQ(perform(get(peer.base_url() + "/seq")).body, "one");
    EXPECT_EQ(perform(get(peer.base_url() + "/seq")).body, "two");
    EXPECT_EQ(perform(get(peer.base_url() + "/seq")).body, "two");
}

TEST(HttpClient, FetchRunsOnThePoolAndResumesOnTheLoop) {
    FakePeer peer;
    peer.on("GET", "/", Reply::text("hi"));
    boost::asio::io_context loop;
    boost::asio::thread_pool pool(2);
    std::optional<std::string> body;
    bool resumed_on_loop = false;
    boost::asio::co_spawn(
        loop,
        [&]() -> boost::asio::awaitable<void> {
            auto res = co_await kelvo::http_client::fetch(get(peer.base_url() + "/"), pool);
            resumed_on_loop = loop.get_executor().running_in_this_thread();
            body = res.body;
        },
        boost::asio::detached);
    loop.run();
    EXPECT_EQ(body, "hi");
    EXPECT_TRUE(resumed_on_loop);
}

TEST(HttpClient, CancellingTheAwaitCancelsTheTransfer) {
    FakePeer peer;
    boost::asio::io_context loop;
    boost::asio::thread_pool pool(2);
    boost::asio::cancellation_signal stop;
    // Cancel once the peer holds the request, then never answer it.
    peer.on("GET", "/", [&](const kelvo::testing::RecordedRequest&) {
        boost::asio::post(loop, [&] { stop.emit(boost::asio::cancellation_type::terminal); });
        Reply r;
        r.stall = true;
        return r;
    });
    std::optional<ErrorKind> kind;
    boost::asio::co_spawn(
        loop,
        [&]() -> boost::asio::awaitable<void> {
            try {
                co_await kelvo::http_client::fetch(get(peer.base_url() + "/"), pool);
            } catch (const TransportError& e) {
                kind = e.kind();
            }
        },
        boost::asio::bind_cancellation_slot(stop.slot(), boost::asio::detached));
    loop.run();
    EXPECT_EQ(kind, ErrorKind::cancelled);
}

TEST(HttpClient, HttpsOnlyRefusesPlainAddressesAndPlainRedirects) {
    FakePeer plain;
    plain.on("GET", "/x", Reply::text("plain"));
    FakePeer secure({.tls = true});
    secure.on("GET", "/hop", Reply::redirect(plain.base_url() + "/x"));
    Request r = get(plain.base_url() + "/x");
    r.https_only = true;
    EXPECT_EQ(failure_of(r), ErrorKind::invalid_url);
    r = get(secure.base_url() + "/hop");
    r.ca_bundle = secure.ca_file().string();
    r.max_redirects = 5;
    r.https_only = true;
    EXPECT_EQ(failure_of(r), ErrorKind::invalid_url);
    EXPECT_TRUE(plain.requests().empty());
}

TEST(HttpClient, StatusComesBeforeTheFirstBodyPiece) {
    FakePeer peer;
    peer.on("GET", "/gone", Reply::text("missing", "text/plain", 404));
    peer.on("GET", "/hop", Reply::redirect("/gone"));
    std::vector<std::string> seen;
    Request r = get(peer.base_url() + "/hop");
    r.max_redirects = 5;
    r.on_status = [&](int status) {
        seen.push_back(std::to_string(status));
        return true;
    };
    r.on_data = [&](std::string_view bytes) {
        seen.emplace_back(bytes);
        return true;
    };
    EXPECT_EQ(perform(r).status, 404);
    EXPECT_EQ(seen, (std::vector<std::string>{"404", "missing"}));

    r.on_status = [](int) { return false; };
    EXPECT_EQ(failure_of(r), ErrorKind::cancelled);
}
