#pragma once
// JSON answers and bodies. Answers are compact ("," and ":" without blanks) with non-ASCII text kept.

#include <nlohmann/json.hpp>

#include "httpd/http.hpp"

namespace kelvo::httpd {

/// A compact JSON answer.
Response json_response(const nlohmann::ordered_json& value, int status = 200);

/// The request body parsed as JSON. A body that is not JSON raises kelvo::ValidationError (422) with one
/// problem at ["body", <byte offset>] of type "json_invalid"; the input itself is never echoed.
nlohmann::ordered_json json_body(const Request& request);

}  // namespace kelvo::httpd
