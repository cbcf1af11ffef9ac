#include "comic_api/comic_api.hpp"

#include <openssl/sha.h>
#include <sys/stat.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <span>

#include "api/assembly.hpp"
#include "api/request_body.hpp"
#include "async/pools.hpp"
#include "comic_api/state.hpp"
#include "httpd/static_files.hpp"
#include "store/settings_access.hpp"
#include "store/store.hpp"
#include "sys/files.hpp"
#include "text/text.hpp"

namespace kelvo::comic_api {

namespace fs = std::filesystem;
using httpd::Request;
using httpd::Response;
using httpd::Task;
using api::Row;

namespace {

constexpr const char* kStoreAddress = "Paste the repository's index address (it starts with https://).";
constexpr const char* kNotAnImage = "Suwayomi sent something that isn't an image.";
constexpr const char* kPageNotFound = "Page not found.";
constexpr double kRatingTtl = 604800.0;

struct Routes {
    std::shared_ptr<State> state;

    // ---- browsing

    Task<Response> stores(Request&);
    Task<Response> add_store(Request& request);
    Task<Response> remove_store(Request& request);
    Task<Response> extensions(Request& request);
    Task<Response> extension_action(Request& request);
    Task<Response> sources(Request&);
    Task<Response> browse(Request& request);
    Task<Response> library(Request&);
    Task<Response> manga(Request& request);
    Task<Response> set_library(Request& request);

    // ---- ratings

    Task<Json> cached_rating(const std::string& key);
    Task<void> store_rating(const std::string& key, Json entry);
    Task<Response> rating(Request& request);

    // ---- chapters and pages

    Task<Response> chapters(Request& request);
    Task<Response> pages(Request& request);

    // ---- images and page files

    Task<Response> image(Request& request);
    Task<Response> file(Request& request);
};

}  // namespace

void register_routes(api::Assembly& a) {
    auto state = std::make_shared<State>(*a.config.store, a.config.data_dir / "suwayomi");
    auto routes = std::make_shared<Routes>(Routes{state});
    auto& t = a.routes;
    const auto bind = [routes](Task<Response> (Routes::*method)(Request&)) {
        return [routes, method](Request& request) { return ((*routes).*method)(request); };
    };
    t.get(Row::suwayomi_stores, "/api/suwayomi/stores", bind(&Routes::stores), {.name = "suwayomi_stores"});
    t.post(Row::suwayomi_add_store, "/api/suwayomi/stores", bind(&Routes::add_store), {.name = "suwayomi_add_store"});
    t.del(Row::suwayomi_remove_store, "/api/suwayomi/stores", bind(&Routes::remove_store),
          {.name = "suwayomi_remove_store", .query_params = {"url"}});
    t.get(Row::suwayomi_extensions, "/api/suwayomi/extensions", bind(&Routes::extensions),
          {.name = "suwayomi_extensions", .query_params = {"refresh"}});
    t.post(Row::suwayomi_extension_action, "/api/suwayomi/extensions/{pkg}/{action}", bind(&Routes::extension_action),
           {.name = "suwayomi_extension_action"});
    t.get(Row::suwayomi_sources, "/api/suwayomi/sources", bind(&Routes::sources), {.name = "suwayomi_sources"});
    t.get(Row::suwayomi_browse, "/api/suwayomi/browse", bind(&Routes::browse),
          {.name = "suwayomi_browse", .query_params = {"source", "kind", "page", "q"}});
    t.get(Row::suwayomi_library, "/api/suwayomi/library", bind(&Routes::library), {.name = "suwayomi_library"});
    t.get(Row::suwayomi_manga, "/api/suwayomi/manga/{manga_id}", bind(&Routes::manga),
          {.name = "suwayomi_manga", .query_params = {"refresh"}});
    t.post(Row::suwayomi_set_library, "/api/suwayomi/manga/{manga_id}/library", bind(&Routes::set_library),
           {.name = "suwayomi_set_library"});
    t.get(Row::suwayomi_rating, "/api/suwayomi/rating", bind(&Routes::rating),
          {.name = "suwayomi_rating", .query_params = {"title"}});
    t.get(Row::suwayomi_chapters, "/api/suwayomi/manga/{manga_id}/chapters", bind(&Routes::chapters),
          {.name = "suwayomi_chapters", .query_params = {"refresh"}});
    t.get(Row::suwayomi_chapter_pages, "/api/suwayomi/chapter/{chapter_id}/pages", bind(&Routes::pages),
          {.name = "suwayomi_chapter_pages"});
    t.get(Row::suwayomi_image, "/api/suwayomi/image", bind(&Routes::image),
          {.name = "suwayomi_image", .query_params = {"path"}});
    t.get(Row::suwayomi_file, "/api/suwayomi/file", bind(&Routes::file),
          {.name = "suwayomi_file", .query_params = {"path"}});
    register_download_routes(a, state);
    register_managed_routes(a, std::move(state));
}

namespace {

// ---- request parameters, refused as the framework refuses them

[[noreturn]] void refuse(std::string where, std::string name, std::string msg, std::string type) {
    throw ValidationError({Problem{{std::move(where), std::move(name)}, std::move(msg), std::move(type)}});
}

std::int64_t parse_int(std::string_view text, const char* where, std::string_view name) {
    const std::string_view t = text::strip(text);
    std::int64_t value = 0;
    const char* first = t.data();
    if (!t.empty() && t.front() == '+') ++first;
    const auto [end, ec] = std::from_chars(first, t.data() + t.size(), value);
    if (t.empty() || ec != std::errc() || end != t.data() + t.size())
        refuse(where, std::string(name), "Input should be a valid integer, unable to parse string as an integer",
               "int_parsing");
    return value;
}

std::int64_t path_int(const Request& request, std::string_view name) {
    return parse_int(request.param(name), "path", name);
}

std::string required_query(const Request& request, std::string_view name) {
    const auto value = request.query_param(name);
    if (!value) refuse("query", std::string(name), "Field required", "missing");
    return std::string(*value);
}

bool query_flag(const Request& request, std::string_view name, bool fallback) {
    const auto value = request.query_param(name);
    if (!value) return fallback;
    const std::string v = text::lower(*value);
    for (const char* yes : {"1", "on", "t", "true", "y", "yes"})
        if (v == yes) return true;
    for (const char* no : {"0", "off", "f", "false", "n", "no"})
        if (v == no) return false;
    refuse("query", std::string(name), "Input should be a valid boolean, unable to interpret input", "bool_parsing");
}

Json body_object(const Request& request) {
    Json body = api::body_json(request);
    if (!body.is_object())
        throw ValidationError({Problem{{std::string("body")}, "Input should be a valid dictionary", "dict_type"}});
    return body;
}

// ---- answers

Json with_icon(Json record) {
    record["icon"] = _proxied(record.value("iconUrl", Json()));
    return record;
}

Json summaries(const Json& list) {
    Json out = Json::array();
    for (const auto& m : list) out.push_back(_manga_out(m));
    return out;
}

// Images pass through with neither sniffing nor anything active in them.
void harden_image(Response& answer) {
    answer.headers.set("X-Content-Type-Options", "nosniff");
    answer.headers.set("Content-Security-Policy", "default-src 'none'");
}

bool is_image_type(std::string_view type) {
    for (const char* ok : {"image/jpeg", "image/jpg", "image/png", "image/webp", "image/gif", "image/avif"})
        if (type == ok) return true;
    return false;
}

std::string sha1_hex(std::string_view text) {
    std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
    std::string hex;
    char pair[3];
    for (unsigned char byte : digest) {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        hex += pair;
    }
    return hex;
}

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Task<Response> Routes::stores(Request&) {
    co_return api::json_answer(co_await suwa(*state, [](const suwayomi::Client& c) { return c.stores(); }));
}

Task<Response> Routes::add_store(Request& request) {
    const Json body = body_object(request);
    const Json url = body.value("url", Json());
    std::string address;
    if (url.is_string()) address = std::string(text::strip(url.get_ref<const std::string&>()));
    else if (!url.is_null() && !(url.is_boolean() && !url.get<bool>())) throw HttpError(400, kStoreAddress);
    if (!address.starts_with("http://") && !address.starts_with("https://")) throw HttpError(400, kStoreAddress);
    co_await suwa(*state, [&address](const suwayomi::Client& c) { return c.add_store(address); });
    co_return co_await stores(request);
}

Task<Response> Routes::remove_store(Request& request) {
    const std::string url = required_query(request, "url");
    co_await suwa(*state, [&url](const suwayomi::Client& c) { return c.remove_store(url); });
    co_return co_await stores(request);
}

Task<Response> Routes::extensions(Request& request) {
    const bool refresh = query_flag(request, "refresh", false);
    Json list = co_await suwa(*state, [&refresh](const suwayomi::Client& c) { return c.extensions(refresh); });
    Json out = Json::array();
    for (auto& e : list) out.push_back(with_icon(std::move(e)));
    co_return api::json_answer(out);
}

Task<Response> Routes::extension_action(Request& request) {
    const std::string pkg(request.param("pkg")), action(request.param("action"));
    co_await suwa(*state, [&pkg, &action](const suwayomi::Client& c) { return c.change_extension(pkg, action); });
    co_return api::json_answer(Json{{"ok", true}});
}

Task<Response> Routes::sources(Request&) {
    Json list = co_await suwa(*state, [](const suwayomi::Client& c) { return c.sources(); });
    Json out = Json::array();
    for (auto& s : list) {
        s["id"] = id_key(s.value("id", Json()));
        out.push_back(with_icon(std::move(s)));
    }
    co_return api::json_answer(out);
}

Task<Response> Routes::browse(Request& request) {
    const std::string source = required_query(request, "source");
    const std::string q(request.query_param("q").value_or(""));
    std::string kind(request.query_param("kind").value_or("POPULAR"));
    if (!q.empty()) kind = "SEARCH";
    const auto page_text = request.query_param("page");
    const std::int64_t page = page_text ? parse_int(*page_text, "query", "page") : 1;
    Json result = co_await suwa(*state, [&source, &kind, &page, &q](const suwayomi::Client& c) {
        return c.browse(Json(source), kind, page, q);
    });
    co_return api::json_answer(Json{{"mangas", summaries(result["mangas"])}, {"has_next", result["has_next"]}});
}

Task<Response> Routes::library(Request&) {
    const Json list = co_await suwa(*state, [](const suwayomi::Client& c) { return c.library(); });
    co_return api::json_answer(summaries(list));
}

Task<Response> Routes::manga(Request& request) {
    const std::int64_t id = path_int(request, "manga_id");
    const bool refresh = query_flag(request, "refresh", true);
    const Json m = co_await suwa(*state, [&id, &refresh](const suwayomi::Client& c) { return c.manga(id, refresh); });
    co_return api::json_answer(_manga_out(m));
}

Task<Response> Routes::set_library(Request& request) {
    const std::int64_t id = path_int(request, "manga_id");
    const bool wanted = truthy(body_object(request).value("in_library", Json()));
    co_await suwa(*state, [&id, &wanted](const suwayomi::Client& c) { return c.set_in_library(id, wanted); });
    const Json m = co_await suwa(*state, [&id](const suwayomi::Client& c) { return c.manga(id, false); });
    co_return api::json_answer(_manga_out(m));
}

// The cached entry of `key`, read under the file's lock.
Task<Json> Routes::cached_rating(const std::string& key) {
    auto lock = co_await state->ratings_lock.lock();
    const fs::path file = state->ratings_path();
    Json cache = co_await async::run_on(async::io_pool(), [&file] { return suwayomi::load_record(file); });
    co_return cache.is_object() ? cache.value(key, Json()) : Json();
}

// Reads the file again under the lock and writes it back with `key` set, so lookups running side by side
// each keep their entry.
Task<void> Routes::store_rating(const std::string& key, Json entry) {
    auto lock = co_await state->ratings_lock.lock();
    const fs::path file = state->ratings_path();
    co_await async::run_on(async::io_pool(), [&file, &key, &entry] {
        Json cache = suwayomi::load_record(file);
        if (!cache.is_object()) cache = Json::object();
        cache[key] = std::move(entry);
        suwayomi::save_record(file, cache);
    });
}

Task<Response> Routes::rating(Request& request) {
    const std::string title(text::strip(required_query(request, "title")));
    if (title.empty()) throw HttpError(400, "Which series?");
    const std::string key = text::lower(title);
    const Json entry = co_await cached_rating(key);
    const bool have = entry.is_object() && !entry.empty();
    if (have) {
        const Json at = entry.value("at", Json(0));
        const double made = at.is_number() ? at.get<double>() : 0.0;
        if (now_seconds() - made < kRatingTtl) co_return api::json_answer(entry.value("rating", Json()));
    }
    Json record;
    try {
        record = co_await suwayomi::anilist_rating(title);
    } catch (const suwayomi::SuwayomiError& e) {
        if (have) co_return api::json_answer(entry.value("rating", Json()));
        throw HttpError(502, e.what());
    }
    Json fresh{{"at", now_seconds()}, {"rating", record}};
    co_await store_rating(key, std::move(fresh));
    co_return api::json_answer(record);
}

Task<Response> Routes::chapters(Request& request) {
    const std::int64_t id = path_int(request, "manga_id");
    const bool refresh = query_flag(request, "refresh", true);
    const Json list = co_await suwa(*state, [&id, &refresh](const suwayomi::Client& c) { return c.chapters(id, refresh); });
    std::vector<std::string> keys;
    for (const auto& c : list) keys.push_back(id_key(c.value("id", Json())));
    const Downloads downloads = co_await read_downloads(*state, std::move(keys));
    Json out = Json::array();
    for (const auto& c : list) out.push_back(chapter_state(*state, c, downloads));
    co_return api::json_answer(out);
}

Task<Response> Routes::pages(Request& request) {
    const std::int64_t id = path_int(request, "chapter_id");
    const std::string key = std::to_string(id);
    std::vector<std::string> keys{key};
    const Downloads downloads = co_await read_downloads(*state, std::move(keys));
    if (auto found = downloads.files.find(key); found != downloads.files.end() && !found->second.empty()) {
        Json addresses = Json::array();
        for (const auto& f : found->second) addresses.push_back(file_address(f.string()));
        co_return api::json_answer(Json{{"pages", addresses}, {"local", true}});
    }
    const Json list = co_await suwa(*state, [&id](const suwayomi::Client& c) { return c.pages(id); });
    Json addresses = Json::array();
    for (const auto& p : list) addresses.push_back(_proxied(p));
    co_return api::json_answer(Json{{"pages", addresses}, {"local", false}});
}

Task<Response> Routes::image(Request& request) {
    const std::string path = required_query(request, "path");
    if (!path.starts_with("/api/")) throw HttpError(400, "Only images from the Suwayomi server are shown.");
    const bool cacheable = path.find("thumbnail") != std::string::npos || path.find("/icon/") != std::string::npos;
    const fs::path cached = state->covers_dir() / (sha1_hex(path) + ".img");
    if (cacheable && co_await async::run_on(async::io_pool(), [&cached] { return sys::is_regular_file(cached); })) {
        Response answer = httpd::file_response(request, cached);
        answer.headers.set("content-type", "image/jpeg");
        answer.headers.set("Cache-Control", "private, max-age=86400");
        harden_image(answer);
        co_return answer;
    }
    auto reply = co_await suwa(*state, [&path](const suwayomi::Client& c) { return c.fetch(path); });
    const std::string header = reply.header("content-type").value_or("image/jpeg");
    const std::string type = header.substr(0, header.find(';'));
    if (!is_image_type(text::lower(text::strip(type)))) throw HttpError(502, kNotAnImage);
    if (cacheable) {
        co_await async::run_on(async::io_pool(), [&cached, &reply] {
            fs::create_directories(cached.parent_path());
            sys::replace_file(cached, std::span(reinterpret_cast<const std::uint8_t*>(reply.body.data()),
                                                reply.body.size()));
        });
    }
    Response answer = Response::text(200, std::move(reply.body), type);
    answer.headers.set("Cache-Control", "private, max-age=3600");
    harden_image(answer);
    co_return answer;
}

Task<Response> Routes::file(Request& request) {
    const std::string path = required_query(request, "path");
    const fs::path root = store::suwayomi_download_root(store::current_settings(state->store));
    auto found = co_await async::run_on(async::io_pool(), [&root, &path] { return page_file_below(root, path); });
    if (!found) throw HttpError(404, kPageNotFound);
    Response answer = httpd::file_response(request, *found);
    harden_image(answer);
    co_return answer;
}

}  // namespace

suwayomi::Client State::client() const {
    const auto settings = store::current_settings(store);
    return suwayomi::Client(settings.suwayomi.url, settings.suwayomi.username, settings.suwayomi.password);
}

std::string _proxied(const Json& path) {
    if (!path.is_string() || path.get_ref<const std::string&>().empty()) return {};
    const std::string& p = path.get_ref<const std::string&>();
    std::string out = "/api/suwayomi/image?path=";
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = p.find('/', start);
        out += text::percent_encode(std::string_view(p).substr(start, slash - start));
        if (slash == std::string::npos) break;
        out += '/';
        start = slash + 1;
    }
    return out;
}

std::string file_address(std::string_view path) { return "/api/suwayomi/file?path=" + text::percent_encode(path); }

Json _manga_out(const Json& m) {
    Json out = m;
    out["cover"] = _proxied(m.value("thumbnailUrl", Json()));
    const Json chapters = m.value("chapters", Json());
    out["total_chapters"] = chapters.is_object() ? chapters.value("totalCount", Json()) : Json();
    return out;
}

std::string id_key(const Json& id) { return id.is_string() ? id.get<std::string>() : id.dump(); }

bool truthy(const Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    if (v.is_array() || v.is_object()) return !v.empty();
    return false;
}

std::optional<fs::path> page_file_below(const fs::path& root, const fs::path& file) {
    const auto real_file = suwayomi::resolved_below(root, file);
    if (!real_file || !sys::is_regular_file(*real_file)) return std::nullopt;
    const std::string suffix = text::lower(real_file->extension().string());
    for (const char* ok : {".avif", ".jpeg", ".jpg", ".png", ".webp", ".gif"})
        if (suffix == ok) return real_file;
    return std::nullopt;
}

}  // namespace kelvo::comic_api
