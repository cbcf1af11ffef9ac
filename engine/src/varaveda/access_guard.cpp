#include "varaveda/access_guard.hpp"

#include <algorithm>

#include "access_token/access_token.hpp"

namespace kelvo::varaveda {

using httpd::Next;
using httpd::Request;
using httpd::Response;
using httpd::Task;

namespace {

bool is_readiness_probe(const Request& request) {
    return (request.method == "GET" || request.method == "HEAD") && request.path == "/api/";
}

// The token the request offers: the header first, then, for GET and HEAD, the query parameter.
std::optional<std::string> offered_token(const Request& request) {
    if (auto header = request.headers.get(access_token::header)) return std::string(*header);
    if (request.method != "GET" && request.method != "HEAD") return std::nullopt;
    if (auto query = request.query_param(access_token::query_parameter)) return std::string(*query);
    return std::nullopt;
}

void forget_token(Request& request) {
    request.headers.remove(access_token::header);
    std::erase_if(request.query, [](const auto& pair) { return pair.first == access_token::query_parameter; });
}

// True when the head announces a body: no route outside the API takes one, so only the token's holder may
// make the engine read it.
bool announces_body(const Request& request) {
    if (request.headers.get("transfer-encoding")) return true;
    const auto length = request.headers.get("content-length");
    return length && length->find_first_not_of('0') != std::string_view::npos;
}

// The query as the client sent it: by the time the answer comes back, the head check has taken the token
// off the parsed query.
bool address_carries_token(const Request& request) {
    if (request.target.find('?') == std::string::npos) return false;
    Request sent;
    sent.target = request.target;
    httpd::parse_target(sent);
    return sent.query_param(access_token::query_parameter).has_value();
}

}  // namespace

bool needs_access_token(const Request& request) {
    const auto segments = request.segments();
    return (!segments.empty() && segments.front() == "api" && !is_readiness_probe(request)) ||
           announces_body(request);
}

httpd::App::HeadCheck require_access_token(std::string token, TokenlessAdmission admitted) {
    return [token = std::move(token), admitted = std::move(admitted)](Request& request) -> std::optional<Response> {
        const bool needed = needs_access_token(request);
        const std::optional<std::string> offered = offered_token(request);
        forget_token(request);
        request.trusted = offered && access_token::same_secret(*offered, token);
        if (needed && !request.trusted && !(admitted && admitted(request))) {
            return Response::detail(403, "Untrusted local request.");
        }
        return std::nullopt;
    };
}

httpd::Middleware keep_token_addresses_out_of_caches() {
    return [](Request& request, const Next& next) -> Task<Response> {
        const bool carries = address_carries_token(request);
        Response answer = co_await next(request);
        if (carries) answer.headers.set("Cache-Control", "no-store");
        co_return answer;
    };
}

httpd::Middleware prove_engine_identity(std::string token) {
    return [token = std::move(token)](Request& request, const Next& next) -> Task<Response> {
        std::optional<std::string> nonce;
        if (is_readiness_probe(request)) {
            if (auto sent = request.headers.get(access_token::nonce_header);
                sent && !sent->empty() && sent->size() <= access_token::max_nonce_size) {
                nonce = std::string(*sent);
            }
        }
        Response answer = co_await next(request);
        if (nonce && answer.status == 200) {
            answer.headers.set(access_token::proof_header, access_token::proof(token, *nonce));
        }
        co_return answer;
    };
}

}  // namespace kelvo::varaveda
