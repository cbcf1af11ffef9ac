#include "httpd/app.hpp"

#include <nlohmann/json.hpp>

#include "errors/errors.hpp"
#include "httpd/json.hpp"
#include "log/log.hpp"

namespace kelvo::httpd {

namespace {

using json = nlohmann::ordered_json;

// Runs the layers from `index` up to `end`, then `route`. Head checks are skipped when `screened`.
Task<Response> run_chain(const std::vector<App::Layer>& layers, std::size_t index, std::size_t end, bool screened,
                         const Handler& route, Request& request) {
    for (; index < end && layers[index].check; ++index) {
        if (screened) continue;
        if (auto refusal = layers[index].check(request)) co_return std::move(*refusal);
    }
    if (index == end) {
        // The innermost error layer: what a route throws becomes an answer that every layer can see.
        try {
            co_return co_await route(request);
        } catch (...) {
            co_return error_response(std::current_exception());
        }
    }
    Next next = [&layers, index, end, screened, &route](Request& r) {
        return run_chain(layers, index + 1, end, screened, route, r);
    };
    co_return co_await layers[index].layer(request, next);
}

}  // namespace

Response error_response(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const HttpError& e) {
        std::string body =
            e.detail_is_json() ? "{\"detail\":" + e.detail() + "}" : json_text(json{{"detail", e.detail()}});
        return Response::json_text(e.status(), std::move(body));
    } catch (const ValidationError& e) {
        json list = json::array();
        for (const auto& p : e.problems()) {
            json loc = json::array();
            for (const auto& part : p.loc) {
                std::visit([&](const auto& v) { loc.push_back(v); }, part);
            }
            list.push_back(json{{"loc", std::move(loc)}, {"msg", p.msg}, {"type", p.type}});
        }
        return Response::json_text(422, json_text(json{{"detail", std::move(list)}}));
    } catch (const UserError& e) {
        return Response::detail(400, e.what());
    } catch (const std::exception& e) {
        log::get("httpd")->error("Unhandled error while answering a request: {}", e.what());
    } catch (...) {
        log::get("httpd")->error("Unhandled error of unknown type while answering a request");
    }
    return Response::json_text(500, R"({"detail":"Internal Server Error"})");
}

App::App() = default;

App::~App() {
    while (!held_.empty()) held_.pop_back();
}

void App::use(Middleware layer) { layers_.push_back({std::move(layer), nullptr}); }

void App::use_head_check(HeadCheck check) {
    layers_.push_back({nullptr, std::move(check)});
    screened_layers_ = layers_.size();
}

Task<std::optional<Response>> App::screen(Request& request) {
    if (screened_layers_ == 0) co_return std::nullopt;
    bool passed = false;
    Handler pass = [&passed](Request&) -> Task<Response> {
        passed = true;
        co_return Response{};
    };
    Response answer;
    try {
        answer = co_await run_chain(layers_, 0, screened_layers_, false, pass, request);
    } catch (...) {
        answer = error_response(std::current_exception());
    }
    if (passed) co_return std::nullopt;
    co_return answer;
}

void App::on_startup(std::function<Task<void>()> step) { startup_.push_back(std::move(step)); }

Task<void> App::run_startup() {
    for (auto& step : startup_) co_await step();
}

App::BodyPlan App::body_plan(const Request& request, std::uint64_t default_limit) const {
    auto m = router_.match(request.method, request.path);
    if (!m.route) return {default_limit, false};
    return {m.route->info.max_body ? m.route->info.max_body : default_limit, m.route->info.stream_body};
}

Task<Response> App::handle(Request& request, bool screened) {
    auto m = router_.match(request.method, request.path);
    Handler route;
    if (m.route) {
        request.params = std::move(m.params);
        route = m.route->handler;
        // In-process requests carry their body as text; streaming routes read it the same way as from a socket.
        if (m.route->info.stream_body && !request.body_source) {
            request.body_source = text_body_source(std::move(request.body));
            request.body.clear();
        }
    } else if (m.status == 405) {
        route = [allow = m.allow](Request&) -> Task<Response> {
            Response r = Response::detail(405, "Method Not Allowed");
            r.headers.set("allow", allow);
            co_return r;
        };
    } else {
        route = [](Request&) -> Task<Response> { co_return Response::detail(404, "Not Found"); };
    }
    try {
        co_return co_await run_chain(layers_, 0, layers_.size(), screened, route, request);
    } catch (...) {
        // A layer itself failed: the same mapping applies at the edge.
        co_return error_response(std::current_exception());
    }
}

}  // namespace kelvo::httpd
