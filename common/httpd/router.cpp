#include "httpd/router.hpp"

#include <algorithm>
#include <stdexcept>

namespace kelvo::httpd {

namespace {

std::vector<Route::Token> compile(std::string_view pattern) {
    if (!pattern.starts_with('/')) throw std::invalid_argument("route pattern must start with '/': " + std::string(pattern));
    std::vector<Route::Token> tokens;
    std::size_t i = 0;
    while (i < pattern.size()) {
        std::size_t open = pattern.find('{', i);
        if (open == std::string_view::npos) {
            tokens.push_back({std::string(pattern.substr(i)), Route::Token::literal});
            break;
        }
        if (open > i) tokens.push_back({std::string(pattern.substr(i, open - i)), Route::Token::literal});
        std::size_t close = pattern.find('}', open);
        if (close == std::string_view::npos) throw std::invalid_argument("unclosed '{' in " + std::string(pattern));
        std::string_view inner = pattern.substr(open + 1, close - open - 1);
        Route::Token t;
        if (auto colon = inner.find(':'); colon != std::string_view::npos) {
            if (inner.substr(colon + 1) != "path") throw std::invalid_argument("unknown converter in " + std::string(pattern));
            if (close + 1 != pattern.size()) throw std::invalid_argument("a path parameter must end the pattern");
            t = {std::string(inner.substr(0, colon)), Route::Token::rest};
        } else {
            t = {std::string(inner), Route::Token::segment};
        }
        if (t.text.empty()) throw std::invalid_argument("unnamed parameter in " + std::string(pattern));
        tokens.push_back(std::move(t));
        i = close + 1;
    }
    return tokens;
}

bool match_tokens(const std::vector<Route::Token>& tokens, std::size_t ti, std::string_view path,
                  std::map<std::string, std::string, std::less<>>& params) {
    if (ti == tokens.size()) return path.empty();
    const auto& t = tokens[ti];
    switch (t.kind) {
        case Route::Token::literal:
            if (!path.starts_with(t.text)) return false;
            return match_tokens(tokens, ti + 1, path.substr(t.text.size()), params);
        case Route::Token::rest:
            params[t.text] = std::string(path);
            return true;
        case Route::Token::segment: {
            std::size_t limit = std::min(path.find('/'), path.size());
            // Longest first, like a greedy "[^/]+", then shorter ones so a following literal can match.
            for (std::size_t n = limit; n >= 1; --n) {
                if (match_tokens(tokens, ti + 1, path.substr(n), params)) {
                    params[t.text] = std::string(path.substr(0, n));
                    return true;
                }
            }
            return false;
        }
    }
    return false;
}

}  // namespace

bool Route::accepts(std::string_view method) const {
    if (is_mount) return true;
    for (const auto& m : methods) {
        if (m == method || (m == "GET" && method == "HEAD")) return true;
    }
    return false;
}

Route& Router::add(std::initializer_list<std::string_view> methods, std::string_view pattern, Handler handler,
                   RouteInfo info) {
    return add(std::vector<std::string>(methods.begin(), methods.end()), pattern, std::move(handler), std::move(info));
}

Route& Router::add(std::vector<std::string> methods, std::string_view pattern, Handler handler, RouteInfo info) {
    Route r;
    r.methods = std::move(methods);
    r.pattern = std::string(pattern);
    r.tokens = compile(pattern);
    r.handler = std::move(handler);
    r.info = std::move(info);
    routes_.push_back(std::move(r));
    return routes_.back();
}

Route& Router::get(std::string_view p, Handler h, RouteInfo i) { return add({"GET"}, p, std::move(h), std::move(i)); }
Route& Router::post(std::string_view p, Handler h, RouteInfo i) { return add({"POST"}, p, std::move(h), std::move(i)); }
Route& Router::put(std::string_view p, Handler h, RouteInfo i) { return add({"PUT"}, p, std::move(h), std::move(i)); }
Route& Router::patch(std::string_view p, Handler h, RouteInfo i) { return add({"PATCH"}, p, std::move(h), std::move(i)); }
Route& Router::del(std::string_view p, Handler h, RouteInfo i) { return add({"DELETE"}, p, std::move(h), std::move(i)); }

Route& Router::mount(std::string_view prefix, Handler handler, RouteInfo info) {
    std::string p(prefix);
    while (!p.empty() && p.back() == '/') p.pop_back();
    info.documented = false;
    Route& r = add({}, p + "/{path:path}", std::move(handler), std::move(info));
    r.is_mount = true;
    r.pattern = p;
    return r;
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
    Match result;
    const Route* partial = nullptr;
    for (const auto& route : routes_) {
        std::map<std::string, std::string, std::less<>> params;
        if (!match_tokens(route.tokens, 0, path, params)) continue;
        if (route.accepts(method)) {
            result.route = &route;
            result.status = 200;
            result.params = std::move(params);
            return result;
        }
        if (!partial) partial = &route;
    }
    if (partial) {
        result.status = 405;
        for (const auto& m : partial->methods) {
            if (!result.allow.empty()) result.allow += ", ";
            result.allow += m;
            if (m == "GET") result.allow += ", HEAD";
        }
    }
    return result;
}

}  // namespace kelvo::httpd
