#pragma once
// The application: a route list, the request layers around it, and the one place where errors become answers.
//
//     kelvo::httpd::App app;
//     app.router().get("/api/", [](Request&) -> Task<Response> { co_return json_response({{"message", "hi"}}); },
//                      {.name = "root"});
//     app.use(cors_layer);          // layers in order, outermost first
//     Response r = co_await app.handle(request);
//
// Errors thrown by a route or a layer become answers (see error_response); `handle` never throws.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "httpd/http.hpp"
#include "httpd/router.hpp"

namespace kelvo::httpd {

/// The answer for an exception: kelvo::HttpError answers its status and {"detail": ...};
/// kelvo::ValidationError answers 422 with the list of problems; kelvo::UserError answers 400 with its
/// message; anything else answers 500 {"detail":"Internal Server Error"} and only the log gets the reason.
Response error_response(std::exception_ptr error);

class App {
public:
    App();
    ~App();

    Router& router() { return router_; }
    const Router& router() const { return router_; }

    /// Appends a request layer. Layers run in the order they were added: the first one added is the outermost.
    void use(Middleware layer);

    /// Judges a request by its head alone: an answer refuses it, nothing lets it through (the check may
    /// change the request, e.g. remove what it has checked).
    using HeadCheck = std::function<std::optional<Response>(Request&)>;
    /// Appends a head check at this place among the layers. A server runs it before it reads the body (see
    /// `screen`), so the layers added before it must judge the head alone too.
    void use_head_check(HeadCheck check);
    /// One place in the chain: a request layer, or a head check.
    struct Layer {
        Middleware layer;
        HeadCheck check;
    };

    /// Runs the layers up to the last head check on a request whose body has not been read: the answer when
    /// one of them answers (a refusal, a CORS preflight), nullopt when the request may go on to `handle` with
    /// `screened` set. Never throws.
    Task<std::optional<Response>> screen(Request& request);

    /// Keeps `state` alive as long as the application; held states are destroyed in reverse order, before
    /// the routes.
    void hold(std::shared_ptr<void> state) { held_.push_back(std::move(state)); }

    /// Adds work that must finish before the server listens. A failure there stops the start.
    void on_startup(std::function<Task<void>()> step);
    Task<void> run_startup();

    /// Answers one request: the route is looked up, the layers run outermost first, then the route (with
    /// its path parameters in request.params). With `screened`, the head checks that `screen` passed are not
    /// run again. Never throws.
    Task<Response> handle(Request& request, bool screened = false);

    /// How the body of `request` is taken (only its method and path are read): the matching route's limit
    /// (else `default_limit`) and whether the route streams it.
    struct BodyPlan {
        std::uint64_t limit;
        bool stream;
    };
    BodyPlan body_plan(const Request& request, std::uint64_t default_limit) const;

private:
    Router router_;
    std::vector<Layer> layers_;
    /// How many layers `screen` runs: up to and including the last head check.
    std::size_t screened_layers_ = 0;
    std::vector<std::function<Task<void>()>> startup_;
    std::vector<std::shared_ptr<void>> held_;
};

}  // namespace kelvo::httpd
