#pragma once
// The engine's client of the hosted cloud service: where the service lives (and whether that address may be
// trusted), one JSON call to it carrying the signed-in user's bearer token, the panel upload that fits a
// chapter into the service's budget, and the analysis and script requests built on them.
//
// Nothing is cached: `cloud-config.json` beside the engine program and the environment are read again on
// every call, so an edited file counts from the next call on. Errors are kelvo::HttpError with the status
// and detail the engine answers.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "errors/errors.hpp"

namespace boost::asio {
class thread_pool;
}

namespace kelvo::models {
struct Chapter;
struct Settings;
}  // namespace kelvo::models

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

/// Largest total number of Base64 characters of one chapter's panels.
inline constexpr std::int64_t UPLOAD_BUDGET = 24'117'248;

/// The panels of one analysis request as Base64 texts, in list order. `panels` is a list of objects whose
/// "file_path" names a stored image (other members are ignored). When no file is over 8 MiB and the Base64
/// total fits UPLOAD_BUDGET the files go as stored, judged from their sizes alone; otherwise up to four passes
/// of (longest edge, JPEG quality) (1100, 90), (1100, 80), (900, 80), (768, 80) each re-encode every stored
/// file (upright by its EXIF orientation, alpha dropped, Lanczos fit, 4:2:0 JPEG with optimised coding and
/// no metadata) and the first pass that fits is returned. Panels of a pass are prepared in parallel on
/// `pool`; the awaiting coroutine only waits. Raises HttpError 400 "A cloud chapter must contain between 1
/// and 200 cut panels." before any file is read, 400 "Use PNG, JPEG or WebP cut panels up to 64 megapixels
/// each.", 400 "A panel could not be prepared for cloud analysis. Check the image file." (the first failing
/// panel in list order decides) and 413 "This chapter is still too large after upload optimization. Split it
/// into smaller chapters; no analysis was submitted.". Reads files only.
boost::asio::awaitable<std::vector<std::string>> upload_panels(nlohmann::ordered_json panels,
                                                               boost::asio::thread_pool& pool);

/// {"provider", "model", "api_key"} from the settings' chosen provider and model; "api_key" is the stored
/// key of that provider, "" for a provider without a key setting.
nlohmann::ordered_json model_choice(const models::Settings& settings);

/// A reply of the service that lacks what the engine relies on (a member missing or of the wrong kind).
class UnexpectedReply : public UserError {
public:
    UnexpectedReply();
};

/// POST /analysis: the panels prepared by `upload_panels` on the CPU pool, then {model choice, "panels",
/// "previous_receipt", "regenerate"} sent with `authorization`. Returns the reply unchanged. Every error of
/// `upload_panels` and `call` reaches the caller; the sign-in rule applies after the panels are prepared.
boost::asio::awaitable<nlohmann::ordered_json> analyze(models::Settings settings, nlohmann::ordered_json panels,
                                                       std::string previous_receipt, std::string authorization,
                                                       bool regenerate = false);

/// POST /script: {model choice, "receipt_id", "panel_keys", "chapter_number"} of a chapter analysed in the
/// cloud; returns the reply's "segments" value. Raises HttpError 400 "Analyze this chapter with your cloud
/// account before generating narration." without sending anything when the chapter has no cloud panel
/// keys, the errors of `call`, and UnexpectedReply for a reply that is not an object with "segments".
boost::asio::awaitable<nlohmann::ordered_json> script(models::Settings settings, models::Chapter chapter,
                                                      std::string authorization);

}  // namespace kelvo::cloud_client
