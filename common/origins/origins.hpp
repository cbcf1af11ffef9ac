#pragma once
// The fixed origins from which the studio's front end talks to the engine. The shell serves its page under
// these names and the engine's loopback check trusts exactly these, so both read them from here.

#include <algorithm>
#include <array>
#include <string_view>

namespace kelvo::origins {

/// The shell's own URI scheme and host: its page lives at "kelvo://localhost/index.html".
inline constexpr std::string_view shell_scheme = "kelvo";
inline constexpr std::string_view shell_host = "localhost";

/// What the shell's web view sends as Origin for its page (the scheme is registered as secure and
/// CORS-enabled, so the web view sends "<scheme>://<host>").
inline constexpr std::string_view shell_origin = "kelvo://localhost";
/// The same page under the plain-http and https forms of the shell's application host.
inline constexpr std::string_view shell_http_origin = "http://kelvo.localhost";
inline constexpr std::string_view shell_https_origin = "https://kelvo.localhost";
/// The front end's development server, by host name and by loopback address.
inline constexpr std::string_view dev_server_origin = "http://localhost:3000";
inline constexpr std::string_view dev_server_loopback_origin = "http://127.0.0.1:3000";

/// The five fixed front-end origins, compared as exact text (no trailing "/").
inline constexpr std::array<std::string_view, 5> front_end_origins = {
    shell_origin, shell_http_origin, shell_https_origin, dev_server_origin, dev_server_loopback_origin,
};

/// True when `origin` is exactly one of `front_end_origins`.
constexpr bool is_front_end_origin(std::string_view origin) {
    return std::find(front_end_origins.begin(), front_end_origins.end(), origin) != front_end_origins.end();
}

}  // namespace kelvo::origins
