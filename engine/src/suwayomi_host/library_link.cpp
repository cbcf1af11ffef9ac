#include "suwayomi_host/library_link.hpp"

#include <nlohmann/json.hpp>

#include "suwayomi/suwayomi.hpp"

namespace kelvo::suwayomi_host::library {
namespace {

using json = suwayomi::Json;

// One request through the comic-library client, so the host's calls follow its rules (time-outs, redirects
// only on the server's own origin, the same sentences).
boost::asio::awaitable<json> gql(std::string base, std::string query, json variables = json::object()) {
    const suwayomi::Client client(std::move(base));
    try {
        co_return co_await client.gql(std::move(query), std::move(variables));
    } catch (const suwayomi::SuwayomiError& e) {
        throw LibraryError(e.what());
    }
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
