#include "httpd/openapi.hpp"

#include <cctype>

namespace kelvo::httpd {

namespace {

using json = nlohmann::ordered_json;

std::string title_case(std::string_view name) {
    std::string out;
    bool start = true;
    for (char c : name) {
        if (c == '_' || c == '.') {
            out += ' ';
            start = true;
        } else {
            out += start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
            start = false;
        }
    }
    return out;
}

std::string operation_name(const Route& route) {
    if (!route.info.name.empty()) return route.info.name;
    std::string out;
    for (char c : route.pattern) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return out;
}

std::string operation_id(const Route& route, std::string_view method) {
    std::string id = operation_name(route) + "_";
    for (char c : route.pattern) id += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    id += '_';
    for (char c : method) id += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return id;
}

json ref(const std::string& name) { return json{{"$ref", "#/components/schemas/" + name}}; }

json validation_schemas() {
    json problem = {
        {"properties",
         {{"loc", {{"items", {{"anyOf", json::array({{{"type", "string"}}, {{"type", "integer"}}})}}},
                   {"type", "array"},
                   {"title", "Location"}}},
          {"msg", {{"type", "string"}, {"title", "Message"}}},
          {"type", {{"type", "string"}, {"title", "Error Type"}}}}},
        {"type", "object"},
        {"required", json::array({"loc", "msg", "type"})},
        {"title", "ValidationError"}};
    json error = {{"properties", {{"detail", {{"items", ref("ValidationError")}, {"type", "array"}, {"title", "Detail"}}}}},
                  {"type", "object"},
                  {"title", "HTTPValidationError"}};
    return json{{"HTTPValidationError", error}, {"ValidationError", problem}};
}

}  // namespace

json openapi_document(const Router& router, std::string_view title, std::string_view version, const json& schemas) {
    json paths = json::object();
    bool any_validation = false;
    for (const auto& route : router.routes()) {
        if (!route.info.documented || route.is_mount) continue;
        std::string path;
        json params = json::array();
        for (const auto& t : route.tokens) {
            if (t.kind == Route::Token::literal) {
                path += t.text;
                continue;
            }
            path += "{" + t.text + "}";
            params.push_back({{"name", t.text},
                              {"in", "path"},
                              {"required", true},
                              {"schema", {{"type", "string"}, {"title", title_case(t.text)}}}});
        }
        for (const auto& q : route.info.query_params) {
            params.push_back({{"name", q}, {"in", "query"}, {"required", false}, {"schema", {{"title", title_case(q)}}}});
        }
        json& item = paths[path];
        if (item.is_null()) item = json::object();
        for (const auto& method : route.methods) {
            json op = {{"summary", title_case(operation_name(route))}, {"operationId", operation_id(route, method)}};
            if (!params.empty()) op["parameters"] = params;
            if (!route.info.body_schema.empty()) {
                op["requestBody"] = {{"content", {{"application/json", {{"schema", ref(route.info.body_schema)}}}}},
                                     {"required", true}};
            } else if (!route.info.body_media_type.empty()) {
                op["requestBody"] = {{"content", {{route.info.body_media_type, {{"schema", {{"type", "object"}}}}}}},
                                     {"required", true}};
            }
            json answer = json::object();
            if (!route.info.answer_schema.empty()) {
                answer = route.info.answer_is_list ? json{{"type", "array"}, {"items", ref(route.info.answer_schema)}}
                                                   : ref(route.info.answer_schema);
            }
            json responses = {{"200", {{"description", "Successful Response"},
                                       {"content", {{"application/json", {{"schema", answer}}}}}}}};
            if (!params.empty() || op.contains("requestBody")) {
                any_validation = true;
                responses["422"] = {{"description", "Validation Error"},
                                    {"content", {{"application/json", {{"schema", ref("HTTPValidationError")}}}}}};
            }
            op["responses"] = std::move(responses);
            std::string key;
            for (char c : method) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            item[key] = std::move(op);
        }
    }
    json doc = {{"openapi", "3.1.0"}, {"info", {{"title", title}, {"version", version}}}, {"paths", std::move(paths)}};
    json components = schemas.is_object() ? schemas : json::object();
    if (any_validation) {
        // Held in a variable: a temporary in the range expression would be gone before the loop reads it.
        const json extra = validation_schemas();
        for (auto& [k, v] : extra.items()) {
            if (!components.contains(k)) components[k] = v;
        }
    }
    if (!components.empty()) doc["components"] = {{"schemas", std::move(components)}};
    return doc;
}

}  // namespace kelvo::httpd
