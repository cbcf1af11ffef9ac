// Routing, request layers and error answers, through the in-process application.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "errors/errors.hpp"
#include "httpd/app.hpp"
#include "httpd/cors.hpp"
#include "httpd/form.hpp"
#include "httpd/json.hpp"
#include "httpd/testing.hpp"

namespace kelvo::httpd {
namespace {

using json = nlohmann::ordered_json;

// A route that answers its name and path parameters.
Handler echo(std::string name) {
    // The name is copied into the closure, and a coroutine lambda reads its captures from the
    // closure, so the handler must outlive the task it returns. Starting from json::object() makes
    // a route without parameters print {} rather than null.
    return [name](Request& r) -> Task<Response> {
        json params = json::object();
        for (const auto& [k, v] : r.params) params[k] = v;
        co_return httpd::json_response({{"route", name}, {"params", params}});
    };
}

// Builds the routing table that the cases below depend on. The order of registration is part of
// the test: "/api/settings" is registered twice to show that the first one wins, and "/plain/{id}"
// lies outside "/api/" so that the catch-all cannot hide a 405.
App make_app() {
    App app;
    auto& r = app.router();
    r.get("/api/", echo("root"));
    r.get("/api/settings", echo("settings-first"));
    r.get("/api/settings", echo("settings-second"));
    r.post("/api/projects/{pid}/chapters/bulk", echo("bulk"));
    r.del("/api/projects/{pid}/chapters/{cid}", echo("delete-chapter"));
    r.get("/api/export/{pid}/script.txt", echo("script-txt"));
    r.get("/api/files/{rest:path}", echo("files"));
    r.put("/plain/{id}", echo("plain"));
    r.mount("/api/static", echo("static"));
    // This must stay last, because placed earlier it would take the requests of the "/api/" routes
    // after it. It does not list OPTIONS, so OPTIONS on "/api/" gets 405, while DELETE on
    // "/api/settings" lands here and gets 404.
    r.add({"GET", "POST", "PUT", "PATCH", "DELETE"}, "/api/{unused:path}",
          [](Request&) -> Task<Response> { co_return Response::detail(404, "Not Found"); });
    return app;
}

// The body is compared as exact text, so key order and spacing count.
struct RouteCase {
    std::string method, target;
    int status;
    std::string body;  // expected JSON answer
};

TEST(Router, MatchesInRegistrationOrderOnTheDecodedPath) {
    App app = make_app();
    // Parameters hold decoded text: "c%C3%A9" arrives as "cé". A ":path" parameter spans slashes
    // and may be empty, so "a/b%2Fc" gives "a/b/c" and "/api/files/" gives "". A mount takes POST
    // as well and hands on the remainder as "path". In the DELETE case "cid" is printed before
    // "pid", although the pattern names them the other way round.
    const std::vector<RouteCase> cases = {
        {"GET", "/api/", 200, R"({"route":"root","params":{}})"},
        {"HEAD", "/api/", 200, R"({"route":"root","params":{}})"},
        {"GET", "/api/settings", 200, R"({"route":"settings-first","params":{}})"},
        {"POST", "/api/projects/p1/chapters/bulk", 200, R"({"route":"bulk","params":{"pid":"p1"}})"},
        {"DELETE", "/api/projects/p%201/chapters/c%C3%A9", 200,
         R"({"route":"delete-chapter","params":{"cid":"cé","pid":"p 1"}})"},
        {"GET", "/api/export/p9/script.txt?x=1", 200, R"({"route":"script-txt","params":{"pid":"p9"}})"},
        {"GET", "/api/files/a/b%2Fc", 200, R"({"route":"files","params":{"rest":"a/b/c"}})"},
        {"GET", "/api/files/", 200, R"({"route":"files","params":{"rest":""}})"},
        {"POST", "/api/static/x/y.png", 200, R"({"route":"static","params":{"path":"x/y.png"}})"},
        // Wrong method on a known API path, a trailing slash, an unknown path: the catch-all answers 404.
        {"DELETE", "/api/settings", 404, R"({"detail":"Not Found"})"},
        {"GET", "/api/settings/", 404, R"({"detail":"Not Found"})"},
        {"GET", "/api/projects/p1/chapters", 404, R"({"detail":"Not Found"})"},
        {"GET", "/api", 404, R"({"detail":"Not Found"})"},
        // An encoded slash is a slash once decoded: "{pid}" never spans it.
        {"DELETE", "/api/projects/a%2Fb/chapters/c", 404, R"({"detail":"Not Found"})"},
        // Outside the catch-all: 405 for a known path, 404 for an unknown one.
        {"GET", "/plain/7", 405, R"({"detail":"Method Not Allowed"})"},
        {"OPTIONS", "/api/", 405, R"({"detail":"Method Not Allowed"})"},
        {"GET", "/elsewhere", 404, R"({"detail":"Not Found"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        Response res = call(app, make_request(c.method, c.target));
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.body_text(), c.body);
    }
    // A 405 also has to name the method that the path does accept.
    EXPECT_EQ(call(app, make_request("GET", "/plain/7")).headers.get("allow"), "PUT");
}

TEST(Router, RefusesMalformedPatterns) {
    Router r;
    // In turn: no leading slash, an unclosed brace, an unknown parameter kind, a path parameter
    // that is not last, and a parameter without a name.
    for (const char* p : {"api/x", "/api/{x", "/api/{x:int}", "/api/{rest:path}/more", "/api/{}"}) {
        SCOPED_TRACE(p);
        EXPECT_THROW(r.get(p, echo("x")), std::invalid_argument);
    }
}

TEST(Request, TargetIsDecodedAndQueryParsed) {
    // "%ZZ" is not a hex escape and stays as written, while the lone "%C3" starts a UTF-8 sequence
    // that never ends and becomes the replacement character U+FFFD. In the query, '+' means a
    // space, and "%26" is decoded only after splitting, so its '&' separates nothing.
    Request r = make_request("GET", "/a%20b/%E2%82%AC/%ZZ/%C3?q=a+b&e=%26&flag&q=2");
    EXPECT_EQ(r.raw_path, "/a%20b/%E2%82%AC/%ZZ/%C3");
    EXPECT_EQ(r.path, "/a b/\xE2\x82\xAC/%ZZ/\xEF\xBF\xBD");
    // Repeated names are kept in order, and "flag", which has no '=', is dropped.
    std::vector<std::pair<std::string, std::string>> q = {{"q", "a b"}, {"e", "&"}, {"q", "2"}};
    EXPECT_EQ(r.query, q);
    // With "q" given twice, the first value is returned.
    EXPECT_EQ(r.query_param("q"), "a b");
    EXPECT_FALSE(r.query_param("flag"));
    std::vector<std::string_view> segs = {"a b", "\xE2\x82\xAC", "%ZZ", "\xEF\xBF\xBD"};
    EXPECT_EQ(r.segments(), segs);
}

// Problems are thrown from a route; the answer never carries the offending input.
TEST(Errors, BecomeJsonAnswers) {
    struct Case {
        std::function<void()> raise;
        int status;
        std::string body;
    };
    // The `true` passed to the second HttpError marks its text as finished JSON, which goes into
    // "detail" as an object instead of a quoted string. The last two cases must give the same
    // neutral 500: the exception's message is withheld, and a thrown int, which has no message at
    // all, is caught too.
    const std::vector<Case> cases = {
        {[] { throw HttpError(404, "Project not found"); }, 404, R"({"detail":"Project not found"})"},
        {[] { throw HttpError(409, R"({"reason":"busy","ids":[1]})", true); }, 409,
         R"({"detail":{"reason":"busy","ids":[1]}})"},
        {[] { throw UserError("Upload panels first"); }, 400, R"({"detail":"Upload panels first"})"},
        {[] {
             throw ValidationError({Problem{{std::string("body"), std::string("title")}, "Field required", "missing"},
                                    Problem{{std::string("body"), 3LL}, "Too long", "too_long"}});
         },
         422,
         R"({"detail":[{"loc":["body","title"],"msg":"Field required","type":"missing"},)"
         R"({"loc":["body",3],"msg":"Too long","type":"too_long"}]})"},
        {[] { throw std::runtime_error("secret path /home/x exploded"); }, 500,
         R"({"detail":"Internal Server Error"})"},
        {[] { throw 42; }, 500, R"({"detail":"Internal Server Error"})"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        // A new App for each case is needed because they all register "/x", and in a shared router
        // the first registration would answer for the others.
        App app;
        app.router().get("/x", [raise = cases[i].raise](Request&) -> Task<Response> {
            raise();
            // Never reached, but the co_return makes this lambda a coroutine, so the exception is
            // raised inside the task.
            co_return Response::detail(200, "unreachable");
        });
        Response res = call(app, make_request("GET", "/x"));
        EXPECT_EQ(res.status, cases[i].status);
        EXPECT_EQ(res.body_text(), cases[i].body);
        EXPECT_EQ(res.headers.get("content-type"), "application/json");
    }
}

TEST(Errors, InvalidJsonBodyIs422WithoutEchoingInput) {
    App app;
    app.router().post("/x", [](Request& r) -> Task<Response> { co_return json_response(json_body(r)); });
    Response ok = call(app, make_request("POST", "/x", R"({"a":"é","b":[1,2.5]})"));
    // Key order, number form and the unescaped "é" must survive the round trip.
    EXPECT_EQ(ok.body_text(), R"({"a":"é","b":[1,2.5]})");
    Response bad = call(app, make_request("POST", "/x", R"({"secret": nope})"));
    EXPECT_EQ(bad.status, 422);
    EXPECT_EQ(bad.body_text().find("nope"), std::string::npos);
    EXPECT_NE(bad.body_text().find(R"("type":"json_invalid")"), std::string::npos);
}

// Layers run outermost first, see the route's answer (errors included) on the way out, and may answer
// themselves; an error thrown by a layer is answered at the edge.
TEST(Layers, RunInOrderAndWrapTheRoute) {
    App app;
    std::vector<std::string> trace;
    // Makes a layer that logs "name>" on the way in and "<name" on the way out. The name is copied
    // into the inner lambda because the parameter is gone once this call returns, whereas the
    // trace is shared by reference with the layers, the route and the checks.
    auto layer = [&trace](std::string name) {
        return [&trace, name](Request& r, const Next& next) -> Task<Response> {
            trace.push_back(name + ">");
            // Answering here skips next(), so neither the route nor this layer's own "<" entry
            // appears in the trace. An absent header compares unequal to the name, so ordinary
            // requests pass through.
            if (r.headers.get("x-stop") == name) co_return Response::detail(409, "stopped by " + name);
            if (r.headers.get("x-throw") == name) throw HttpError(403, "Untrusted local request.");
            // An error thrown by the route arrives here as a finished response, so the lines below
            // still run. An error thrown by an inner layer passes through this co_await as an
            // exception and skips them.
            Response res = co_await next(r);
            res.headers.add("x-seen", name);
            trace.push_back("<" + name);
            co_return res;
        };
    };
    // The layer added first is the outermost.
    app.use(layer("outer"));
    app.use(layer("inner"));
    app.router().get("/ok", [&trace](Request&) -> Task<Response> {
        trace.push_back("route");
        co_return json_response({{"ok", true}});
    });
    app.router().get("/fail", [](Request&) -> Task<Response> {
        throw HttpError(404, "Chapter not found");
        // Unreachable, but needed to make the handler a coroutine.
        co_return Response{};
    });

    struct Case {
        std::string path;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
        std::string body;
        std::vector<std::string> trace;
    };
    // The traces tell the cases apart. A route's error and an unmatched path both unwind through
    // the two layers. A stop in "inner" still returns through "outer", while a throw in "inner"
    // leaves no "<" entry at all.
    const std::vector<Case> cases = {
        {"/ok", {}, 200, R"({"ok":true})", {"outer>", "inner>", "route", "<inner", "<outer"}},
        {"/fail", {}, 404, R"({"detail":"Chapter not found"})", {"outer>", "inner>", "<inner", "<outer"}},
        {"/missing", {}, 404, R"({"detail":"Not Found"})", {"outer>", "inner>", "<inner", "<outer"}},
        {"/ok", {{"x-stop", "inner"}}, 409, R"({"detail":"stopped by inner"})", {"outer>", "inner>", "<outer"}},
        {"/ok", {{"x-throw", "inner"}}, 403, R"({"detail":"Untrusted local request."})", {"outer>", "inner>"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The trace is shared by all cases, so entries of the previous request have to go first.
        trace.clear();
        Response res = call(app, make_request("GET", c.path, "", c.headers));
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.body_text(), c.body);
        EXPECT_EQ(trace, c.trace);
    }
}

TEST(Cors, AnswersPreflightsAndMarksAllowedOrigins) {
    App app;
    app.use(cors({{"studio://app", "http://127.0.0.1:8776"}}));
    int reached = 0;
    app.router().get("/api/", [&reached](Request&) -> Task<Response> {
        ++reached;
        co_return json_response({{"message", "hi"}});
    });
    struct Case {
        std::string method, origin;
        bool preflight;
        int status;
        std::optional<std::string> allow_origin;
    };
    // An unlisted origin does not block a plain GET: the route runs and answers 200, only without
    // the allow header, and it is the browser that then withholds the answer from the page. A
    // preflight from such an origin is refused with 400.
    const std::vector<Case> cases = {
        {"GET", "studio://app", false, 200, "studio://app"},
        {"GET", "http://evil.example", false, 200, std::nullopt},
        {"GET", "", false, 200, std::nullopt},
        {"OPTIONS", "http://127.0.0.1:8776", true, 200, "http://127.0.0.1:8776"},
        {"OPTIONS", "http://evil.example", true, 400, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.origin);
        std::vector<std::pair<std::string, std::string>> h;
        // An empty origin stands for a request that sends no Origin header at all.
        if (!c.origin.empty()) h.emplace_back("Origin", c.origin);
        // The Access-Control-Request-Method header is what makes an OPTIONS request a preflight.
        if (c.preflight) {
            h.emplace_back("Access-Control-Request-Method", "PUT");
            h.emplace_back("Access-Control-Request-Headers", "authorization,content-type");
        }
        reached = 0;
        Response res = call(app, make_request(c.method, "/api/", "", h));
        EXPECT_EQ(res.status, c.status);
        auto allow = res.headers.get("access-control-allow-origin");
        // The header value is copied into a string so that a missing header and a present one
        // compare as the same optional type.
        EXPECT_EQ(allow ? std::optional<std::string>(std::string(*allow)) : std::nullopt, c.allow_origin);
        // The layer answers preflights itself, so the route must not run for them, whether they
        // are allowed or refused.
        EXPECT_EQ(reached, c.preflight ? 0 : 1);
        if (c.preflight && c.status == 200) {
            // The requested header names come back as they were sent. Browsers do not accept a "*"
            // as a wildcard here when credentials are allowed.
            EXPECT_EQ(res.headers.get("access-control-allow-headers"), "authorization,content-type");
            EXPECT_EQ(res.headers.get("access-control-allow-credentials"), "true");
        }
    }
}

// Forms are read the same way whether the route streams its body or gets it whole.
TEST(Forms, ReadFromStreamedAndWholeBodies) {
    const std::string body =
        "--XyZ\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nCh 1\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"files\"; filename=\"a.png\"\r\n"
        "Content-Type: image/png\r\n\r\nPNGDATA\r\n--XyZ--\r\n";
    App app;
    // One handler serves both routes, so a difference in the answers can only come from how the
    // body is delivered. A part without a filename is listed with "" in that place.
    auto describe = [](Request& r) -> Task<Response> {
        // The limit of 10 lets the 7 bytes of "PNGDATA" through and refuses the 16 bytes of
        // "PNGDATA-TOO-LONG" with 413.
        auto parts = co_await read_form(r, {.max_file_bytes = 10});
        json out = json::array();
        for (const auto& p : parts) out.push_back({p.name(), p.filename().value_or(""), p.read()});
        co_return json_response(out);
    };
    app.router().post("/stream", describe, {.stream_body = true});
    app.router().post("/whole", describe);
    struct Case {
        std::string path, content_type, body;
        int status;
        std::string answer;
    };
    // The quoted boundary must work like the bare one. Cutting 9 characters removes exactly the
    // closing "--XyZ--" and its line break, so the form is unfinished and gets 400. An empty
    // `answer` means that only the status is checked.
    const std::vector<Case> cases = {
        {"/stream", "multipart/form-data; boundary=XyZ", body, 200, R"([["title","","Ch 1"],["files","a.png","PNGDATA"]])"},
        {"/whole", "multipart/form-data; boundary=\"XyZ\"", body, 200, R"([["title","","Ch 1"],["files","a.png","PNGDATA"]])"},
        {"/stream", "application/json", body, 400, ""},
        {"/stream", "multipart/form-data; boundary=XyZ", body.substr(0, body.size() - 9), 400, ""},
        {"/stream", "multipart/form-data; boundary=XyZ", std::string(body).replace(body.find("PNGDATA"), 7, "PNGDATA-TOO-LONG"), 413, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.content_type + " " + std::to_string(c.status));
        Response res = call(app, make_request("POST", c.path, c.body, {{"Content-Type", c.content_type}}));
        EXPECT_EQ(res.status, c.status) << res.body_text();
        if (!c.answer.empty()) {
            EXPECT_EQ(res.body_text(), c.answer);
        }
    }
}

TEST(Cors, OriginListsSplitAtEveryCommaWithoutTrimming) {
    using V = std::vector<std::string>;
    // An empty text gives no entries rather than one empty entry, but a lone comma gives two empty
    // ones.
    EXPECT_EQ(split_origins(""), V{});
    EXPECT_EQ(split_origins("*"), V{"*"});
    EXPECT_EQ(split_origins("http://a,http://b"), (V{"http://a", "http://b"}));
    // The space after the comma stays part of the second origin.
    EXPECT_EQ(split_origins("http://a, http://b"), (V{"http://a", " http://b"}));
    EXPECT_EQ(split_origins(","), (V{"", ""}));
}

}  // namespace
}  // namespace kelvo::httpd
