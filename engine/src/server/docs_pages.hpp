#pragma once
// The API documentation pages. Both are self-contained: they load nothing from elsewhere and read the
// description from /openapi.json.

#include <string_view>

namespace kelvo::server {

std::string_view docs_page();
std::string_view redoc_page();
std::string_view oauth2_redirect_page();

}  // namespace kelvo::server
