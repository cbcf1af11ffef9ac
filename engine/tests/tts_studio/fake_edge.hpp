#pragma once
// A fake of the Edge online voices for tests: a WebSocket server over TLS on 127.0.0.1 that records what a
// client sends and answers every SSML turn with the audio frames it is given.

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

namespace kelvo::testing {

class FakeEdge {
public:
    /// Each SSML turn is answered with `chunks` as separate binary audio frames, then turn.end.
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

    /// Every text message received, and the request target of the last connection.
    std::vector<std::string> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    std::string target() const {
        std::lock_guard lock(mutex_);
        return target_;
    }

private:
    using Stream = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::asio::ip::tcp::socket>>;

    boost::asio::awaitable<void> serve() {
        for (;;) {
            auto socket = co_await acceptor_.async_accept(boost::asio::use_awaitable);
            boost::asio::co_spawn(io_, session(std::move(socket)), boost::asio::detached);
        }
    }

    boost::asio::awaitable<void> session(boost::asio::ip::tcp::socket socket) {
        try {
            Stream ws(std::move(socket), tls_);
            co_await ws.next_layer().async_handshake(boost::asio::ssl::stream_base::server, boost::asio::use_awaitable);
            boost::beast::http::request<boost::beast::http::string_body> request;
            boost::beast::flat_buffer buffer;
            co_await boost::beast::http::async_read(ws.next_layer(), buffer, request, boost::asio::use_awaitable);
            {
                std::lock_guard lock(mutex_);
                target_ = std::string(request.target());
            }
            co_await ws.async_accept(request, boost::asio::use_awaitable);
            for (;;) {
                boost::beast::flat_buffer in;
                co_await ws.async_read(in, boost::asio::use_awaitable);
                const std::string message = boost::beast::buffers_to_string(in.data());
                {
                    std::lock_guard lock(mutex_);
                    messages_.push_back(message);
                }
                if (message.find("Path:ssml") == std::string::npos) continue;
                ws.text(true);
                const std::string start = "Path:turn.start\r\n\r\n{}";
                co_await ws.async_write(boost::asio::buffer(start), boost::asio::use_awaitable);
                for (const std::string& chunk : chunks_) {
                    const std::string head = "X-RequestId:1\r\nContent-Type:audio/mpeg\r\nPath:audio\r\n";
                    std::string frame{static_cast<char>(head.size() >> 8), static_cast<char>(head.size() & 0xff)};
                    frame += head + chunk;
                    ws.binary(true);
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
    std::vector<std::string> messages_;
    std::string target_;
};

}  // namespace kelvo::testing
