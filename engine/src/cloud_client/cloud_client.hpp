#pragma once
// The engine's client of the hosted cloud service: where the service lives (and whether that address may be
// trusted), and one JSON call to it carrying the signed-in user's bearer token.
//
// Nothing is cached: `cloud-config.json` beside the engine program and the environment are read again on
// every call, so an edited file counts from the next call on. Errors are kelvo::HttpError with the status
// and detail the engine answers.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace boost::asio {
class thread_pool;
}

namespace kelvo::cloud_client {

/// Where the engine runs from. `current()` is the real one; tests build their own.
struct Installation {
    /// True in the shipped program (built with KELVO_PACKAGED): only `cloud-config.json` counts, and only an
    /// https address passes. A developer build also honours VARAVEDA_CLOUD_API_URL and VARAVEDA_EMULATORS.
    bool packaged = false;
    /// The folder of the engine program, where `cloud-config.json` lies.
    std::filesystem::path program_dir;

    static Installation current();
};

/// Whether the engine was built as the shipped program.
bool packaged();

/// Whether the hosted service is in use: always when packaged; else when VARAVEDA_CLOUD_API_URL is set and
/// not empty, or `cloud-config.json` is a regular file in the program folder (its content is not read).
bool required(const Installation& where = Installation::current());

/// The service's base address with every trailing "/" removed. Raises HttpError 503 "Cloud service is not
/// configured. See FIREBASE_SETUP.md." without an address, and 503 "Cloud service configuration is invalid."
/// for an address that is not https with a host (plain http only for 127.0.0.1 and localhost with
/// VARAVEDA_EMULATORS "1" in a developer build), that carries user information, a query or a fragment, or
/// when `cloud-config.json` cannot be read as a JSON object whose `api_url` (when present) is text.
std::string endpoint(const Installation& where = Installation::current());

/// The JSON value of one reply of the service. 2xx: the parsed body (502 "The cloud request failed. Check
/// the service configuration." when it is not JSON). Otherwise HttpError with the reply's status when it is
/// 400-599, else 502, and the body's `detail` (any JSON value), "The cloud request failed." when a JSON
/// body has none, or "The cloud request failed. Check the service configuration." when the body is not JSON.
nlohmann::ordered_json response_data(int status, std::string_view body);

/// The exact bytes `call` sends for `body`: compact JSON, keys in their order, every non-ASCII character as
/// a lower-case \u escape.
std::string request_body(const nlohmann::ordered_json& body);

struct CallOptions {
    /// The caller's Authorization header as the front end sent it; sent when not empty.
    std::string authorization;
    /// A POST body; none sends a GET.
    std::optional<nlohmann::ordered_json> body;
    /// Calls that need no sign-in.
    bool is_public = false;
};

/// One request to the service at `endpoint()` + `path` (`path` starts with "/"), performed on `pool` and
/// awaited from the loop. Before anything is sent: the 503s of `endpoint`, then 401 "Sign in with a
/// verified Firebase account to use cloud chapters." for a call that is not public whose authorization does
/// not begin with "Bearer ". No redirect is followed, no proxy or certificate bundle from the environment is
/// used, and each wait (connecting, every read and write) may last 570 s. Any transport failure raises 503
/// "The cloud service could not be reached. Please retry."; a reply goes through `response_data`. Nothing is
/// logged and nothing is retried.
boost::asio::awaitable<nlohmann::ordered_json> call(std::string path, CallOptions options,
                                                    boost::asio::thread_pool& pool,
                                                    Installation where = Installation::current());

/// `call` for this installation, on the engine's I/O pool.
boost::asio::awaitable<nlohmann::ordered_json> call(std::string path, CallOptions options = {});

}  // namespace kelvo::cloud_client
