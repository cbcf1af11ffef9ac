// The route table: positions, not the order of registration calls, decide which route answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/route_table.hpp"
#include "httpd/app.hpp"
#include "httpd/testing.hpp"

namespace kelvo::api {
namespace {

using httpd::call;
using httpd::make_request;

TEST(RouteOrder, PositionsNotCallOrderDecideWhichRouteAnswers) {
    httpd::App app;
    RouteTable table;
    auto named = [](std::string name) {
        return [name](httpd::Request&) -> httpd::Task<httpd::Response> { co_return httpd::Response::text(200, name); };
    };
    table.get(Row::group_remove_key, "/api/settings", named("later"));
    table.get(Row::get_settings_route, "/api/settings", named("main"));
    table.get(Row::root, "/api/", named("root"));
    table.install(app.router());
    EXPECT_EQ(call(app, make_request("GET", "/api/settings")).body_text(), "main");
    std::vector<std::string> order;
    for (const auto& r : app.router().routes()) order.push_back(r.pattern);
    EXPECT_EQ(order, (std::vector<std::string>{"/api/settings", "/api/", "/api/settings"}));
}

}  // namespace
}  // namespace kelvo::api
