#pragma once
// Request bodies as records: the body must be JSON that validates into the route's record; problems are
// located below "body" as a 422 answer shows them.

#include "errors/errors.hpp"
#include "httpd/http.hpp"
#include "models/record.hpp"

namespace kelvo::api {

/// The query value `name` as the API reads booleans ("true", "on", "1", … in any case); `fallback` when
/// absent. A value that is none adds its problem (located at "query", `name`) and gives `fallback`.
bool query_flag(const httpd::Request& request, std::string_view name, bool fallback, std::vector<Problem>& problems);

/// A compact JSON answer with status 200 (httpd::json_response; its text is httpd::json_text).
httpd::Response json_answer(const nlohmann::ordered_json& value);

/// The request body parsed as JSON. A missing body raises kelvo::ValidationError (["body"], "Field
/// required"); text that is not JSON raises the parser's problem.
nlohmann::ordered_json body_json(const httpd::Request& request);

/// Prefixes every problem's location with "body".
[[noreturn]] void rethrow_in_body(const ValidationError& error);

/// Frees the parsed body of `request` away from the event loop when the body was large (freeing hundreds of
/// thousands of values takes a while); small ones are freed here.
void release_body_json(const httpd::Request& request, nlohmann::ordered_json&& json);

/// The request body validated into record `R`.
template <class R>
R body_as(const httpd::Request& request) {
    auto json = body_json(request);
    try {
        R record = models::model_validate<R>(json);
        release_body_json(request, std::move(json));
        return record;
    } catch (const ValidationError& e) {
        release_body_json(request, std::move(json));
        rethrow_in_body(e);
    }
}

}  // namespace kelvo::api
