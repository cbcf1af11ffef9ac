#pragma once
// The API description (OpenAPI 3.1) generated from the route list.

#include <string_view>

#include <nlohmann/json.hpp>

#include "httpd/router.hpp"

namespace kelvo::httpd {

/// Describes every documented route of `router` in registration order. `schemas` is an object of component
/// schemas (name to JSON schema) that RouteInfo::body_schema and answer_schema refer to by name.
nlohmann::ordered_json openapi_document(const Router& router, std::string_view title, std::string_view version,
                                        const nlohmann::ordered_json& schemas = nlohmann::ordered_json::object());

}  // namespace kelvo::httpd
