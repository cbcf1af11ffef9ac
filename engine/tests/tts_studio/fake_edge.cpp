#include "fake_edge.hpp"

#include <algorithm>
#include <ctime>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/sha.h>

#include "testing/test_ca.hpp"
#include "tts_providers/edge.hpp"

namespace kelvo::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

std::string http_date(std::chrono::system_clock::time_point at) {
    const std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

namespace {

// A frame of audio as the service sends it: a two-byte header length, the header, the bytes.
std::string audio_frame(const std::string& bytes) {
    const std::string head = "X-RequestId:1\r\nContent-Type:audio/mpeg\r\nPath:audio\r\n";
    std::string frame{static_cast<char>(head.size() >> 8), static_cast<char>(head.size() & 0xff)};
    return frame + head + bytes;
}

// Whether the cookie header is the browser's "muid=" and 32 upper-case hex digits, then ';'.
bool is_muid_cookie(std::string_view cookie) {
    constexpr std::string_view name = "muid=";
    if (cookie.size() != name.size() + 33 || !cookie.starts_with(name) || !cookie.ends_with(';')) return false;
    for (char c : cookie.substr(name.size(), 32))
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// The value of the query parameter `name` in a request target, as sent; none when it is absent.
std::optional<std::string_view> query_value(std::string_view target, std::string_view name) {
    const auto question = target.find('?');
    if (question == std::string_view::npos) return std::nullopt;
    std::string_view query = target.substr(question + 1);
    while (!query.empty()) {
        const std::string_view pair = query.substr(0, query.find('&'));
        if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=')
            return pair.substr(name.size() + 1);
        query.remove_prefix(std::min(query.size(), pair.size() + 1));
    }
    return std::nullopt;
}

}  // namespace

bool edge_token_accepted(std::string_view target, std::chrono::system_clock::time_point service_now) {
    const auto version = query_value(target, "Sec-MS-GEC-Version");
    const auto token = query_value(target, "Sec-MS-GEC");
    if (!version || !version->starts_with("2-") || !token) return false;
    for (int window : {-1, 0, 1})
        if (tts_providers::edge_gec(service_now + std::chrono::minutes(5 * window)) == *token) return true;
    return false;
}

namespace {

std::string first_form_token(std::chrono::system_clock::time_point at) {
    long long seconds = std::chrono::floor<std::chrono::seconds>(at.time_since_epoch()).count() + 11644473600LL;
    seconds -= seconds % 300;
    const std::string text = std::to_string(seconds * 10000000LL) + tts_providers::EDGE_CLIENT_TOKEN;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char b : digest) out += {hex[b >> 4], hex[b & 0xF]};
    return out;
}

}  // namespace

std::vector<EdgeTokenCase> edge_token_cases(std::chrono::system_clock::time_point now) {
    const std::string second = tts_providers::edge_gec(now);
    const std::string first = first_form_token(now);
    const std::string version = tts_providers::EDGE_BROWSER_VERSION;
    return {{second, "2-" + version, 101},
            {first, "1-" + version, 403},
            {first, "2-" + version, 403},
            {second, "1-" + version, 403},
            {tts_providers::edge_gec(now - std::chrono::hours(1)), "2-" + version, 403}};
}

int edge_handshake_status(const std::string& url, const std::filesystem::path& ca_file, const std::string& token,
                          const std::string& version) {
    constexpr std::string_view scheme = "wss://";
    const std::string rest = url.substr(scheme.size());
    const std::string host = rest.substr(0, rest.find(':'));
    const std::string port = rest.substr(host.size() + 1, rest.find('/') - host.size() - 1);
    const std::string path = rest.substr(rest.find('/'));
    asio::io_context io;
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.load_verify_file(ca_file.string());
    tls.set_verify_mode(asio::ssl::verify_peer);
    beast::websocket::stream<beast::ssl_stream<asio::ip::tcp::socket>> ws(io, tls);
    asio::ip::tcp::resolver resolver(io);
    asio::connect(beast::get_lowest_layer(ws), resolver.resolve(host, port));
    ws.next_layer().handshake(asio::ssl::stream_base::client);
    ws.set_option(beast::websocket::stream_base::decorator([](beast::websocket::request_type& req) {
        req.set(http::field::cookie, "muid=0123456789ABCDEF0123456789ABCDEF;");
    }));
    beast::websocket::response_type answer;
    beast::error_code ignored;
    const std::string query = std::string("TrustedClientToken=") + tts_providers::EDGE_CLIENT_TOKEN +
                              "&Sec-MS-GEC=" + token + "&Sec-MS-GEC-Version=" + version + "&ConnectionId=0";
    ws.handshake(answer, host, path + "?" + query, ignored);
    if (answer.result() == http::status::switching_protocols) ws.close(beast::websocket::close_code::normal, ignored);
    return answer.result_int();
}

struct FakeEdge::Server {
    using Stream = beast::websocket::stream<beast::ssl_stream<asio::ip::tcp::socket>>;

    explicit Server(std::vector<std::string> chunks) : chunks(std::move(chunks)) {
        const KeyPair server = ca.issue_server_cert();
        tls.use_certificate_chain(asio::buffer(server.cert_pem));
        tls.use_private_key(asio::buffer(server.key_pem), asio::ssl::context::pem);
        acceptor.open(asio::ip::tcp::v4());
        acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
        acceptor.listen();
        asio::co_spawn(io, serve(), asio::detached);
        thread = std::thread([this] { io.run(); });
    }
    ~Server() {
        io.stop();
        thread.join();
    }

    asio::awaitable<void> serve() {
        for (;;) {
            auto socket = co_await acceptor.async_accept(asio::use_awaitable);
            asio::co_spawn(io, session(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> session(asio::ip::tcp::socket socket) {
        try {
            Stream ws(std::move(socket), tls);
            co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
            http::request<http::string_body> request;
            beast::flat_buffer buffer;
            co_await http::async_read(ws.next_layer(), buffer, request, asio::use_awaitable);
            std::optional<http::response<http::string_body>> refusal;
            std::size_t index = 0;
            {
                std::lock_guard lock(mutex);
                target = std::string(request.target());
                user_agent = std::string(request[http::field::user_agent]);
                auto& headers = handshakes.emplace_back();
                for (const auto& field : request) headers[std::string(field.name_string())] = std::string(field.value());
                const bool has_muid = is_muid_cookie(request[http::field::cookie]);
                const bool forced = refuse > 0;
                if (forced) --refuse;
                if (forced || !has_muid || !edge_token_accepted(target, std::chrono::system_clock::now() + offset)) {
                    ++refusals;
                    refusal.emplace(http::status::forbidden, request.version());
                    refusal->set(http::field::date, http_date(std::chrono::system_clock::now() + offset));
                    refusal->set(http::field::connection, "close");
                    refusal->prepare_payload();
                } else {
                    index = connections.size();
                    connections.emplace_back();
                }
            }
            if (refusal) {
                co_await http::async_write(ws.next_layer(), *refusal, asio::use_awaitable);
                co_await ws.next_layer().async_shutdown(asio::use_awaitable);
                co_return;
            }
            co_await ws.async_accept(request, asio::use_awaitable);
            bool answered = false;
            for (;;) {
                beast::flat_buffer in;
                co_await ws.async_read(in, asio::use_awaitable);
                const std::string message = beast::buffers_to_string(in.data());
                bool echo_text = false;
                {
                    std::lock_guard lock(mutex);
                    connections[index].push_back(message);
                    echo_text = echo;
                }
                if (message.find("Path:ssml") == std::string::npos || answered) continue;
                answered = true;
                ws.text(true);
                const std::string start = "Path:turn.start\r\n\r\n{}";
                co_await ws.async_write(asio::buffer(start), asio::use_awaitable);
                std::vector<std::string> frames = chunks;
                if (echo_text) {
                    const auto from = message.find("'>", message.find("<prosody")) + 2;
                    frames.push_back(message.substr(from, message.find("</prosody>") - from));
                }
                for (const std::string& bytes : frames) {
                    ws.binary(true);
                    const std::string frame = audio_frame(bytes);
                    co_await ws.async_write(asio::buffer(frame), asio::use_awaitable);
                }
                ws.text(true);
                const std::string end = "Path:turn.end\r\n\r\n{}";
                co_await ws.async_write(asio::buffer(end), asio::use_awaitable);
            }
        } catch (...) {
            // The client closed the connection.
        }
    }

    const std::vector<std::string> chunks;
    TestCa ca;
    asio::ssl::context tls{asio::ssl::context::tls_server};
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor{io};
    std::thread thread;
    mutable std::mutex mutex;
    bool echo = false;
    std::chrono::seconds offset{0};
    std::vector<std::vector<std::string>> connections;
    int refusals = 0;
    int refuse = 0;
    std::vector<std::map<std::string, std::string>> handshakes;
    std::string target;
    std::string user_agent;
};

FakeEdge::FakeEdge(std::vector<std::string> chunks) : server_(std::make_unique<Server>(std::move(chunks))) {}
FakeEdge::~FakeEdge() = default;

std::string FakeEdge::url() const {
    return "wss://127.0.0.1:" + std::to_string(server_->acceptor.local_endpoint().port()) + "/edge/v1";
}
const std::filesystem::path& FakeEdge::ca_file() const { return server_->ca.cert_file(); }

void FakeEdge::echo() {
    std::lock_guard lock(server_->mutex);
    server_->echo = true;
}
void FakeEdge::clock_offset(std::chrono::seconds offset) {
    std::lock_guard lock(server_->mutex);
    server_->offset = offset;
}

void FakeEdge::refuse_next(int count) {
    std::lock_guard lock(server_->mutex);
    server_->refuse = count;
}

std::vector<std::map<std::string, std::string>> FakeEdge::handshakes() const {
    std::lock_guard lock(server_->mutex);
    return server_->handshakes;
}

std::vector<std::string> FakeEdge::messages() const {
    std::lock_guard lock(server_->mutex);
    std::vector<std::string> all;
    for (const auto& c : server_->connections) all.insert(all.end(), c.begin(), c.end());
    return all;
}
std::vector<std::vector<std::string>> FakeEdge::connections() const {
    std::lock_guard lock(server_->mutex);
    return server_->connections;
}
int FakeEdge::refusals() const {
    std::lock_guard lock(server_->mutex);
    return server_->refusals;
}
std::string FakeEdge::target() const {
    std::lock_guard lock(server_->mutex);
    return server_->target;
}
std::string FakeEdge::user_agent() const {
    std::lock_guard lock(server_->mutex);
    return server_->user_agent;
}

}  // namespace kelvo::testing
