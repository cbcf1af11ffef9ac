#pragma once
// A fake of the Edge online voices for tests: a WebSocket server over TLS on 127.0.0.1 that records what a
// client sends and, like the real service, answers only the first SSML request of each connection (later ones
// get silence). It checks the Sec-MS-GEC token against its own clock, which a test may set off the machine's,
// and refuses a stale one with 403 and its Date header.

#include <chrono>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "testing/test_ca.hpp"
#include "tts_providers/edge.hpp"

namespace kelvo::testing {

class FakeEdge {
public:
    /// The first SSML turn of a connection is answered with `chunks` as separate binary audio frames, then
    /// turn.end.
    explicit FakeEdge(std::vector<std::string> chunks) : chunks_(std::move(chunks)), tls_(boost::asio::ssl::context::tls_server) {
        const KeyPair server = ca_.issue_server_cert();
        tls_.use_certificate_chain(boost::asio::buffer(server.cert_pem));
        tls_.use_private_key(boost::asio::buffer(server.key_pem), boost::asio::ssl::context::pem);
        acceptor_.open(boost::asio::ip::tcp::v4());
        acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
        boost::asio::co_spawn(io_, serve(), boost::asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~FakeEdge() {
        io_.stop();
        thread_.join();
    }

    std::string url() const { return "wss://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/edge/v1"; }
    const std::filesystem::path& ca_file() const { return ca_.cert_file(); }

    /// Answers each turn with one more frame holding the turn's text, so the audio tells which text it is.
    void echo() {
        std::lock_guard lock(mutex_);
        echo_ = true;
    }
    /// Sets the fake's clock this far from the machine's.
    void clock_offset(std::chrono::seconds offset) {
        std::lock_guard lock(mutex_);
        offset_ = offset;
    }

    /// Every text message received, all connections together.
    std::vector<std::string> messages() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> all;
        for (const auto& c : connections_) all.insert(all.end(), c.begin(), c.end());
        return all;
    }
    /// The text messages of each accepted connection, in the order the connections opened.
    std::vector<std::vector<std::string>> connections() const {
        std::lock_guard lock(mutex_);
        return connections_;
    }
    /// Handshakes refused for a stale token.
    int refusals() const {
        std::lock_guard lock(mutex_);
        return refusals_;
    }
    /// The request target and the user agent of the last handshake.
    std::string target() const {
        std::lock_guard lock(mutex_);
        return target_;
    }
    std::string user_agent() const {
        std::lock_guard lock(mutex_);
        return user_agent_;
    }

private:
    using Stream = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::asio::ip::tcp::socket>>;

    static std::string http_date(std::chrono::system_clock::time_point at) {
        const std::time_t t = std::chrono::system_clock::to_time_t(at);
        std::tm tm{};
        gmtime_r(&t, &tm);
        char buf[64];
        std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        return buf;
    }

    // The token of the fake's five-minute window or of either neighbour, as the service tolerates some drift.
    bool token_is_current(const std::string& target) const {
        const auto at = target.find("Sec-MS-GEC=");
        if (at == std::string::npos) return false;
        const std::string token = target.substr(at + 11, target.find('&', at) - at - 11);
        const auto now = std::chrono::system_clock::now() + offset_;
        for (int window : {-1, 0, 1})
            if (tts_providers::edge_gec(now + std::chrono::minutes(5 * window)) == token) return true;
        return false;
    }

    boost::asio::awaitable<void> serve() {
        for (;;) {
            auto socket = co_await acceptor_.async_accept(boost::asio::use_awaitable);
            boost::asio::co_spawn(io_, session(std::move(socket)), boost::asio::detached);
        }
    }

    // A frame of audio as the service sends it: a two-byte header length, the header, the bytes.
    static std::string audio_frame(const std::string& bytes) {
        const std::string head = "X-RequestId:1\r\nContent-Type:audio/mpeg\r\nPath:audio\r\n";
        std::string frame{static_cast<char>(head.size() >> 8), static_cast<char>(head.size() & 0xff)};
        return frame + head + bytes;
    }

    boost::asio::awaitable<void> session(boost::asio::ip::tcp::socket socket) {
        namespace http = boost::beast::http;
        try {
            Stream ws(std::move(socket), tls_);
            co_await ws.next_layer().async_handshake(boost::asio::ssl::stream_base::server, boost::asio::use_awaitable);
            http::request<http::string_body> request;
            boost::beast::flat_buffer buffer;
            co_await http::async_read(ws.next_layer(), buffer, request, boost::asio::use_awaitable);
            std::optional<http::response<http::string_body>> refusal;
            std::size_t index = 0;
            {
                std::lock_guard lock(mutex_);
                target_ = std::string(request.target());
                user_agent_ = std::string(request[http::field::user_agent]);
                if (!token_is_current(target_)) {
                    ++refusals_;
                    refusal.emplace(http::status::forbidden, request.version());
                    refusal->set(http::field::date, http_date(std::chrono::system_clock::now() + offset_));
                    refusal->set(http::field::connection, "close");
                    refusal->prepare_payload();
                } else {
                    index = connections_.size();
                    connections_.emplace_back();
                }
            }
            if (refusal) {
                co_await http::async_write(ws.next_layer(), *refusal, boost::asio::use_awaitable);
                co_await ws.next_layer().async_shutdown(boost::asio::use_awaitable);
                co_return;
            }
            co_await ws.async_accept(request, boost::asio::use_awaitable);
            bool answered = false;
            for (;;) {
                boost::beast::flat_buffer in;
                co_await ws.async_read(in, boost::asio::use_awaitable);
                const std::string message = boost::beast::buffers_to_string(in.data());
                bool echo = false;
                {
                    std::lock_guard lock(mutex_);
                    connections_[index].push_back(message);
                    echo = echo_;
                }
                if (message.find("Path:ssml") == std::string::npos || answered) continue;
                answered = true;
                ws.text(true);
                const std::string start = "Path:turn.start\r\n\r\n{}";
                co_await ws.async_write(boost::asio::buffer(start), boost::asio::use_awaitable);
                std::vector<std::string> frames = chunks_;
                if (echo) {
                    const auto from = message.find("'>", message.find("<prosody")) + 2;
                    frames.push_back(message.substr(from, message.find("</prosody>") - from));
                }
                for (const std::string& bytes : frames) {
                    ws.binary(true);
                    const std::string frame = audio_frame(bytes);
                    co_await ws.async_write(boost::asio::buffer(frame), boost::asio::use_awaitable);
                }
                ws.text(true);
                const std::string end = "Path:turn.end\r\n\r\n{}";
                co_await ws.async_write(boost::asio::buffer(end), boost::asio::use_awaitable);
            }
        } catch (...) {
            // The client closed the connection.
        }
    }

    std::vector<std::string> chunks_;
    TestCa ca_;
    boost::asio::ssl::context tls_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_{io_};
    std::thread thread_;
    mutable std::mutex mutex_;
    bool echo_ = false;
    std::chrono::seconds offset_{0};
    std::vector<std::vector<std::string>> connections_;
    int refusals_ = 0;
    std::string target_;
    std::string user_agent_;
};

}  // namespace kelvo::testing
