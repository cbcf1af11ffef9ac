#include "api/route_table.hpp"

#include <algorithm>

namespace kelvo::api {

void RouteTable::add(Row row, std::initializer_list<std::string_view> methods, std::string_view pattern,
                     httpd::Handler handler, httpd::RouteInfo info) {
    entries_.push_back(Entry{row, std::vector<std::string>(methods.begin(), methods.end()), std::string(pattern),
                             std::move(handler), std::move(info)});
}

void RouteTable::install(httpd::Router& router) {
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const Entry& a, const Entry& b) { return static_cast<int>(a.row) < static_cast<int>(b.row); });
    for (auto& e : entries_) router.add(std::move(e.methods), e.pattern, std::move(e.handler), std::move(e.info));
    entries_.clear();
}

}  // namespace kelvo::api
