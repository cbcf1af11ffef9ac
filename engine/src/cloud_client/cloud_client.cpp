#include "cloud_client/cloud_client.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/url/parse.hpp>

#include "async/pools.hpp"
#include "errors/errors.hpp"
#include "http_client/http_client.hpp"
#include "sys/files.hpp"
#include "text/dumps.hpp"

namespace kelvo::cloud_client {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

constexpr const char* config_file = "cloud-config.json";
constexpr const char* not_configured = "Cloud service is not configured. See FIREBASE_SETUP.md.";
constexpr const char* invalid_config = "Cloud service configuration is invalid.";
constexpr const char* sign_in_needed = "Sign in with a verified Firebase account to use cloud chapters.";
constexpr const char* unreachable = "The cloud service could not be reached. Please retry.";
constexpr const char* request_failed = "The cloud request failed.";
constexpr const char* check_configuration = "The cloud request failed. Check the service configuration.";

// Each wait of a call (connecting, every read, every write) may take this long; the exchange as a whole has
// no limit, since an analysis can take many minutes.
constexpr std::chrono::seconds phase_timeout{570};

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// The `api_url` of the configuration file: empty without the file or the key.
std::string configured_url(const fs::path& file) {
    if (!sys::is_regular_file(file)) return {};
    std::ifstream in(file, std::ios::binary);
    if (!in.is_open()) throw HttpError(503, invalid_config);
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::string text = buffer.str();
    // A byte-order mark is no part of a JSON text; the parser would skip it silently.
    if (text.starts_with("\xEF\xBB\xBF")) throw HttpError(503, invalid_config);
    json config = json::parse(text, nullptr, false);
    if (config.is_discarded() || !config.is_object()) throw HttpError(503, invalid_config);
    auto it = config.find("api_url");
    if (it == config.end()) return {};
    if (!it->is_string()) throw HttpError(503, invalid_config);
    return it->get<std::string>();
}

bool valid_address(std::string_view value, bool emulator_switch) {
    auto parsed = boost::urls::parse_uri(value);
    if (!parsed) return false;
    const auto& url = *parsed;
    // The URL parser reads "http://127.0.0.1.evil.example" as host 127.0.0.1 followed by the path
    // ".evil.example"; a real path after the authority starts with "/".
    if (!url.encoded_path().empty() && url.encoded_path().front() != '/') return false;
    std::string scheme = lower(url.scheme());
    std::string host = lower(url.encoded_host_address());
    if (host.empty()) return false;
    bool emulator = emulator_switch && (host == "127.0.0.1" || host == "localhost");
    if (scheme != "https" && !(scheme == "http" && emulator)) return false;
    if (!url.user().empty() || !url.password().empty()) return false;
    if (url.has_query() && !url.encoded_query().empty()) return false;
    if (url.has_fragment() && !url.encoded_fragment().empty()) return false;
    if (url.has_port() && !url.port().empty()) {
        std::string_view port = url.port();
        if (port.size() > 5 || std::stoul(std::string(port)) > 65535) return false;
    }
    return true;
}

const char* environment(const char* name) { return std::getenv(name); }

}  // namespace

Installation Installation::current() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return Installation{cloud_client::packaged(), ec ? fs::current_path() : exe.parent_path()};
}

bool packaged() {
#if defined(KELVO_PACKAGED) && KELVO_PACKAGED
    return true;
#else
    return false;
#endif
}

bool required(const Installation& where) {
    if (where.packaged) return true;
    if (const char* url = environment("VARAVEDA_CLOUD_API_URL"); url && *url) return true;
    return sys::is_regular_file(where.program_dir / config_file);
}

std::string endpoint(const Installation& where) {
    std::string value = configured_url(where.program_dir / config_file);
    if (!where.packaged) {
        if (const char* url = environment("VARAVEDA_CLOUD_API_URL")) value = url;
    }
    if (value.empty()) throw HttpError(503, not_configured);
    const char* emulators = where.packaged ? nullptr : environment("VARAVEDA_EMULATORS");
    bool emulator_switch = emulators && std::string_view(emulators) == "1";
    if (!valid_address(value, emulator_switch)) throw HttpError(503, invalid_config);
    while (!value.empty() && value.back() == '/') value.pop_back();
    return value;
}

json response_data(int status, std::string_view body) {
    json value = json::parse(body, nullptr, false);
    bool is_json = !value.is_discarded();
    if (status >= 200 && status <= 299) {
        if (!is_json) throw HttpError(502, check_configuration);
        return value;
    }
    int answer_status = status >= 400 && status <= 599 ? status : 502;
    if (!is_json) throw HttpError(answer_status, check_configuration);
    if (value.is_object()) {
        auto it = value.find("detail");
        if (it != value.end()) {
            if (it->is_string()) throw HttpError(answer_status, it->get<std::string>());
            throw HttpError(answer_status, it->dump(), true);
        }
    }
    throw HttpError(answer_status, request_failed);
}

std::string request_body(const json& body) { return text::dumps(body, text::compact_dumps(true)); }

boost::asio::awaitable<json> call(std::string path, CallOptions options, boost::asio::thread_pool& pool,
                                  Installation where) {
    std::string base = endpoint(where);
    if (!options.is_public && !options.authorization.starts_with("Bearer ")) throw HttpError(401, sign_in_needed);

    http_client::Request request;
    request.url = base + path;
    if (!options.authorization.empty()) request.headers.emplace_back("Authorization", options.authorization);
    if (options.body) {
        request.method = "POST";
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = request_body(*options.body);
    }
    request.connect_timeout = phase_timeout;
    request.idle_timeout = phase_timeout;
    request.max_redirects = 0;
    request.trust_env = false;

    http_client::Response reply;
    try {
        reply = co_await http_client::fetch(std::move(request), pool);
    } catch (const http_client::TransportError&) {
        throw HttpError(503, unreachable);
    }
    co_return response_data(reply.status, reply.body);
}

boost::asio::awaitable<json> call(std::string path, CallOptions options) {
    return call(std::move(path), std::move(options), async::io_pool(), Installation::current());
}

}  // namespace kelvo::cloud_client
