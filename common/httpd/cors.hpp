#pragma once
// Cross-origin answers. Credentials, every method and every request header are allowed for the listed
// origins; a preflight (OPTIONS with Origin and Access-Control-Request-Method) is answered here and goes no
// further.

#include <string>
#include <vector>

#include "httpd/http.hpp"

namespace kelvo::httpd {

struct CorsOptions {
    /// Allowed origins, compared exactly; the entry "*" allows every origin.
    std::vector<std::string> origins;
};

/// Splits a comma list into origins without trimming the pieces; an empty text allows nothing.
std::vector<std::string> split_origins(std::string_view list);

/// The CORS request layer.
Middleware cors(CorsOptions options);

}  // namespace kelvo::httpd
