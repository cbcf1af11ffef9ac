#pragma once
// multipart/form-data bodies of requests, parsed as they arrive (see multipart/multipart.hpp).

#include <filesystem>
#include <vector>

#include "httpd/http.hpp"
#include "multipart/multipart.hpp"

namespace kelvo::httpd {

/// The parts of the request's multipart/form-data body, read from `body_source` on streaming routes (so
/// large files go straight to spool files) or from `body`. Throws kelvo::HttpError 400 for a body that is not
/// such a form or is malformed, and 413 when a cap of `limits` is passed.
Task<std::vector<multipart::Part>> read_form(Request& request, multipart::Limits limits = {},
                                             std::filesystem::path spool_dir = {});

}  // namespace kelvo::httpd
