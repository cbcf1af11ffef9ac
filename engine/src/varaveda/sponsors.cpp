#include "varaveda/sponsors.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/url/parse.hpp>

#include "cloud_client/cloud_client.hpp"
#include "httpd/json.hpp"
#include "log/log.hpp"
#include "text/text.hpp"

namespace kelvo::varaveda {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

constexpr std::array<std::string_view, 6> members = {"id", "name", "headline", "category", "url", "image_url"};
constexpr std::array<std::string_view, 3> categories = {"anime", "kelvo", "creator_gear"};
constexpr std::size_t max_url_length = 2083;

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

bool text_of_length(const json& value, std::size_t min, std::size_t max) {
    if (!value.is_string()) return false;
    std::size_t n = text::cp_len(value.get_ref<const std::string&>());
    return n >= min && n <= max;
}

// The scheme of an absolute http or https address with a host, in lower case; empty when it is none.
std::string web_scheme(const json& value) {
    if (!value.is_string()) return {};
    const auto& s = value.get_ref<const std::string&>();
    if (s.empty() || text::cp_len(s) > max_url_length) return {};
    auto url = boost::urls::parse_uri(s);
    if (!url || url->encoded_host().empty()) return {};
    std::string scheme = lower(url->scheme());
    return scheme == "http" || scheme == "https" ? scheme : std::string();
}

std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) return std::nullopt;
    std::stringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return buffer.str();
}

json invalid_file() {
    log::get("varaveda")->warn("Sponsor configuration is invalid; leaving the placement empty.");
    return json::array();
}

fs::path sponsors_file(const fs::path& data_dir) {
    if (const char* path = std::getenv("VARAVEDA_SPONSORS_FILE")) return fs::path(path);
    return data_dir / "sponsors.json";
}

}  // namespace

std::optional<json> placement(const json& entry) {
    if (!entry.is_object()) return std::nullopt;
    for (const auto& [key, value] : entry.items()) {
        if (std::find(members.begin(), members.end(), key) == members.end()) return std::nullopt;
    }
    for (std::string_view required : {"id", "name", "headline", "category", "url"}) {
        if (!entry.contains(required)) return std::nullopt;
    }
    if (!entry["id"].is_string()) return std::nullopt;
    if (!text_of_length(entry["name"], 1, 80) || !text_of_length(entry["headline"], 1, 120)) return std::nullopt;
    const json& category = entry["category"];
    if (!category.is_string() ||
        std::find(categories.begin(), categories.end(), category.get_ref<const std::string&>()) == categories.end())
        return std::nullopt;
    if (web_scheme(entry["url"]).empty()) return std::nullopt;
    json image = entry.contains("image_url") ? entry["image_url"] : json(nullptr);
    if (!image.is_null() && web_scheme(image).empty()) return std::nullopt;

    json answered = json::object();
    for (std::string_view key : {"id", "name", "headline", "category", "url"}) answered[key] = entry[key];
    answered["image_url"] = image;
    return answered;
}

bool served_placement(const json& p) {
    return web_scheme(p["url"]) == "https" && (p["image_url"].is_null() || web_scheme(p["image_url"]) == "https");
}

json sponsors(const fs::path& data_dir) {
    fs::path path = sponsors_file(data_dir);
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return json::array();

    auto text = read_file(path);
    if (!text || !text::is_valid_utf8(*text) || text->starts_with("\xEF\xBB\xBF")) return invalid_file();
    json doc = json::parse(*text, nullptr, false);
    if (doc.is_discarded() || !doc.is_array()) return invalid_file();

    // Every entry is checked before any is left out: one invalid entry empties the whole list.
    json checked = json::array();
    for (const auto& entry : doc) {
        auto p = placement(entry);
        if (!p) return invalid_file();
        checked.push_back(std::move(*p));
    }
    json kept = json::array();
    for (auto& p : checked) {
        if (served_placement(p)) kept.push_back(std::move(p));
    }
    return kept;
}

httpd::Handler get_sponsors(fs::path data_dir) {
    return [data_dir = std::move(data_dir)](httpd::Request&) -> httpd::Task<httpd::Response> {
        if (!cloud_client::required()) co_return httpd::json_response(json{{"placements", sponsors(data_dir)}});

        cloud_client::CallOptions options{.is_public = true};
        json answer = co_await cloud_client::call("/sponsors", std::move(options));
        // The page shows what it gets: cloud placements pass the same checks as the local file's.
        json kept = json::array();
        if (answer.is_object() && answer.contains("placements") && answer["placements"].is_array()) {
            for (const auto& entry : answer["placements"]) {
                if (auto p = placement(entry); p && served_placement(*p)) kept.push_back(std::move(*p));
            }
        }
        if (!answer.is_object()) answer = json::object();
        answer["placements"] = std::move(kept);
        co_return httpd::json_response(answer);
    };
}

}  // namespace kelvo::varaveda
