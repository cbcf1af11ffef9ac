#include "httpd/server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <set>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "async/pools.hpp"
#include "errors/errors.hpp"
#include "log/log.hpp"
#include "text/text.hpp"

namespace kelvo::httpd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Sessions alive past `ServerOptions::max_connections`: closed to make room and not yet ended, or let in to
// have their head judged.
constexpr std::size_t kSpareSessions = 64;

// Bodies at least this large leave freed memory in the allocator's free lists; it is given back afterwards.
constexpr std::size_t kLargeBody = 1u << 20;

// The most one write hands the kernel: copying an answer of many megabytes into the socket in one call holds
// the loop for tens of milliseconds, while pieces of this size let the other connections have their turn.
constexpr std::size_t kWritePiece = 256u << 10;

// True when the request head could not be parsed as HTTP/1.1 (as opposed to a connection that ended).
bool is_malformed(const boost::system::error_code& ec) {
    if (ec.category() != http::make_error_code(http::error::bad_method).category()) return false;
    return ec != http::error::end_of_stream && ec != http::error::partial_message && ec != http::error::need_more &&
           ec != http::error::need_buffer && ec != http::error::header_limit;
}

// The descriptor table or kernel memory is exhausted: accepting again at once would fail again at once.
bool is_resource_shortage(const boost::system::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
           ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Frees two large texts on the I/O pool, then gives the free pages back.
void give_back_after_freeing(std::string first, std::string second) {
    auto bodies = std::make_shared<std::pair<std::string, std::string>>(std::move(first), std::move(second));
    asio::post(async::io_pool(), [bodies = std::move(bodies)]() mutable {
        bodies.reset();
        give_back_free_memory();
    });
}

}  // namespace

void server_log(std::string_view level, std::string_view message) {
    std::string line(level);
    line += ':';
    if (line.size() < 10) line.append(10 - line.size(), ' ');
    line += message;
    line += '\n';
    write_all(2, line);
}

constexpr const char* kBodyStalled = "The request body stopped arriving, so the request was given up.";
constexpr const char* kBodyTooLarge = "Request body is too large.";

using Clock = std::chrono::steady_clock;

// Cancels what waits on `socket` once `limit` passes, unless the wait ended first. The wait is cancelled
// rather than the connection closed, so the client can still be told why.
class ReadLimit {
public:
    ReadLimit(tcp::socket& socket, Clock::time_point limit)
        : watch_(std::make_shared<Watch>()), timer_(socket.get_executor(), limit) {
        timer_.async_wait([watch = watch_, socket = &socket](const boost::system::error_code& ec) {
            if (ec || watch->done) return;
            watch->fired = true;
            boost::system::error_code ignored;
            socket->cancel(ignored);
        });
    }
    ~ReadLimit() {
        watch_->done = true;
        timer_.cancel();
    }
    ReadLimit(const ReadLimit&) = delete;
    ReadLimit& operator=(const ReadLimit&) = delete;

    /// True when the limit cancelled the wait.
    bool fired() const { return watch_->fired; }

private:
    struct Watch {
        bool done = false;   // the wait ended; a late timer must leave the socket alone
        bool fired = false;  // the timer cancelled the wait
    };
    std::shared_ptr<Watch> watch_;
    asio::steady_timer timer_;
};

// What a connection is doing, which decides whether it may be closed to make room for another.
enum class Phase { waiting, reading, handling, answering, closing };

// How long a body may take: each pause, the whole and the average rate.
struct BodyPace {
    std::chrono::milliseconds idle;
    Clock::time_point deadline;   // the end of the whole request
    Clock::time_point rate_from;  // from here on, the body must keep up with `min_rate`
    std::uint64_t min_rate;       // bytes a second; 0 for none
};

// Reads a request body from the connection, chunk by chunk, within the parser's body limit.
class SocketBody final : public BodySource {
public:
    SocketBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, http::request_parser<http::buffer_body>& parser,
               BodyPace pace, Phase& phase)
        : stream_(&stream), buffer_(&buffer), parser_(&parser), pace_(pace), phase_(&phase) {}

    Task<std::size_t> read_some(char* data, std::size_t size) override {
        if (!parser_) throw HttpError(400, "The request body is no longer available.");
        while (!parser_->is_done()) {
            auto& body = parser_->get().body();
            body.data = data;
            body.size = size;
            // A client that stops sending must not hold the request (and whatever it waits for) for ever.
            // Each byte restarts the pause, but neither the deadline nor what the rate allows so far.
            std::optional<ReadLimit> limit(std::in_place, stream_->socket(), next_limit());
            // A route that reads its body itself waits on the client like the server would.
            const Phase was = std::exchange(*phase_, Phase::reading);
            auto [ec, n] = co_await http::async_read_some(*stream_, *buffer_, *parser_, use_tuple);
            *phase_ = was;
            const bool stalled = limit->fired();
            limit.reset();
            if (stalled) throw HttpError(408, kBodyStalled);
            if (ec == http::error::need_buffer) ec = {};
            if (ec == http::error::body_limit) throw HttpError(413, kBodyTooLarge);
            if (ec) throw HttpError(400, "The request body could not be read.");
            std::size_t got = size - parser_->get().body().size;
            received_ += got;
            if (got > 0) co_return got;
        }
        co_return 0;
    }

    // The session goes on without this source; a route that kept it reads nothing more.
    void detach() { parser_ = nullptr; }

private:
    Clock::time_point next_limit() const {
        Clock::time_point limit = std::min(Clock::now() + pace_.idle, pace_.deadline);
        if (pace_.min_rate > 0) {
            const auto earned = std::chrono::milliseconds(received_ * 1000 / pace_.min_rate);
            limit = std::min(limit, pace_.rate_from + earned);
        }
        return limit;
    }

    beast::tcp_stream* stream_;
    beast::flat_buffer* buffer_;
    http::request_parser<http::buffer_body>* parser_;
    BodyPace pace_;
    Phase* phase_;
    std::uint64_t received_ = 0;
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    struct Connection {
        beast::tcp_stream stream;
        std::uint64_t serial;  // accept order: the oldest gives way first
        Phase phase = Phase::waiting;
        bool trusted = false;  // the request on it (or the last one, while it waits) is trusted
        bool evicted = false;
        Connection(tcp::socket s, std::uint64_t n) : stream(std::move(s)), serial(n) {}
    };

    asio::io_context& io;
    App& app;
    ServerOptions options;
    tcp::acceptor acceptor;
    std::set<Connection*> connections;
    std::size_t sessions = 0;  // sessions started and not yet ended
    std::size_t evicting = 0;  // of those, closed to make room and not yet ended
    std::size_t most_sessions = 0;
    std::uint64_t serials = 0;
    std::size_t overflowing = 0;  // sessions past the cap, serving only a trusted request
    // Wakes the accept loop while it waits for room: a session ended, or a connection may now give way.
    asio::steady_timer room;
    bool awaiting_room = false;
    bool stopping = false;
    std::function<void()> on_drained;

    Impl(asio::io_context& io_, App& app_, ServerOptions o)
        : io(io_), app(app_), options(o), acceptor(io_), room(io_) {}

    // Sessions alive at once, whatever their connections do: the cap, plus room for those closed to make way
    // and not yet ended, and for those past the cap that wait for their head to decide.
    bool at_session_bound() const { return sessions >= options.max_connections + kSpareSessions; }

    asio::awaitable<void> accept_loop() {
        auto self = shared_from_this();
        while (!stopping) {
            auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, use_tuple);
            if (stopping || ec == asio::error::operation_aborted || !acceptor.is_open()) break;
            while (at_session_bound() && !stopping) co_await wait_for_room();
            // Every connection already waiting is taken in this same turn, up to the bound. Each wait that
            // completes is queued behind every session with work ready, so taking them one by one would make
            // the last of them wait one pass over all busy sessions for each connection ahead of it.
            while (!stopping && !at_session_bound()) {
                tcp::socket next(io);
                acceptor.accept(next, ec);  // the acceptor does not block: nothing waiting ends the burst
                if (is_resource_shortage(ec)) {
                    // The waiting connection stays queued (it may be the token holder's): a descriptor is
                    // freed by closing one that serves no trusted request, else we try again once others
                    // may have ended.
                    if (!make_room()) {
                        asio::steady_timer pause(io, std::chrono::milliseconds(100));
                        co_await pause.async_wait(use_tuple);
                    }
                    break;
                }
                if (ec) break;
                admit(std::move(next));
            }
        }
    }

    // Connections past the session bound wait in the kernel's queue, where they cost nothing, until a session
    // ends. Each session holds memory until it has run, also one whose connection was closed to make room,
    // so letting every waiting connection in made a flood of short connections grow the heap without end
    // while the descriptors in use stayed few.
    asio::awaitable<void> wait_for_room() {
        // One connection closed at a time is enough: its session's end makes the room.
        if (evicting == 0) make_room();
        awaiting_room = true;
        room.expires_at(asio::steady_timer::time_point::max());
        co_await room.async_wait(use_tuple);
        awaiting_room = false;
    }

    void wake_accept_loop() {
        if (awaiting_room) room.cancel();
    }

    // Starts serving an accepted connection, past the cap only for a trusted request.
    void admit(tcp::socket socket) {
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        socket.non_blocking(true, ignored);  // read_head takes what is there and never waits in a read
        // Past the cap with no place to free, the head still decides: a trusted request is served, anything
        // else answered 503. The session bound keeps these few.
        const bool overflow = sessions - evicting >= options.max_connections && !make_room();
        if (overflow) ++overflowing;
        ++sessions;
        most_sessions = std::max(most_sessions, sessions);
        asio::co_spawn(io, session(std::move(socket), overflow), asio::detached);
    }

    // How readily a connection gives way to a new one (lower first); nothing for one that must not: a
    // trusted request in progress, or any request a route is working on.
    static std::optional<int> yield_rank(const Connection& c) {
        if (c.evicted) return std::nullopt;
        switch (c.phase) {
            case Phase::closing: return 0;
            case Phase::waiting: return c.trusted ? 3 : 1;
            case Phase::reading:
            case Phase::answering: return c.trusted ? std::nullopt : std::optional<int>(2);
            case Phase::handling: return std::nullopt;
        }
        return std::nullopt;
    }

    // A connection waiting for a head that has bytes its session has not yet read: they may be a whole head,
    // the token holder's, whose session only waits for its turn behind the work queued before it. A session
    // reads its head only while it runs, so such bytes are still the kernel's.
    static bool head_unread(Connection& c) {
        if (c.phase != Phase::waiting) return false;
        boost::system::error_code ec;
        return c.stream.socket().available(ec) > 0 && !ec;
    }

    // Closes the connection that matters least, the oldest of its rank, other than `keep`; false when none
    // may be closed.
    bool make_room(const Connection* keep = nullptr) {
        Connection* victim = nullptr;
        int victim_rank = 0;
        for (auto* c : connections) {
            const auto rank = yield_rank(*c);
            if (!rank || c == keep) continue;
            if (victim && (*rank > victim_rank || (*rank == victim_rank && c->serial > victim->serial))) continue;
            if (head_unread(*c)) continue;
            victim = c;
            victim_rank = *rank;
        }
        if (!victim) return false;
        victim->evicted = true;
        ++evicting;
        // Closed, not just cancelled: its descriptor is free at once. Its session ends on its own.
        victim->stream.close();
        return true;
    }

    void release(Connection* c, bool overflow) {
        connections.erase(c);
        --sessions;
        if (c->evicted) --evicting;
        if (overflow) --overflowing;
        wake_accept_loop();
        if (stopping && sessions == 0 && on_drained) {
            auto done = std::move(on_drained);
            on_drained = nullptr;
            asio::post(io, std::move(done));
        }
    }

    static void add_headers(http::fields& out, const Response& res) {
        for (const auto& [name, value] : res.headers) out.insert(name, value);
    }

    // Writes `res`; false when the connection broke.
    asio::awaitable<bool> write_response(beast::tcp_stream& stream, const Request& req, Response& res,
                                         unsigned version, bool keep_alive) {
        const bool head = req.method == "HEAD";
        const bool no_body = head || res.status == 304 || res.status == 204 || (res.status >= 100 && res.status < 200);
        if (auto* text = std::get_if<std::string>(&res.body); text || no_body) {
            if (no_body) {
                http::response<http::empty_body> out{static_cast<http::status>(res.status), version};
                add_headers(out, res);
                if (res.status != 304 && res.status != 204) out.content_length(res.body_size());
                out.keep_alive(keep_alive);
                auto [ec, n] = co_await http::async_write(stream, out, use_tuple);
                co_return !ec;
            }
            http::response<http::string_body> out{static_cast<http::status>(res.status), version};
            add_headers(out, res);
            out.body() = std::move(*text);
            out.prepare_payload();
            out.keep_alive(keep_alive);
            http::response_serializer<http::string_body> sr{out};
            sr.limit(kWritePiece);
            auto [ec, n] = co_await http::async_write(stream, sr, use_tuple);
            // Handed back, so that the caller decides where a large body is freed.
            *text = std::move(out.body());
            co_return !ec;
        }

        const FileBody& file = std::get<FileBody>(res.body);
        int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            Response missing = Response::detail(404, "Not Found");
            co_return co_await write_response(stream, req, missing, version, keep_alive);
        }
        http::response<http::buffer_body> out{static_cast<http::status>(res.status), version};
        add_headers(out, res);
        out.content_length(file.length);
        out.keep_alive(keep_alive);
        out.body().data = nullptr;
        out.body().more = true;
        http::response_serializer<http::buffer_body> sr{out};
        bool ok = true;
        {
            auto [ec, n] = co_await http::async_write_header(stream, sr, use_tuple);
            ok = !ec;
        }
        std::vector<char> buf(std::min<std::uint64_t>(file.length, kWritePiece) + 1);
        std::uint64_t offset = file.offset, remaining = file.length;
        while (ok && remaining > 0) {
            ssize_t n = ::pread(fd, buf.data(), std::min<std::uint64_t>(remaining, buf.size()), static_cast<off_t>(offset));
            if (n <= 0) {
                ok = false;  // the file shrank under us: the promised length cannot be kept
                break;
            }
            offset += static_cast<std::uint64_t>(n);
            remaining -= static_cast<std::uint64_t>(n);
            out.body().data = buf.data();
            out.body().size = static_cast<std::size_t>(n);
            out.body().more = remaining > 0;
            auto [ec, w] = co_await http::async_write(stream, sr, use_tuple);
            if (ec == http::error::need_buffer) continue;
            if (ec) ok = false;
        }
        if (ok && !sr.is_done()) {
            out.body().data = nullptr;
            out.body().more = false;
            auto [ec, w] = co_await http::async_write(stream, sr, use_tuple);
            ok = !ec || ec == http::error::need_buffer;
        }
        ::close(fd);
        co_return ok;
    }

    void access_log(const Request& req, unsigned version, int status) {
        if (!options.access_log) return;
        std::string line = "INFO:     ";
        line += req.client;
        line += " - \"";
        line += req.method;
        line += ' ';
        line += text::decode_lossy(req.raw_path);  // the log stays UTF-8 whatever the client sent
        line += version == 10 ? " HTTP/1.0\" " : " HTTP/1.1\" ";
        line += std::to_string(status);
        line += ' ';
        line += reason_phrase(status);
        line += '\n';
        write_all(1, line);
    }

    // A request answered with an error, after which the connection ends.
    struct Refusal {
        int status;
        std::string_view detail;  // a literal: GCC 12 freed a std::string held here twice in the coroutine
        bool linger;  // the client may still be sending: drain it a while so it can read the answer
    };

    // Writes `refusal` as the connection's last answer and tells whether to linger. `req` is null for a head
    // that could not be read as a request; such an answer is not logged.
    asio::awaitable<bool> refuse(beast::tcp_stream& stream, const Request* req, unsigned version, Refusal refusal) {
        const Request unread;
        Response res = Response::detail(refusal.status, refusal.detail);
        co_await write_response(stream, req ? *req : unread, res, version, false);
        if (req) access_log(*req, version, refusal.status);
        co_return refusal.linger;
    }

    // The answer to a head that could not be read (`ec`) or is of another HTTP version; nothing when the
    // head is fine or the connection just ended.
    static std::optional<Refusal> head_refusal(const boost::system::error_code& ec, unsigned version) {
        if (ec == http::error::header_limit) return Refusal{431, "Request Header Fields Too Large", true};
        if (ec ? is_malformed(ec) : (version != 10 && version != 11))
            return Refusal{400, "The request is not valid HTTP/1.1.", true};
        return std::nullopt;
    }

    static Request request_of(const http::request<http::buffer_body>& head, const std::string& client) {
        Request req;
        req.method = std::string(head.method_string());
        req.target = std::string(head.target());
        req.client = client;
        for (const auto& field : head) req.headers.add(std::string(field.name_string()), std::string(field.value()));
        parse_target(req);
        return req;
    }

    // Reads the whole body into `body`: 0, or the status of the HttpError that ended the reading. The piece
    // buffer lives only while a body is read, not in every session's frame.
    static asio::awaitable<int> read_whole_body(SocketBody& source, std::string& body) {
        std::vector<char> chunk(64u << 10);
        try {
            while (std::size_t got = co_await source.read_some(chunk.data(), chunk.size())) body.append(chunk.data(), got);
        } catch (const HttpError& e) {
            co_return e.status();
        }
        co_return 0;
    }

    // Reads a request head into `parser` by `until`, as http::async_read_header does, but takes bytes from
    // the kernel only while this session runs and parses them at once: what a connection sent is never read
    // ahead into a buffer where nobody has looked at it yet, so `head_unread` sees it until it is judged.
    asio::awaitable<boost::system::error_code> read_head(Connection& conn, beast::flat_buffer& buffer,
                                                         http::request_parser<http::buffer_body>& parser,
                                                         Clock::time_point until) {
        parser.eager(false);
        auto& socket = conn.stream.socket();
        for (;;) {
            boost::system::error_code ec;
            if (buffer.size() > 0) {
                buffer.consume(parser.put(buffer.data(), ec));
                if (ec != http::error::need_more) co_return ec;
                ec = {};
            }
            const std::size_t n = socket.read_some(buffer.prepare(beast::read_size(buffer, 65536)), ec);
            buffer.commit(n);
            if (ec == asio::error::would_block) {
                ReadLimit limit(socket, until);
                auto [waited] = co_await socket.async_wait(tcp::socket::wait_read, use_tuple);
                if (limit.fired()) co_return beast::error::timeout;
                if (waited) co_return waited;
                continue;
            }
            // With its bytes read, it may give way to a connection the accept loop holds back.
            if (n > 0) wake_accept_loop();
            if (ec == asio::error::eof) {
                if (!parser.got_some()) co_return http::error::end_of_stream;
                parser.put_eof(ec);
                co_return ec ? ec : http::error::partial_message;
            }
            if (ec) co_return ec;
        }
    }

    // Discards what the client still sends, for a short while, so it can read the answer first.
    static asio::awaitable<void> drain_briefly(beast::tcp_stream& stream) {
        stream.expires_after(std::chrono::seconds(2));
        std::vector<char> scratch(16u << 10);
        std::size_t drained = 0;
        while (drained < (8u << 20)) {
            auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), use_tuple);
            if (ec) break;
            drained += n;
        }
    }

    asio::awaitable<void> session(tcp::socket socket, bool overflow) {
        auto self = shared_from_this();
        // Its first turn comes after the burst of accepts that let it in, as a read's completion would, so a
        // burst never runs a route; until then it cannot be chosen to make room.
        co_await asio::post(io, asio::use_awaitable);
        std::string client;
        {
            boost::system::error_code ec;
            auto ep = socket.remote_endpoint(ec);
            if (!ec) client = ep.address().to_string() + ":" + std::to_string(ep.port());
        }
        Connection conn(std::move(socket), ++serials);
        connections.insert(&conn);
        beast::flat_buffer buffer;
        // Set when the connection ends with request bytes still unread: closing at once would reset the
        // connection and could destroy the answer before the client has read it.
        bool linger = false;
        try {
            while (!stopping) {
                http::request_parser<http::buffer_body> parser;
                parser.header_limit(options.header_limit);
                parser.body_limit(boost::none);
                conn.phase = Phase::waiting;
                const auto request_start = Clock::now();
                const auto head_time = std::min<std::chrono::milliseconds>(options.idle_timeout, options.request_deadline);
                conn.stream.expires_after(head_time);  // for what is written before a body is read
                const auto ec = co_await read_head(conn, buffer, parser, request_start + head_time);
                conn.phase = Phase::reading;
                conn.trusted = false;
                if (conn.evicted) break;
                if (auto refusal = head_refusal(ec, parser.get().version())) {
                    linger = co_await refuse(conn.stream, nullptr, 11, *refusal);
                    break;
                }
                if (ec) break;
                Request req = request_of(parser.get(), client);
                const unsigned version = parser.get().version();
                const bool keep_alive = parser.get().keep_alive();
                // What the head alone decides (a refusal, a CORS preflight) is answered before any body is read.
                if (auto early = co_await app.screen(req)) {
                    conn.phase = Phase::answering;
                    const bool keep = keep_alive && !stopping && parser.is_done();
                    const int status = early->status;
                    bool ok = co_await write_response(conn.stream, req, *early, version, keep);
                    access_log(req, version, status);
                    linger = !parser.is_done();
                    if (!ok || !keep) break;
                    continue;
                }
                conn.trusted = req.trusted;
                if (overflow && !req.trusted && make_room(&conn)) {
                    // A place came free since it was let in (those it could take were read meanwhile).
                    overflow = false;
                    --overflowing;
                }
                if (overflow && !req.trusted) {
                    linger = co_await refuse(
                        conn.stream, &req, version,
                        {503, "The engine is serving too many connections; try again in a moment.", !parser.is_done()});
                    break;
                }

                const auto plan = app.body_plan(req, options.default_body_limit);
                if (parser.content_length() && *parser.content_length() > plan.limit) {
                    linger = co_await refuse(conn.stream, &req, version, {413, kBodyTooLarge, true});
                    break;
                }
                parser.body_limit(plan.limit);
                if (auto expect = req.headers.get("expect"); expect && beast::iequals(*expect, "100-continue")) {
                    http::response<http::empty_body> cont{http::status::continue_, version};
                    auto [wec, w] = co_await http::async_write(conn.stream, cont, use_tuple);
                    if (wec) break;
                }
                conn.stream.expires_never();
                const BodyPace pace{options.body_idle_timeout, request_start + options.request_deadline,
                                    Clock::now() + options.body_rate_grace, options.min_body_rate};
                auto source = std::make_shared<SocketBody>(conn.stream, buffer, parser, pace, conn.phase);
                if (plan.stream) {
                    req.body_source = source;
                } else if (const int failed = co_await read_whole_body(*source, req.body)) {
                    // A body that broke off mid-way is not answered: the client left or no longer speaks HTTP.
                    if (failed == 413) linger = co_await refuse(conn.stream, &req, version, {413, kBodyTooLarge, true});
                    if (failed == 408) linger = co_await refuse(conn.stream, &req, version, {408, kBodyStalled, false});
                    break;
                }

                conn.phase = Phase::handling;
                Response res = co_await app.handle(req, true);
                conn.phase = Phase::answering;
                source->detach();
                // A body the route left unread is still on the connection: the next request cannot follow it.
                const bool keep = keep_alive && !stopping && !overflow && parser.is_done();
                const int status = res.status;
                const bool large = req.body.size() >= kLargeBody ||
                                   (std::holds_alternative<std::string>(res.body) && res.body_size() >= kLargeBody);
                bool ok = co_await write_response(conn.stream, req, res, version, keep);
                access_log(req, version, status);
                linger = !parser.is_done();
                if (large) {
                    // Both are done with; without this, the heap keeps the peak of one large request for ever.
                    // Freeing megabytes may unmap pages, which the loop should not wait for either.
                    auto* answer = std::get_if<std::string>(&res.body);
                    give_back_after_freeing(std::move(req.body), answer ? std::move(*answer) : std::string());
                    req = Request{};
                    res = Response{};
                }
                if (!ok || !keep) break;
            }
        } catch (const std::exception& e) {
            log::get("httpd")->error("Connection failed: {}", e.what());
        }
        boost::system::error_code ignored;
        conn.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        conn.phase = Phase::closing;
        if (linger && !conn.evicted) co_await drain_briefly(conn.stream);
        conn.stream.close();
        release(&conn, overflow);
    }
};

Server::Server(asio::io_context& io, App& app, ServerOptions options)
    : impl_(std::make_shared<Impl>(io, app, options)) {}

Server::~Server() {
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
}

void Server::listen(const std::string& address, std::uint16_t port) {
    tcp::endpoint ep(asio::ip::make_address(address), port);
    auto& a = impl_->acceptor;
    a.open(ep.protocol());
    a.set_option(asio::socket_base::reuse_address(true));
    a.bind(ep);
    a.listen(asio::socket_base::max_listen_connections);
    a.non_blocking(true);
}

std::uint16_t Server::port() const { return impl_->acceptor.local_endpoint().port(); }

std::size_t Server::most_sessions() const { return impl_->most_sessions; }

void Server::start() {
    auto impl = impl_;
    asio::co_spawn(impl->io, impl->accept_loop(), asio::detached);
}

void Server::shutdown(std::function<void()> done) {
    auto impl = impl_;
    impl->stopping = true;
    impl->on_drained = std::move(done);
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    impl->room.cancel();
    for (auto* c : impl->connections) {
        if (c->phase == Phase::waiting) c->stream.socket().cancel(ignored);
    }
    if (impl->sessions == 0 && impl->on_drained) {
        auto d = std::move(impl->on_drained);
        impl->on_drained = nullptr;
        asio::post(impl->io, std::move(d));
    }
}

}  // namespace kelvo::httpd
