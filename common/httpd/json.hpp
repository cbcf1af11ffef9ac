#pragma once
// JSON answers and bodies. Answers are compact ("," and ":" without blanks) with non-ASCII text kept.

#include <nlohmann/json.hpp>

#include <boost/asio/thread_pool.hpp>

#include "httpd/http.hpp"

namespace kelvo::httpd {

/// The compact text answers carry: "," and ":" without blanks, non-ASCII text kept, invalid UTF-8 replaced.
std::string json_text(const nlohmann::ordered_json& value);

/// A compact JSON answer (`json_text`).
Response json_response(const nlohmann::ordered_json& value, int status = 200);

/// Deepest nesting of arrays and objects accepted in a JSON body.
inline constexpr std::size_t kMaxJsonDepth = 256;

/// `text` parsed as JSON from outside. Text that is not JSON raises kelvo::ValidationError (422) with one
/// problem at ["body", <byte offset>] of type "json_invalid"; nesting deeper than kMaxJsonDepth is
/// "json_too_deep" at the offending bracket, a number out of a double's range is "finite_number". The input
/// itself is never echoed.
nlohmann::ordered_json parse_json_document(std::string_view text);

/// The request body parsed with parse_json_document (or its result taken from a parse_json_bodies_on layer;
/// the parsed document is then moved out, so call this once per request).
nlohmann::ordered_json json_body(const Request& request);

/// A request layer that parses JSON bodies of at least `from_bytes` on `pool`, so a large body never holds
/// the event loop while it is parsed; the route's json_body takes the result (or its error) as it stands.
Middleware parse_json_bodies_on(boost::asio::thread_pool& pool, std::size_t from_bytes);

}  // namespace kelvo::httpd
