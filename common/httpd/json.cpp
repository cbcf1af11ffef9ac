#include "httpd/json.hpp"

#include <optional>

#include "async/pools.hpp"
#include "errors/errors.hpp"

namespace kelvo::httpd {

namespace {

using json = nlohmann::ordered_json;

// The offset of the first bracket that opens a level deeper than `limit`, if any. Copying, comparing,
// validating and writing a document all recurse once per level, so depth is refused before any of them.
std::optional<std::size_t> too_deep_at(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_text = false, escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_text) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_text = false;
            continue;
        }
        if (c == '"') {
            in_text = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return i;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return std::nullopt;
}

}  // namespace

std::string json_text(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Response json_response(const nlohmann::ordered_json& value, int status) {
    return Response::json_text(status, json_text(value));
}

nlohmann::ordered_json parse_json_document(std::string_view text) {
    if (auto at = too_deep_at(text, kMaxJsonDepth)) {
        throw ValidationError({Problem{{std::string("body"), static_cast<long long>(*at)},
                                       "JSON nested more than " + std::to_string(kMaxJsonDepth) +
                                           " levels deep is not accepted",
                                       "json_too_deep"}});
    }
    try {
        return json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
        long long at = static_cast<long long>(e.byte > 0 ? e.byte - 1 : 0);
        throw ValidationError({Problem{{std::string("body"), at}, "JSON decode error", "json_invalid"}});
    } catch (const nlohmann::json::out_of_range&) {
        // A number too large for a double (1e999): no field can take it.
        throw ValidationError({Problem{{std::string("body")}, "Input should be a finite number", "finite_number"}});
    }
}

namespace {

struct ParsedBody {
    json value;
    std::exception_ptr error;
};

}  // namespace

nlohmann::ordered_json json_body(const Request& request) {
    if (auto parsed = std::static_pointer_cast<ParsedBody>(request.parsed_body)) {
        if (parsed->error) std::rethrow_exception(parsed->error);
        return std::move(parsed->value);
    }
    return parse_json_document(request.body);
}

Middleware parse_json_bodies_on(boost::asio::thread_pool& pool, std::size_t from_bytes) {
    return [&pool, from_bytes](Request& request, const Next& next) -> Task<Response> {
        if (request.body.size() >= from_bytes && !request.body_source) {
            auto parsed = std::make_shared<ParsedBody>();
            co_await async::run_on(pool, [&request, &parsed] {
                try {
                    parsed->value = parse_json_document(request.body);
                } catch (...) {
                    parsed->error = std::current_exception();
                }
            });
            request.parsed_body = std::move(parsed);
        }
        co_return co_await next(request);
    };
}

}  // namespace kelvo::httpd
