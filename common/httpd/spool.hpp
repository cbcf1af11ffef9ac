#pragma once
// Taking a streamed request body off the connection before the route runs.

#include <filesystem>

#include "httpd/http.hpp"

namespace kelvo::httpd {

/// A request layer that reads the whole body of a streaming route (one with RouteInfo::stream_body) into an
/// unnamed file in `dir` before the inner layers run, and hands them a body read from that file. Locks taken
/// further in are then held while the request is worked on, never while a slow client sends it. The file
/// has no name, so nothing is left behind when the engine is killed. A full disk answers DiskFullError.
Middleware spool_streamed_bodies(std::filesystem::path dir);

}  // namespace kelvo::httpd
