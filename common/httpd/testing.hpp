#pragma once
// In-process requests for tests: a request goes through the App (layers, routes, error answers) exactly as
// the server would hand it over, without a socket.

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "httpd/app.hpp"

namespace kelvo::httpd {

/// Builds the request the server would build for `method` and `target` (path and query, percent-encoded).
Request make_request(std::string method, std::string target, std::string body = {},
                     std::vector<std::pair<std::string, std::string>> headers = {});

/// Answers `request` with `app`, running `io` until the answer is ready.
Response call(boost::asio::io_context& io, App& app, Request request);
/// The same on a private event loop.
Response call(App& app, Request request);

}  // namespace kelvo::httpd
