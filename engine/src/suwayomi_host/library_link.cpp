#include "suwayomi_host/library_link.hpp"

#include <nlohmann/json.hpp>

#include "http_client/http_client.hpp"
#include "text/text.hpp"

namespace kelvo::suwayomi_host::library {
namespace {

using nlohmann::json;

bool empty_value(const json& v) {
    if (v.is_null()) return true;
    if (v.is_boolean()) return !v.get<bool>();
    if (v.is_number()) return v == 0;
    if (v.is_array() || v.is_object() || v.is_string()) return v.empty();
    return false;
}

boost::asio::awaitable<json> gql(std::string base, std::string query, json variables = json::object()) {
    http_client::Request request;
    request.method = "POST";
    request.url = base + "/api/graphql";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = json{{"query", query}, {"variables", variables}}.dump();
    request.connect_timeout = std::chrono::seconds(10);
    request.idle_timeout = std::chrono::seconds(120);
    request.max_redirects = 20;
    http_client::Response response;
    try {
        response = co_await http_client::fetch(std::move(request));
    } catch (const http_client::TransportError& e) {
        using http_client::ErrorKind;
        if (e.kind() == ErrorKind::could_not_connect || e.kind() == ErrorKind::tls_failure)
            throw LibraryError("Suwayomi isn't running at " + base +
                               ". Start the Suwayomi server, or check its address in Settings.");
        throw LibraryError("Could not reach Suwayomi at " + base + ": " + e.what());
    }
    if (response.status == 401)
        throw LibraryError("Suwayomi asked for a login. Add its username and password in Settings.");
    if (response.status != 200)
        throw LibraryError("Suwayomi answered " + std::to_string(response.status) + ": " +
                           text::cp_slice(text::decode_lossy(response.body), 0, 200));
    json answer = json::parse(response.body);
    if (answer.is_object() && answer.contains("errors") && !empty_value(answer["errors"])) {
        std::string joined;
        for (const auto& entry : answer["errors"]) {
            if (!joined.empty()) joined += "; ";
            joined += entry.is_object() && entry.contains("message") && entry["message"].is_string()
                          ? entry["message"].get<std::string>()
                          : std::string("error");
        }
        throw LibraryError("Suwayomi: " + text::cp_slice(joined, 0, 400));
    }
    if (!answer.is_object() || !answer.contains("data") || empty_value(answer["data"])) co_return json::object();
    co_return answer["data"];
}

}  // namespace

std::string loopback(int port) { return "http://127.0.0.1:" + std::to_string(port); }

boost::asio::awaitable<void> about(std::string base) {
    json data = co_await gql(std::move(base), "{ aboutServer { name version buildType } }");
    (void)data.at("aboutServer");
}

boost::asio::awaitable<std::vector<std::string>> store_urls(std::string base) {
    json data = co_await gql(std::move(base), "{ extensionStores { nodes { indexUrl name } } }");
    std::vector<std::string> urls;
    for (const auto& node : data.at("extensionStores").at("nodes")) urls.push_back(node.at("indexUrl").get<std::string>());
    co_return urls;
}

boost::asio::awaitable<void> add_store(std::string base, std::string index_url) {
    json variables{{"url", std::move(index_url)}};
    co_await gql(std::move(base),
                 "mutation($url: String!) { addExtensionStore(input: {indexUrl: $url}) { clientMutationId } }",
                 std::move(variables));
}

boost::asio::awaitable<void> refresh_extensions(std::string base) {
    json data = co_await gql(std::move(base),
                             "mutation { fetchExtensions(input: {}) { extensions { pkgName name lang iconUrl "
                             "versionName isInstalled hasUpdate isNsfw isObsolete } } }");
    (void)data.at("fetchExtensions").at("extensions");
}

}  // namespace kelvo::suwayomi_host::library
