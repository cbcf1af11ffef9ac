#pragma once
// A scripted HTTP(S) server on 127.0.0.1 for tests: it stands in for the outside services the engine talks
// to. See README.md beside this file for how to build a fake service on it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/test_ca.hpp"

namespace kelvo::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

/// One request as the peer received it.
struct RecordedRequest {
    std::string method;
    /// The request target as sent ("/prefix/sponsors?x=1").
    std::string target;
    /// `target` up to the "?" (not percent-decoded).
    std::string path;
    /// What follows the "?", or empty.
    std::string query;
    /// Every header in arrival order, names as sent.
    Headers headers;
    std::string body;
    /// The body's length in bytes. In the log, a body longer than `Options::log_body_limit` is left out of
    /// `body` and kept as this length and `body_sha256` (lower-case hex); handlers always get the whole body.
    std::size_t body_length = 0;
    std::string body_sha256;

    /// The first header called `name` (case-insensitive), or nullopt.
    std::optional<std::string> header(std::string_view name) const;
};

/// What the peer answers. Unless `headers` says otherwise, Content-Length is the full body's length.
struct Reply {
    int status = 200;
    Headers headers;
    std::string body;

    /// Send nothing at all and keep the connection open until the peer stops.
    bool stall = false;
    /// Send the status line, the headers and this many body bytes, then go silent (connection kept open).
    std::optional<std::size_t> stall_after_bytes;
    /// Send the status line, the headers and this many body bytes, then close the connection.
    std::optional<std::size_t> cut_after_bytes;
    /// Close the connection without answering, once the whole request is in.
    bool close_unanswered = false;
    /// Answer a "Range: bytes=a-b" / "bytes=a-" request with 206 and that slice of `body` (416 when it lies
    /// outside), and advertise "Accept-Ranges: bytes".
    bool ranges = false;
    /// Wait this long (on a timer, other connections go on) before answering.
    std::chrono::milliseconds delay{0};

    /// A reply with a JSON text body and Content-Type application/json.
    static Reply json(std::string json_text, int status = 200);
    /// A reply with a body and the given content type.
    static Reply text(std::string body, std::string content_type = "text/plain", int status = 200);
    /// A redirect to `location` (status 302 unless given).
    static Reply redirect(std::string location, int status = 302);
};

/// Makes the reply for a request; runs on the peer's own thread.
using Handler = std::function<Reply(const RecordedRequest&)>;

/// Sees a request's head (no body yet) and gives the number of body bytes after which the peer closes the
/// connection unanswered, or nullopt to read the request as usual. Runs on the peer's own thread.
using BodyCut = std::function<std::optional<std::size_t>(const RecordedRequest& head)>;

/// The server. It starts listening on 127.0.0.1 at an ephemeral port in the constructor and serves on its own
/// thread until destroyed. A request that matches no route answers 404 {"detail":"Not Found"}. All members
/// are thread-safe.
class FakePeer {
public:
    struct Options {
        /// Speak TLS with a certificate from `ca` (made at test time); clients must trust `ca_file()`.
        bool tls = false;
        /// The port to listen on; 0 takes an ephemeral one.
        std::uint16_t port = 0;
        /// Longer bodies are logged as their length and SHA-256 only.
        std::size_t log_body_limit = static_cast<std::size_t>(-1);
    };

    FakePeer();
    explicit FakePeer(Options options);
    ~FakePeer();
    FakePeer(const FakePeer&) = delete;
    FakePeer& operator=(const FakePeer&) = delete;

    std::uint16_t port() const;
    /// "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>", without a trailing "/".
    std::string base_url() const;
    /// The CA bundle that verifies this peer's certificate (only with `tls`).
    const std::filesystem::path& ca_file() const;

    /// Answers `method` on `path` (exact, query ignored) with `reply`, every time. A later registration for
    /// the same method and path replaces the earlier one.
    void on(std::string method, std::string path, Reply reply);
    /// Answers with the replies in turn; the last one repeats.
    void on(std::string method, std::string path, std::vector<Reply> replies);
    /// Answers with whatever `handler` makes of the request.
    void on(std::string method, std::string path, Handler handler);

    /// Decides for each request, from its head, whether the peer cuts it off after some body bytes. A cut
    /// request is logged with the bytes that arrived and reaches no handler; `on_cut` (optional) then sees it.
    void cut_bodies(BodyCut cut, std::function<void(const RecordedRequest&)> on_cut = {});

    /// Every request received so far, in order of arrival.
    std::vector<RecordedRequest> requests() const;
    /// The requests for `path` (any method).
    std::vector<RecordedRequest> requests_to(std::string_view path) const;
    void clear_requests();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelvo::testing
