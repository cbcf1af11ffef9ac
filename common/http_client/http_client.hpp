#pragma once
// Outgoing HTTP(S) for the whole engine, on libcurl. Only http and https; redirects only when a request asks
// for them (and then credentials never go to another origin); time-outs per wait, never for the whole
// exchange; TLS always verified. Nothing here logs a body or a header.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace boost::asio {
class thread_pool;
}

namespace kelvo::http_client {

using Headers = std::vector<std::pair<std::string, std::string>>;

/// Environment variable naming a PEM file of certificate authorities that replaces the system bundle for
/// requests that trust the environment (a private CA, or the test CA of fake peers).
inline constexpr const char* ca_bundle_env = "KELVO_CA_BUNDLE";

/// Transfer counts in bytes; totals are 0 while unknown.
struct Progress {
    std::int64_t download_now = 0;
    std::int64_t download_total = 0;
    std::int64_t upload_now = 0;
    std::int64_t upload_total = 0;
};

/// One request. Every callback runs on the thread that performs the request (a worker, never the loop).
/// A CA bundle parsed once and shared by any number of requests, on any thread.
class TrustStore;

/// Parses the PEM bundle at `path` (empty: `KELVO_CA_BUNDLE` when set, else the system bundle) into a store
/// that requests share through `Request::trust_store`, so the file is read once, not at every connection.
/// Throws std::runtime_error naming the file when it cannot be read or holds no certificate.
std::shared_ptr<const TrustStore> load_trust_store(const std::string& path = {});

struct Request {
    std::string method = "GET";
    /// An absolute http or https address.
    std::string url;
    /// Sent in this order after the client's own. A header given with an empty value is removed from what
    /// the client would send by itself. "Expect:" is always sent empty, so a body never waits for 100.
    Headers headers;
    /// The body to send; none sends none (and a POST without one sends an empty body).
    std::optional<std::string> body;
    /// A streamed body instead of `body`: fills the buffer and returns the bytes written, 0 at its end.
    std::function<std::size_t(std::span<char>)> read_body;
    /// Length of the streamed body when known; unknown sends it in chunks.
    std::optional<std::int64_t> read_body_size;
    /// Receives the reply body piece by piece instead of `Response::body`; false cancels the request.
    std::function<bool(std::string_view)> on_data;
    /// Called once with the final reply's status before its first body piece reaches `on_data` (not for a
    /// reply without a body); false cancels the request.
    std::function<bool(int status)> on_status;
    /// Called often during the transfer; false cancels the request.
    std::function<bool(const Progress&)> on_progress;
    /// Set from any thread to cancel the request at its next progress check.
    std::shared_ptr<std::atomic<bool>> cancel;

    /// Longest wait for the connection (TCP and TLS handshake).
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
    /// Longest wait with no byte moving in either direction once connected (whole seconds; rounded up).
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
    /// The encodings to offer in "Accept-Encoding" (for example "gzip, deflate, br, zstd"); a reply in one of
    /// them is decoded before it reaches `body` or `on_data`. Empty offers none.
    std::string accept_encoding;
    /// Redirects followed; 0 follows none and returns the 3xx reply as it came.
    int max_redirects = 0;
    /// Only https, for the address and every redirect (a plain http hop fails as a protocol error).
    bool https_only = false;
    /// false: no proxy at all and no CA bundle from the environment; only the system's certificate store.
    bool trust_env = true;
    /// A PEM bundle of certificate authorities to verify against instead of the system's (or the
    /// environment's) bundle.
    std::string ca_bundle;
    /// An already parsed bundle to verify against; when set, `ca_bundle` and the environment are not read.
    std::shared_ptr<const TrustStore> trust_store;
};

struct Response {
    int status = 0;
    /// Headers of the final reply, in arrival order, names as sent.
    Headers headers;
    /// The reply body (empty when `on_data` took it).
    std::string body;
    /// The address of the final reply after any redirect.
    std::string url;

    /// The first header called `name` (case-insensitive), or nullopt.
    std::optional<std::string> header(std::string_view name) const;
};

/// Why a request produced no reply. Callers turn kinds into their own sentences.
enum class ErrorKind {
    invalid_url,         ///< not an absolute http or https address
    could_not_connect,   ///< name not resolved, connection refused or unreachable
    connect_timeout,     ///< no connection (or TLS handshake) within the connect time-out
    read_timeout,        ///< connected, then nothing moved for the idle time-out
    tls_failure,         ///< certificate not trusted, wrong host, handshake failed
    protocol_error,      ///< connection broken, malformed or cut-short reply
    too_many_redirects,  ///< more redirects than the request allows
    cancelled,           ///< a callback or the cancel flag stopped it
};

/// A short English name of `kind` for log lines ("connect time-out").
std::string_view to_string(ErrorKind kind);

/// A transport failure. `what()` names the kind and libcurl's reason; it holds no header or body.
class TransportError : public std::runtime_error {
public:
    TransportError(ErrorKind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
    ErrorKind kind() const noexcept { return kind_; }

private:
    ErrorKind kind_;
};

/// Performs `request` on the calling thread and blocks until the whole reply is in. Any HTTP status is a
/// reply; only transport failures throw TransportError. Exceptions thrown by callbacks cancel the request
/// and are rethrown. Thread-safe: each call has its own connection.
Response perform(const Request& request);

/// `perform` on a worker of `pool`, awaited from a coroutine, which resumes on its own executor. Cancelling
/// the awaiting operation (a terminal cancellation through its slot) cancels the transfer, which then ends
/// with ErrorKind::cancelled.
boost::asio::awaitable<Response> fetch(Request request, boost::asio::thread_pool& pool);

/// `fetch` on the engine's I/O pool, the pool for long outgoing calls and child processes.
boost::asio::awaitable<Response> fetch(Request request);

}  // namespace kelvo::http_client
