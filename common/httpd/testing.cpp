#include "httpd/testing.hpp"

#include "testing/run_to_end.hpp"

namespace kelvo::httpd {

Request make_request(std::string method, std::string target, std::string body,
                     std::vector<std::pair<std::string, std::string>> headers) {
    Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.body = std::move(body);
    for (auto& [n, v] : headers) r.headers.add(n, std::move(v));
    if (!r.headers.has("host")) r.headers.set("host", "127.0.0.1:8776");
    parse_target(r);
    return r;
}

Response call(boost::asio::io_context& io, App& app, Request request) {
    return testing::run_to_end(io, [](App& app, Request request) -> Task<Response> {
        co_return co_await app.handle(request);
    }(app, std::move(request)));
}

Response call(App& app, Request request) {
    boost::asio::io_context io;
    return call(io, app, std::move(request));
}

}  // namespace kelvo::httpd
