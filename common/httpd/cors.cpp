#include "httpd/cors.hpp"

#include <algorithm>

namespace kelvo::httpd {

namespace {

constexpr const char* kMethods = "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT";

}  // namespace

std::vector<std::string> split_origins(std::string_view list) {
    std::vector<std::string> out;
    if (list.empty()) return out;
    std::size_t start = 0;
    while (true) {
        std::size_t comma = list.find(',', start);
        out.emplace_back(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

Middleware cors(CorsOptions options) {
    const bool any = std::find(options.origins.begin(), options.origins.end(), "*") != options.origins.end();
    auto allowed = [any, origins = options.origins](std::string_view origin) {
        return any || std::find(origins.begin(), origins.end(), origin) != origins.end();
    };
    return [allowed](Request& request, const Next& next) -> Task<Response> {
        auto origin = request.headers.get("origin");
        if (!origin) co_return co_await next(request);
        const std::string from(*origin);

        if (request.method == "OPTIONS" && request.headers.has("access-control-request-method")) {
            const bool ok = allowed(from);
            Response r = Response::text(ok ? 200 : 400, ok ? "OK" : "Disallowed CORS origin");
            r.headers.set("vary", "Origin");
            r.headers.set("access-control-allow-methods", kMethods);
            r.headers.set("access-control-max-age", "600");
            r.headers.set("access-control-allow-credentials", "true");
            if (ok) r.headers.set("access-control-allow-origin", from);
            if (auto h = request.headers.get("access-control-request-headers")) {
                r.headers.set("access-control-allow-headers", std::string(*h));
            }
            co_return r;
        }

        Response r = co_await next(request);
        if (allowed(from)) {
            r.headers.set("access-control-allow-origin", from);
            r.headers.set("access-control-allow-credentials", "true");
            r.headers.add("vary", "Origin");
        }
        co_return r;
    };
}

}  // namespace kelvo::httpd
