#pragma once
// The route list: entries are tried in the order they were added, on the percent-decoded path.
//
// Path patterns: literal text with parameters. "{name}" matches one non-empty segment (no "/");
// "{name:path}" matches the rest of the path, slashes included, possibly empty. GET routes also answer HEAD.
// A mount matches its prefix followed by "/" for every method; the rest of the path is its parameter "path".
//
// Lookup: the first entry whose pattern matches and that accepts the method answers. When entries match the
// path but none accepts the method, the first of them answers 405 with an Allow header; when none matches
// the path, the answer is 404.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "httpd/http.hpp"

namespace kelvo::httpd {

/// What the API description and the server need to know about a route beyond its handler.
struct RouteInfo {
    /// Operation name shown in the API description (e.g. "list_projects"); derived from the path when empty.
    std::string name;
    /// Component name of the JSON body's schema (e.g. "ProjectCreate"); empty when the route takes no body.
    std::string body_schema;
    /// Component name of the answer's schema (e.g. "Project"); empty for an unspecified JSON answer.
    std::string answer_schema;
    /// The answer is a list of `answer_schema`.
    bool answer_is_list = false;
    /// Query parameters shown in the API description.
    std::vector<std::string> query_params;
    /// False leaves the route out of the API description.
    bool documented = true;
    /// Largest accepted body in bytes; 0 takes the server's default.
    std::uint64_t max_body = 0;
    /// The route reads the body itself through Request::body_source instead of getting it in Request::body.
    bool stream_body = false;
    /// Media type of a body that is not JSON (e.g. "multipart/form-data"), for the API description.
    std::string body_media_type;
};

/// One entry of the route list.
struct Route {
    std::vector<std::string> methods;  ///< upper case; empty for a mount (every method)
    std::string pattern;               ///< as registered, e.g. "/api/projects/{pid}"
    bool is_mount = false;
    Handler handler;
    RouteInfo info;

    struct Token {
        std::string text;  ///< literal text, or the parameter's name
        enum Kind { literal, segment, rest } kind = literal;
    };
    std::vector<Token> tokens;

    bool accepts(std::string_view method) const;
};

class Router {
public:
    /// Adds a route answering `methods` at `pattern`. Throws std::invalid_argument for a malformed pattern.
    Route& add(std::initializer_list<std::string_view> methods, std::string_view pattern, Handler handler,
               RouteInfo info = {});
    Route& add(std::vector<std::string> methods, std::string_view pattern, Handler handler, RouteInfo info = {});
    Route& get(std::string_view pattern, Handler handler, RouteInfo info = {});
    Route& post(std::string_view pattern, Handler handler, RouteInfo info = {});
    Route& put(std::string_view pattern, Handler handler, RouteInfo info = {});
    Route& patch(std::string_view pattern, Handler handler, RouteInfo info = {});
    Route& del(std::string_view pattern, Handler handler, RouteInfo info = {});
    /// Adds a mount: every method on every path below `prefix` (without a final "/") reaches `handler`, with
    /// the rest of the path after "prefix/" in the parameter "path". Mounts are left out of the description.
    Route& mount(std::string_view prefix, Handler handler, RouteInfo info = {});

    struct Match {
        const Route* route = nullptr;  ///< the answering entry; null unless status is 200
        int status = 404;              ///< 200 (found), 404 or 405
        std::map<std::string, std::string, std::less<>> params;
        std::string allow;  ///< for 405: the methods of the first entry that matched the path, e.g. "GET, HEAD"
    };
    Match match(std::string_view method, std::string_view path) const;

    const std::vector<Route>& routes() const { return routes_; }

private:
    std::vector<Route> routes_;
};

}  // namespace kelvo::httpd
