#pragma once
// The two outer request guards: one write at a time per project, and only local requests from the front
// end's own origins.

#include <memory>
#include <string>
#include <string_view>

#include "api/project_locks.hpp"
#include "httpd/app.hpp"
#include "httpd/http.hpp"

namespace kelvo::varaveda {

using api::ProjectLocks;

/// Holds the project's lock around every changing request (POST, PUT, PATCH, DELETE) below
/// /api/projects/<id>, from before the inner guards run until the answer exists, so two changes to one
/// project never interleave while writes to different projects run side by side. Other requests pass
/// without a lock.
httpd::Middleware serialize_project_changes(std::shared_ptr<ProjectLocks> locks);

/// True when a request with this Host header value (empty: none) may be served: its host name, without
/// port and in lower case, is "localhost" or "127.0.0.1". A request without Host reached the engine on its
/// loopback address.
bool is_loopback_host(std::string_view host_header);

/// True when `origin` (empty: the request had none) may talk to the engine: none at all, one of the front
/// end's fixed origins, or exactly `own_base_url`.
bool is_trusted_origin(std::string_view origin, std::string_view own_base_url);

/// Answers 403 {"detail": "Untrusted local request."} to any request addressed to a host that is not a
/// loopback name or sent from a foreign origin, as a head check made before the body is read: a foreign
/// request costs the engine no body bytes on any path.
httpd::App::HeadCheck screen_loopback();

}  // namespace kelvo::varaveda
