#pragma once
// The HTTP/1.1 server: accepts connections on one event loop, reads each request fully (within its route's
// body limit), hands it to the App and writes the answer. Keep-alive; one request at a time per connection.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "httpd/app.hpp"

namespace kelvo::httpd {

struct ServerOptions {
    /// Body limit for routes that set none (JSON bodies); routes that take more say so.
    std::uint64_t default_body_limit = 1ull << 20;
    /// Largest request head (request line and headers).
    std::uint32_t header_limit = 64u << 10;
    /// How long an open connection may wait for its next request.
    std::chrono::seconds idle_timeout{15};
    /// How long a request body may pause before the request is given up (408).
    std::chrono::milliseconds body_idle_timeout{30'000};
    /// A body must arrive at `min_body_rate` bytes a second on average, counted from `body_rate_grace` after
    /// its head: a client that sends one byte now and then is given up (408) however short its pauses.
    std::uint64_t min_body_rate = 16u << 10;
    std::chrono::milliseconds body_rate_grace{10'000};
    /// The longest a request may take to arrive, head and body (408).
    std::chrono::milliseconds request_deadline{600'000};
    /// Open connections served at once. Past it, a new connection takes the place of one that serves no
    /// request of a trusted client (see Request::trusted): one that is closing, waiting or still sending,
    /// the oldest first, never one with bytes its session has not yet read. When no connection may give
    /// way, a few more are let in to read their head: a trusted request is served, anything else answered
    /// 503. Sessions alive (connections closed to make room count until their session has ended) stay
    /// within this plus 64; further connections wait in the kernel's queue until one ends.
    /// When descriptors run out, the same kind of connection is closed to accept the waiting one.
    std::size_t max_connections = 512;
    /// One line per answered request on standard output: 127.0.0.1:5555 - "GET /api/ HTTP/1.1" 200 OK
    /// (never with the query string).
    bool access_log = true;
};

class Server {
public:
    Server(boost::asio::io_context& io, App& app, ServerOptions options = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    /// Binds `address`:`port` and listens. Port 0 takes a free port. Throws boost::system::system_error.
    void listen(const std::string& address, std::uint16_t port);
    /// The bound port.
    std::uint16_t port() const;
    /// The most sessions alive at once since the start; never more than `max_connections` plus 64, however
    /// many connections come and go. Call on the event loop.
    std::size_t most_sessions() const;
    /// Starts accepting connections on the event loop.
    void start();
    /// Stops accepting, closes idle connections, lets open requests finish and then calls `done` on the loop.
    void shutdown(std::function<void()> done);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

/// The engine's heap settings (jemalloc's, chosen in heap.cpp); call once, on the thread that will run the
/// event loop, before any other thread starts. That thread gets a heap no other thread allocates from, so it
/// never waits for a lock that a worker holds; the workers share one other heap. Freed pages stay for about a
/// second, then jemalloc's own thread gives them back.
void configure_heap();

/// Returns every heap's freed pages to the system at once, on the I/O pool; one pending run serves every call
/// made meanwhile. The server calls it after each request with a large body or answer, the matching jobs after
/// each matcher run.
void give_back_free_memory();

/// Writes "<LEVEL>:" padded to ten characters, then `message`, as one line on standard error at once.
void server_log(std::string_view level, std::string_view message);

}  // namespace kelvo::httpd
