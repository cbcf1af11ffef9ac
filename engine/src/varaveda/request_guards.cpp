#include "varaveda/request_guards.hpp"

#include <algorithm>
#include <optional>

#include "api/project_docs.hpp"
#include "origins/origins.hpp"

namespace kelvo::varaveda {

using httpd::Next;
using httpd::Request;
using httpd::Response;
using httpd::Task;

httpd::Middleware serialize_project_changes(std::shared_ptr<ProjectLocks> locks) {
    return [locks = std::move(locks)](Request& request, const Next& next) -> Task<Response> {
        const auto segments = request.segments();
        if (!api::is_project_write(request.method, segments)) co_return co_await next(request);
        auto held = co_await locks->lock(std::string(segments[2]));
        co_return co_await next(request);
    };
}

bool is_loopback_host(std::string_view host_header) {
    // The engine listens on 127.0.0.1 only, so a request without Host was received there.
    if (host_header.empty()) return true;
    std::string_view host = host_header;
    // A bracketed IPv6 literal keeps its colons; anything else loses a port after the last colon. What
    // follows the host must be a port: digits only, else the whole value is not a loopback name.
    std::string_view port;
    if (!host.starts_with('[')) {
        if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
            port = host.substr(colon + 1);
            host = host.substr(0, colon);
            if (port.empty()) return false;
        }
    } else if (auto close = host.find(']'); close != std::string_view::npos) {
        if (close + 1 < host.size() && (host[close + 1] != ':' || close + 2 == host.size())) return false;
        port = host.substr(std::min(close + 2, host.size()));
        host = host.substr(0, close + 1);
    }
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
    std::string lower(host);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower == "localhost" || lower == "127.0.0.1";
}

bool is_trusted_origin(std::string_view origin, std::string_view own_base_url) {
    return origin.empty() || origins::is_front_end_origin(origin) || origin == own_base_url;
}

namespace {

std::optional<Response> refuse_foreign(const Request& request) {
    const std::string_view host = request.headers.get("host").value_or("");
    const std::string_view origin = request.headers.get("origin").value_or("");
    const std::string own_base_url = request.scheme + "://" + std::string(host);
    if (!is_loopback_host(host) || !is_trusted_origin(origin, own_base_url)) {
        return Response::detail(403, "Untrusted local request.");
    }
    return std::nullopt;
}

}  // namespace

httpd::App::HeadCheck screen_loopback() { return [](Request& request) { return refuse_foreign(request); }; }

}  // namespace kelvo::varaveda
