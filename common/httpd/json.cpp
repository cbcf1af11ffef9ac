#include "httpd/json.hpp"

#include "errors/errors.hpp"

namespace kelvo::httpd {

Response json_response(const nlohmann::ordered_json& value, int status) {
    return Response::json_text(status, value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

nlohmann::ordered_json json_body(const Request& request) {
    try {
        return nlohmann::ordered_json::parse(request.body);
    } catch (const nlohmann::json::parse_error& e) {
        long long at = static_cast<long long>(e.byte > 0 ? e.byte - 1 : 0);
        throw ValidationError({Problem{{std::string("body"), at}, "JSON decode error", "json_invalid"}});
    }
}

}  // namespace kelvo::httpd
