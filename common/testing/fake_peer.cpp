#include "testing/fake_peer.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <openssl/evp.h>

namespace kelvo::testing {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool has_header(const Headers& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

std::optional<std::uint64_t> parse_number(std::string_view s) {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

// Turns a full reply into the slice a "Range: bytes=a-b" request asks for. Only single ranges, which is all
// the clients under test send.
void apply_range(const RecordedRequest& request, Reply& reply) {
    if (!has_header(reply.headers, "Accept-Ranges")) reply.headers.emplace_back("Accept-Ranges", "bytes");
    auto range = request.header("Range");
    if (!range || reply.status != 200 || !range->starts_with("bytes=")) return;
    std::string_view range_set = std::string_view(*range).substr(6);
    auto dash = range_set.find('-');
    if (dash == std::string_view::npos) return;
    const std::uint64_t total = reply.body.size();
    auto first = parse_number(range_set.substr(0, dash));
    auto last = range_set.substr(dash + 1).empty() ? std::optional<std::uint64_t>(total ? total - 1 : 0)
                                              : parse_number(range_set.substr(dash + 1));
    if (!first || !last) return;
    if (*first >= total) {
        reply.status = 416;
        reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(total));
        reply.body.clear();
        return;
    }
    if (*first > *last) return;
    *last = std::min(*last, total - 1);
    reply.status = 206;
    reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(*first) + "-" + std::to_string(*last) +
                                                    "/" + std::to_string(total));
    reply.body = reply.body.substr(*first, *last - *first + 1);
}

std::string sha256_hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// Waits until the peer's loop stops; the coroutine is then destroyed with the loop.
asio::awaitable<void> wait_forever() {
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await timer.async_wait(use_tuple);
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (iequals(key, name)) return value;
    return std::nullopt;
}

Reply Reply::json(std::string json_text, int status) {
    return text(std::move(json_text), "application/json", status);
}

Reply Reply::text(std::string body, std::string content_type, int status) {
    Reply r;
    r.status = status;
    r.headers.emplace_back("Content-Type", std::move(content_type));
    r.body = std::move(body);
    return r;
}

Reply Reply::redirect(std::string location, int status) {
    Reply r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

struct FakePeer::Impl {
    struct Route {
        std::vector<Reply> replies;
        std::size_t next = 0;
        Handler handler;
    };

    // Declared before the loop: the loop's destructor destroys suspended sessions, which still use these.
    std::unique_ptr<TestCa> ca;
    std::optional<asio::ssl::context> ssl;
    std::filesystem::path no_ca;
    mutable std::mutex mutex;
    std::map<std::pair<std::string, std::string>, Route> routes;
    std::vector<RecordedRequest> log;
    std::uint16_t port = 0;
    std::size_t log_body_limit = static_cast<std::size_t>(-1);
    BodyCut cut;
    std::function<void(const RecordedRequest&)> on_cut;

    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
    std::thread thread;

    void record(const RecordedRequest& request) {
        if (request.body.size() <= log_body_limit) {
            log.push_back(request);
            return;
        }
        RecordedRequest brief = request;
        brief.body.clear();
        brief.body_sha256 = sha256_hex(request.body);
        log.push_back(std::move(brief));
    }

    Reply answer(const RecordedRequest& request) {
        Handler handler;
        Reply reply;
        {
            std::lock_guard lock(mutex);
            record(request);
            auto it = routes.find({request.method, request.path});
            if (it == routes.end()) return Reply::json(R"({"detail":"Not Found"})", 404);
            Route& route = it->second;
            if (route.handler) {
                handler = route.handler;
            } else {
                reply = route.replies[std::min(route.next, route.replies.size() - 1)];
                ++route.next;
            }
        }
        if (handler) reply = handler(request);
        if (reply.ranges) apply_range(request, reply);
        return reply;
    }

    template <class Stream>
    asio::awaitable<void> serve(Stream& stream) {
        boost::beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(std::numeric_limits<std::uint64_t>::max());
            parser.header_limit(64 * 1024);
            auto [hec0, hn0] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
            if (hec0) co_return;
            const auto& req = parser.get();

            RecordedRequest recorded;
            recorded.method = std::string(req.method_string());
            recorded.target = std::string(req.target());
            auto q = recorded.target.find('?');
            recorded.path = recorded.target.substr(0, q);
            if (q != std::string::npos) recorded.query = recorded.target.substr(q + 1);
            for (const auto& field : req) recorded.headers.emplace_back(field.name_string(), field.value());

            BodyCut cut_now;
            std::function<void(const RecordedRequest&)> on_cut_now;
            {
                std::lock_guard lock(mutex);
                cut_now = cut;
                on_cut_now = on_cut;
            }
            if (auto limit = cut_now ? cut_now(recorded) : std::nullopt) {
                // Raw bytes of a body sent with Content-Length, which is all the clients under test send.
                std::size_t want = std::min<std::uint64_t>(*limit, parser.content_length().value_or(0));
                std::size_t from_buffer = std::min(want, buffer.size());
                auto data = buffer.data();
                recorded.body.assign(static_cast<const char*>(data.data()), from_buffer);
                recorded.body.resize(want);
                if (want > from_buffer) {
                    auto [rec, rn] = co_await asio::async_read(
                        stream, asio::buffer(recorded.body.data() + from_buffer, want - from_buffer), use_tuple);
                    recorded.body.resize(from_buffer + rn);
                }
                recorded.body_length = recorded.body.size();
                {
                    std::lock_guard lock(mutex);
                    record(recorded);
                }
                if (on_cut_now) on_cut_now(recorded);
                co_return;  // the connection closes unanswered
            }

            auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
            if (ec) co_return;
            recorded.body = req.body();
            recorded.body_length = recorded.body.size();

            Reply reply = answer(recorded);
            if (reply.close_unanswered) co_return;
            if (reply.delay.count() > 0) {
                asio::steady_timer pause(co_await asio::this_coro::executor, reply.delay);
                co_await pause.async_wait(use_tuple);
            }
            if (reply.stall) {
                co_await wait_forever();
                co_return;
            }

            http::response<http::string_body> res;
            res.result(static_cast<unsigned>(reply.status));
            res.version(11);
            for (const auto& [name, value] : reply.headers) res.insert(name, value);
            if (!has_header(reply.headers, "Content-Length")) res.content_length(reply.body.size());
            // A HEAD answer announces the body's length but carries no body.
            if (recorded.method != "HEAD") res.body() = reply.body;
            bool partial = reply.stall_after_bytes || reply.cut_after_bytes;
            res.keep_alive(req.keep_alive() && !partial);

            if (!partial) {
                auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
                if (wec || !res.keep_alive()) co_return;
                continue;
            }
            http::response_serializer<http::string_body> serializer(res);
            auto [hec, hn] = co_await http::async_write_header(stream, serializer, use_tuple);
            if (hec) co_return;
            std::size_t count = std::min(reply.body.size(), reply.stall_after_bytes.value_or(*reply.cut_after_bytes));
            auto [bec, bn] = co_await asio::async_write(stream, asio::buffer(reply.body.data(), count), use_tuple);
            if (reply.stall_after_bytes && !bec) co_await wait_forever();
            co_return;  // the socket closes with the coroutine: a cut-short body
        }
    }

    asio::awaitable<void> session(tcp::socket socket) {
        if (!ssl) {
            co_await serve(socket);
            co_return;
        }
        asio::ssl::stream<tcp::socket> stream(std::move(socket), *ssl);
        auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
        if (ec) co_return;
        co_await serve(stream);
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
            if (ec) co_return;
            asio::co_spawn(ioc, session(std::move(socket)), asio::detached);
        }
    }
};

FakePeer::FakePeer() : FakePeer(Options{}) {}

FakePeer::FakePeer(Options options) : impl_(std::make_unique<Impl>()) {
    impl_->log_body_limit = options.log_body_limit;
    if (options.tls) {
        impl_->ca = std::make_unique<TestCa>();
        KeyPair server = impl_->ca->issue_server_cert();
        impl_->ssl.emplace(asio::ssl::context::tls_server);
        impl_->ssl->use_certificate_chain(asio::buffer(server.cert_pem));
        impl_->ssl->use_private_key(asio::buffer(server.key_pem), asio::ssl::context::pem);
    }
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), options.port);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
    asio::co_spawn(impl_->ioc, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

FakePeer::~FakePeer() {
    impl_->ioc.stop();
    impl_->thread.join();
}

std::uint16_t FakePeer::port() const { return impl_->port; }

std::string FakePeer::base_url() const {
    return std::string(impl_->ssl ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

const std::filesystem::path& FakePeer::ca_file() const { return impl_->ca ? impl_->ca->cert_file() : impl_->no_ca; }

void FakePeer::on(std::string method, std::string path, Reply reply) {
    on(std::move(method), std::move(path), std::vector<Reply>{std::move(reply)});
}

void FakePeer::on(std::string method, std::string path, std::vector<Reply> replies) {
    if (replies.empty()) replies.emplace_back();
    std::lock_guard lock(impl_->mutex);
    impl_->routes[{std::move(method), std::move(path)}] = Impl::Route{std::move(replies), 0, nullptr};
}

void FakePeer::on(std::string method, std::string path, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes[{std::move(method), std::move(path)}] = Impl::Route{{}, 0, std::move(handler)};
}

void FakePeer::cut_bodies(BodyCut cut, std::function<void(const RecordedRequest&)> on_cut) {
    std::lock_guard lock(impl_->mutex);
    impl_->cut = std::move(cut);
    impl_->on_cut = std::move(on_cut);
}

std::vector<RecordedRequest> FakePeer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

std::vector<RecordedRequest> FakePeer::requests_to(std::string_view path) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<RecordedRequest> out;
    for (const auto& r : impl_->log)
        if (r.path == path) out.push_back(r);
    return out;
}

void FakePeer::clear_requests() {
    std::lock_guard lock(impl_->mutex);
    impl_->log.clear();
}

}  // namespace kelvo::testing
