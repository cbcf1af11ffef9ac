#pragma once
// The engine's HTTP face of the comic-library server: browsing its stores, extensions, sources, listings and
// library; series ratings with a week-long cache; chapter lists with their download state, page lists; the
// image route with its cover cache and the page-file route; and the chapter download queue with its one
// worker. Every route reaches the server with a client built afresh from the saved settings.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace kelvo::api {
struct Assembly;
}
namespace kelvo::store {
class Store;
}
namespace kelvo::models {
struct Settings;
}

namespace kelvo::comic_api {

using Json = nlohmann::ordered_json;

/// "/api/suwayomi/image?path=" and `path` percent-encoded with letters, digits, "_.-~/" kept; the empty
/// text for a null or empty path.
std::string _proxied(const Json& path);

/// "/api/suwayomi/file?path=" and `path` percent-encoded with only letters, digits and "_.-~" kept.
std::string file_address(std::string_view path);

/// The series record followed by `cover` (the proxied thumbnail) and `total_chapters` (chapters.totalCount
/// or null); keys the record already has keep their place.
Json _manga_out(const Json& m);

/// The decimal text of a server id (a number or text).
std::string id_key(const Json& id);

/// True for a JSON value Python would call true: true, a non-zero number, non-empty text, list or object.
bool truthy(const Json& value);

/// Whether `file` is a regular file inside `root` once links and "." / ".." of both are resolved, compared
/// component by component, with a page file's suffix. The resolved file when it is.
std::optional<std::filesystem::path> page_file_below(const std::filesystem::path& root,
                                                     const std::filesystem::path& file);

/// The port the private server should use: the settings' address's port when it names 127.0.0.1 or
/// localhost with a port from 1 to 65535, else 4567. The port text is read here, not by a URL parser that
/// would wrap large ports.
int _our_port(const models::Settings& settings);

/// One settings write: `change` edits the comic-server section of the whole validated document, which is
/// validated again and stored in the same step. Completes once the change is on disk.
boost::asio::awaitable<void> _save_suwayomi(store::Store& store, const std::function<void(Json&)>& change);

/// Adds the comic routes at their rows. Needs `a.config.store`.
void register_routes(api::Assembly& a);

}  // namespace kelvo::comic_api
