#include "api/request_body.hpp"

#include <memory>
#include <set>


#include "async/pools.hpp"
#include "async/release.hpp"
#include "httpd/json.hpp"
#include "text/text.hpp"

namespace kelvo::api {

bool query_flag(const httpd::Request& request, std::string_view name, bool fallback, std::vector<Problem>& problems) {
    const auto value = request.query_param(name);
    if (!value) return fallback;
    static const std::set<std::string, std::less<>> yes{"1", "on", "t", "true", "y", "yes"};
    static const std::set<std::string, std::less<>> no{"0", "off", "f", "false", "n", "no"};
    const std::string v = text::lower(*value);
    if (yes.contains(v)) return true;
    if (no.contains(v)) return false;
    problems.push_back({{std::string("query"), std::string(name)},
                        "Input should be a valid boolean, unable to interpret input",
                        "bool_parsing"});
    return fallback;
}

httpd::Response json_answer(const nlohmann::ordered_json& value) { return httpd::json_response(value); }

nlohmann::ordered_json body_json(const httpd::Request& request) {
    if (text::is_blank(request.body)) {
        throw ValidationError({Problem{{std::string("body")}, "Field required", "missing"}});
    }
    return httpd::json_body(request);
}

void release_body_json(const httpd::Request& request, nlohmann::ordered_json&& json) {
    if (request.body.size() < (64u << 10)) return;
    async::release_on(async::io_pool(), std::make_shared<nlohmann::ordered_json>(std::move(json)));
}

void rethrow_in_body(const ValidationError& error) {
    std::vector<Problem> problems = error.problems();
    for (auto& problem : problems) problem.loc.insert(problem.loc.begin(), std::string("body"));
    throw ValidationError(std::move(problems));
}

}  // namespace kelvo::api
