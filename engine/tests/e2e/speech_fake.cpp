// The speech fake: Edge's WebSocket protocol as engine/src/tts_providers/edge.cpp speaks it, answered with
// real speech, so that durations, the MP4's sound and the lines' lengths are those of the text. Like the service,
// it refuses a handshake whose token is not the form it accepts, by this machine's clock.
#include <algorithm>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "fake_edge.hpp"
#include "fakes.hpp"
#include "process/process.hpp"

namespace kelvo::e2e {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Json = nlohmann::ordered_json;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t audio_frame_bytes = 4096;

// The text of one SSML turn: what lies inside <prosody ...>...</prosody>, with XML's five entities undone.
std::string ssml_text(const std::string& message) {
    const auto open = message.find("<prosody");
    const auto start = open == std::string::npos ? open : message.find('>', open);
    const auto end = message.rfind("</prosody>");
    if (start == std::string::npos || end == std::string::npos || end < start) return {};
    const std::string escaped = message.substr(start + 1, end - start - 1);
    std::string text;
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        bool replaced = false;
        if (escaped[i] == '&') {
            for (auto [entity, c] : {std::pair{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}}) {
                if (escaped.compare(i, std::char_traits<char>::length(entity), entity) == 0) {
                    text += c;
                    i += std::char_traits<char>::length(entity) - 1;
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) text += escaped[i];
    }
    return text;
}

std::string voice_of(const std::string& message) {
    const auto at = message.find("<voice name='");
    if (at == std::string::npos) return {};
    const auto start = at + 13;
    return message.substr(start, message.find('\'', start) - start);
}

std::filesystem::path program(const char* name) {
    auto found = process::find_program(name);
    if (!found) throw std::runtime_error(std::string(name) + " is not installed (scripts/setup installs it).");
    return *found;
}

// `text` spoken by espeak-ng, as the 24 kHz mono 48 kbit/s MP3 the engine asks the Edge voices for.
std::string speak(const std::string& text) {
    process::RunOptions espeak{.input = text, .timeout = std::chrono::seconds(60), .raw_output = true};
    const auto wav = process::run({program("espeak-ng").string(), "-v", "en-us", "--stdout"}, espeak);
    if (wav.returncode != 0 || wav.out.empty()) throw std::runtime_error("espeak-ng failed: " + wav.err);
    process::RunOptions encode{.input = wav.out, .timeout = std::chrono::seconds(60), .raw_output = true};
    const auto mp3 = process::run({program("ffmpeg").string(), "-v", "error", "-i", "pipe:0", "-ar", "24000", "-ac", "1",
                                   "-b:a", "48k", "-f", "mp3", "pipe:1"},
                                  encode);
    if (mp3.returncode != 0 || mp3.out.empty()) throw std::runtime_error("ffmpeg failed: " + mp3.err);
    return mp3.out;
}

const Json voices = Json::array({
    {{"Name", "Microsoft Server Speech Text to Speech Voice (en-US, AriaNeural)"}, {"ShortName", "en-US-AriaNeural"},
     {"FriendlyName", "Microsoft Aria Online (Natural) - English (United States)"}, {"Gender", "Female"}, {"Locale", "en-US"}},
    {{"Name", "Microsoft Server Speech Text to Speech Voice (en-US, GuyNeural)"}, {"ShortName", "en-US-GuyNeural"},
     {"FriendlyName", "Microsoft Guy Online (Natural) - English (United States)"}, {"Gender", "Male"}, {"Locale", "en-US"}},
    {{"Name", "Microsoft Server Speech Text to Speech Voice (en-GB, SoniaNeural)"}, {"ShortName", "en-GB-SoniaNeural"},
     {"FriendlyName", "Microsoft Sonia Online (Natural) - English (United Kingdom)"}, {"Gender", "Female"}, {"Locale", "en-GB"}},
});

}  // namespace

struct SpeechFake::Impl {
    // The run's own waits bound every exchange, so the fake needs no time-outs of its own: TLS over the plain
    // socket, which costs far less to compile than over Beast's timed stream.
    using Tls = beast::ssl_stream<tcp::socket>;

    testing::TestCa ca;
    asio::ssl::context tls{asio::ssl::context::tls_server};
    asio::io_context io;
    tcp::acceptor acceptor{io};
    EventLog log;
    std::vector<std::thread> threads;

    explicit Impl(const std::filesystem::path& log_file) : log(log_file) {
        const testing::KeyPair server = ca.issue_server_cert();
        tls.use_certificate_chain(asio::buffer(server.cert_pem));
        tls.use_private_key(asio::buffer(server.key_pem), asio::ssl::context::pem);
        acceptor.open(tcp::v4());
        acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
        acceptor.listen();
        asio::co_spawn(io, serve(), asio::detached);
        // Synthesis blocks its thread for a moment; several threads keep parallel lines parallel.
        for (int i = 0; i < 8; ++i) threads.emplace_back([this] { io.run(); });
    }
    ~Impl() {
        io.stop();
        for (auto& t : threads) t.join();
    }

    std::string base(const char* scheme) const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    }

    asio::awaitable<void> serve() {
        for (;;) {
            tcp::socket socket = co_await acceptor.async_accept(asio::make_strand(io), asio::use_awaitable);
            const auto executor = socket.get_executor();
            asio::co_spawn(executor, session(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> session(tcp::socket socket) {
        try {
            Tls stream(std::move(socket), tls);
            co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
            beast::flat_buffer buffer;
            http::request<http::string_body> request;
            co_await http::async_read(stream, buffer, request, asio::use_awaitable);
            const std::string target(request.target());
            const std::string path = target.substr(0, target.find('?'));
            if (beast::websocket::is_upgrade(request)) {
                const auto now = std::chrono::system_clock::now();
                if (!testing::edge_token_accepted(target, now)) {
                    // As the service refuses: 403 with its own time, which a client whose clock is off learns from.
                    http::response<http::string_body> refusal{http::status::forbidden, request.version()};
                    refusal.set(http::field::date, testing::http_date(now));
                    refusal.keep_alive(false);
                    refusal.prepare_payload();
                    log.write(Json{{"fake", "speech"}, {"kind", "refused"}, {"path", path}});
                    co_await http::async_write(stream, refusal, asio::use_awaitable);
                    co_await stream.async_shutdown(asio::use_awaitable);
                    co_return;
                }
                beast::websocket::stream<Tls> ws(std::move(stream));
                co_await ws.async_accept(request, asio::use_awaitable);
                log.write(Json{{"fake", "speech"}, {"kind", "connect"}, {"path", path}});
                co_await speak_turns(ws);
                co_return;
            }
            http::response<http::string_body> reply;
            reply.version(request.version());
            reply.keep_alive(false);
            if (request.method() == http::verb::get && path.ends_with("/voices/list")) {
                reply.result(http::status::ok);
                reply.set(http::field::content_type, "application/json");
                reply.body() = voices.dump();
            } else {
                reply.result(http::status::not_found);
                reply.set(http::field::content_type, "application/json");
                reply.body() = R"({"detail":"Not Found"})";
            }
            reply.prepare_payload();
            log.write(Json{{"fake", "speech"}, {"kind", "http"}, {"method", std::string(request.method_string())},
                           {"path", path}, {"status", reply.result_int()}});
            co_await http::async_write(stream, reply, asio::use_awaitable);
            co_await stream.async_shutdown(asio::use_awaitable);
        } catch (const std::exception&) {
            // The client closed the connection, or spoke no TLS.
        }
    }

    // Like the real service, only the first SSML request of a connection is spoken; later ones get silence.
    asio::awaitable<void> speak_turns(beast::websocket::stream<Tls>& ws) {
        bool answered = false;
        for (;;) {
            beast::flat_buffer in;
            co_await ws.async_read(in, asio::use_awaitable);
            const std::string message = beast::buffers_to_string(in.data());
            if (message.find("Path:ssml") == std::string::npos) continue;
            if (answered) {
                log.write(Json{{"fake", "speech"}, {"kind", "ssml_ignored"}});
                continue;
            }
            answered = true;
            const std::string text = ssml_text(message);
            Json event{{"fake", "speech"}, {"kind", "ssml"}, {"voice", voice_of(message)}, {"text", text}};
            std::string audio;
            try {
                audio = speak(text);
            } catch (const std::exception& e) {
                event["error"] = e.what();
            }
            event["audio_bytes"] = audio.size();
            log.write(event);

            ws.text(true);
            const std::string start = "X-RequestId:1\r\nPath:turn.start\r\n\r\n{}";
            co_await ws.async_write(asio::buffer(start), asio::use_awaitable);
            const std::string head = "X-RequestId:1\r\nContent-Type:audio/mpeg\r\nPath:audio\r\n";
            ws.binary(true);
            for (std::size_t at = 0; at < audio.size(); at += audio_frame_bytes) {
                std::string frame{static_cast<char>(head.size() >> 8), static_cast<char>(head.size() & 0xff)};
                frame += head;
                frame.append(audio, at, audio_frame_bytes);
                co_await ws.async_write(asio::buffer(frame), asio::use_awaitable);
            }
            ws.text(true);
            const std::string end = "X-RequestId:1\r\nPath:turn.end\r\n\r\n{}";
            co_await ws.async_write(asio::buffer(end), asio::use_awaitable);
        }
    }
};

SpeechFake::SpeechFake(const std::filesystem::path& log_file) : impl_(std::make_unique<Impl>(log_file)) {}
SpeechFake::~SpeechFake() = default;
std::string SpeechFake::speech_url() const { return impl_->base("wss") + "/consumer/speech/synthesize/readaloud/edge/v1"; }
std::string SpeechFake::voices_url() const { return impl_->base("https") + "/consumer/speech/synthesize/readaloud/voices/list"; }
const std::string& SpeechFake::ca_pem() const { return impl_->ca.cert_pem(); }

}  // namespace kelvo::e2e
