#pragma once
// Requests and answers as route handlers see them. Handlers never touch the connection: they get a fully read
// Request and return a Response; the server writes it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace kelvo::httpd {

template <class T>
using Task = boost::asio::awaitable<T>;

/// Header fields in arrival order. Names compare without regard to case.
class Headers {
public:
    /// The first value of `name`, if any.
    std::optional<std::string_view> get(std::string_view name) const;
    bool has(std::string_view name) const { return get(name).has_value(); }
    /// Replaces every field called `name` with one field.
    void set(std::string_view name, std::string value);
    /// Adds a field, keeping existing ones of the same name.
    void add(std::string_view name, std::string value);
    void remove(std::string_view name);

    const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
    auto begin() const { return fields_.begin(); }
    auto end() const { return fields_.end(); }

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

/// A request body that the route reads while it runs (routes with RouteInfo::stream_body), so a large upload
/// never has to fit in memory. Valid only until the route has answered.
class BodySource {
public:
    virtual ~BodySource() = default;
    /// Reads up to `size` bytes into `data`; returns 0 at the end of the body. Throws kelvo::HttpError 413
    /// when the body grows past the route's limit and 400 when the connection fails.
    virtual Task<std::size_t> read_some(char* data, std::size_t size) = 0;
};

/// One request: its head, and its body either read in full (`body`) or, for streaming routes, to be read
/// through `body_source`.
struct Request {
    std::string method;  ///< upper case as sent, e.g. "GET"
    std::string target;  ///< the request target as sent (path and query, still percent-encoded)
    std::string raw_path;  ///< the path part of `target`, still percent-encoded
    std::string path;  ///< `raw_path` percent-decoded (bad UTF-8 becomes U+FFFD); routes match against this
    std::vector<std::pair<std::string, std::string>> query;  ///< decoded query pairs in order ('+' is a blank)
    std::map<std::string, std::string, std::less<>> params;  ///< path parameters of the matched route
    Headers headers;
    std::string body;
    /// Set only for routes with RouteInfo::stream_body; `body` is empty then.
    std::shared_ptr<BodySource> body_source;
    /// The body already parsed as JSON away from the loop (see parse_json_bodies_on); json_body takes it.
    std::shared_ptr<void> parsed_body;
    /// What a request layer worked out for the route ahead of it; the route's own module knows its type.
    std::shared_ptr<void> prepared;
    std::string client;  ///< "address:port" of the peer; empty in in-process calls
    std::string scheme = "http";
    /// Set by a head check when the request proved that it comes from the client the server serves before
    /// all others (the launch's token holder): its connection is never closed to make room for another.
    bool trusted = false;

    /// The path parameter `name`; empty when the route has none of that name.
    std::string_view param(std::string_view name) const;
    /// The first query value of `name`, if any.
    std::optional<std::string_view> query_param(std::string_view name) const;
    /// The path split at "/" after removing leading and trailing slashes ("/api/projects/p1/" gives api,
    /// projects, p1).
    std::vector<std::string_view> segments() const;
};

/// A byte range of a file on disk, sent as the answer's body.
struct FileBody {
    std::filesystem::path path;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

/// One answer. `body` is either text held in memory or a part of a file. For HEAD requests the server sends
/// the headers with the body's length and leaves the body out.
struct Response {
    int status = 200;
    Headers headers;
    std::variant<std::string, FileBody> body;

    /// An answer with `text` as its body and the given content type.
    static Response text(int status, std::string text, std::string content_type = "text/plain; charset=utf-8");
    /// An answer whose body already is JSON text.
    static Response json_text(int status, std::string json);
    /// {"detail": "<detail>"} with `status`.
    static Response detail(int status, std::string_view detail);

    std::uint64_t body_size() const;
    /// The body as text: the string itself, or the file range read from disk (for tests and small files).
    std::string body_text() const;
};

/// A route handler.
using Handler = std::function<Task<Response>(Request&)>;
/// The rest of the chain, as a request layer sees it.
using Next = std::function<Task<Response>(Request&)>;
/// A request layer: it may answer itself, change the request, or call `next` and change the answer.
using Middleware = std::function<Task<Response>(Request&, const Next&)>;

/// A body source over text held in memory (in-process requests to streaming routes).
std::shared_ptr<BodySource> text_body_source(std::string text);

/// Percent-decodes `text`; with `plus_as_space`, '+' becomes a blank (query strings). Malformed escapes stay
/// as written; bytes that are not UTF-8 become U+FFFD.
std::string percent_decode(std::string_view text, bool plus_as_space = false);

/// Fills `raw_path`, `path` and `query` of `request` from its `target`.
void parse_target(Request& request);

/// The reason phrase of a status ("Not Found"); empty for unknown codes.
std::string_view reason_phrase(int status);

}  // namespace kelvo::httpd
