#include "script_downloads/script_downloads.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <unicode/uchar.h>

#include <algorithm>
#include <memory>
#include <span>

#include "api/assembly.hpp"
#include "api/project_access.hpp"
#include "api/request_body.hpp"
#include "async/pools.hpp"
#include "errors/errors.hpp"
#include "export_service/script_text.hpp"
#include "httpd/static_files.hpp"
#include "models/models.hpp"
#include "store/store.hpp"
#include "sys/files.hpp"
#include "text/detail/utf8.hpp"
#include "text/text.hpp"

namespace kelvo::script_downloads {

namespace fs = std::filesystem;
using httpd::Request;
using httpd::Response;
using httpd::Task;
using Json = nlohmann::ordered_json;

namespace {

struct Routes {
    store::Store& store;
    fs::path storage_dir;

    Task<Response> prepare(Request& request);
    Task<Response> download(Request& request);
};

}  // namespace

void register_routes(api::Assembly& a) {
    auto routes = std::make_shared<Routes>(Routes{*a.config.store, a.config.storage_dir});
    a.routes.post(
        api::Row::script_downloads_prepare, "/api/projects/{pid}/script-downloads",
        [routes](Request& request) { return routes->prepare(request); },
        {.name = "prepare", .body_schema = models::schema_name<models::DownloadRequest>()});
    a.routes.get(
        api::Row::script_downloads_download, "/api/projects/{pid}/script-downloads/{filename}",
        [routes](Request& request) { return routes->download(request); }, {.name = "download"});
}

namespace {

constexpr const char* kGone = "Script download no longer exists. Prepare it again.";
constexpr std::size_t kMaxNameChars = 80;

bool is_id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// A project id that can only name one folder: [A-Za-z0-9_-]{1,128}.
bool valid_pid(std::string_view pid) {
    return !pid.empty() && pid.size() <= 128 && std::all_of(pid.begin(), pid.end(), is_id_char);
}

// "script_" + 12 lower-case hex digits + ".txt", nothing else.
bool valid_filename(std::string_view name) {
    constexpr std::string_view prefix = "script_", suffix = ".txt";
    if (name.size() != prefix.size() + 12 + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
        return false;
    const std::string_view hex = name.substr(prefix.size(), 12);
    return std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A word character as Python's str patterns see it: a letter or number of any script, or "_". Combining
// marks are not, although some regular-expression engines count them.
bool is_word(char32_t cp) {
    return cp == U'_' || (U_GET_GC_MASK(static_cast<UChar32>(cp)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

fs::path exports_folder(const fs::path& storage_dir, std::string_view pid) {
    return fs::canonical(storage_dir) / pid / "exports";
}

// Writes `content` as the prepared file `filename` of project `pid`. Blocks.
void write_prepared(const fs::path& storage_dir, const std::string& pid, const std::string& filename,
                    const std::string& content) {
    const fs::path folder = exports_folder(storage_dir, pid);
    fs::create_directories(folder);
    // Checked after creating: a folder on the way that is a link elsewhere shows only once it exists.
    if (fs::canonical(folder) != folder) throw HttpError(400, "Invalid export directory.");
    sys::replace_file(folder / filename,
                      std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
}

std::string new_filename(std::string_view format) {
    std::string hex = models::_uid();
    std::erase(hex, '-');
    return "script_" + hex.substr(0, 12) + "." + std::string(format);
}

Task<Response> Routes::prepare(Request& request) {
    const auto body = api::body_as<models::DownloadRequest>(request);
    const std::string pid(request.param("pid"));
    if (!valid_pid(pid)) throw HttpError(400, "Invalid project.");
    auto project = api::get_project(store, pid);
    const models::Chapter* chapter = nullptr;
    if (body.chapter_id && !body.chapter_id->empty()) chapter = &api::get_chapter(project, *body.chapter_id);
    bool has_text = false;
    for (const auto& c : project.chapters) {
        if (chapter && chapter != &c) continue;
        for (const auto& line : c.segments) has_text = has_text || !text::is_blank(line.text);
    }
    if (!has_text) throw HttpError(400, "Save some narration before downloading a script.");
    const std::string content =
        chapter ? export_service::build_script_text(*chapter) : export_service::build_project_text(project);
    const std::string filename = new_filename(body.format);
    co_await async::run_on(async::io_pool(), [&] { write_prepared(storage_dir, pid, filename, content); });
    const std::string scope = chapter ? "chapter_" + std::to_string(chapter->number) : "entire_project";
    co_return api::json_answer(
        Json{{"filename", filename}, {"suggested_name", suggested_name(project.title, scope, body.format)}});
}

Task<Response> Routes::download(Request& request) {
    const std::string pid(request.param("pid"));
    api::get_project(store, pid);
    const std::string filename(request.param("filename"));
    Response answer = httpd::file_response(request, safe_source(storage_dir, pid, filename));
    if (answer.status == 200 || answer.status == 206) {
        answer.headers.set("content-type", "text/plain; charset=utf-8");
        answer.headers.set("content-disposition", "attachment; filename=\"" + filename + "\"");
    }
    co_return answer;
}

}  // namespace

std::string suggested_name(std::string_view title, std::string_view scope, std::string_view format) {
    std::u32string kept;
    for (std::size_t i = 0; i < title.size();) {
        const auto d = text::detail::decode_at(title, i);
        kept += is_word(d.cp) || d.cp == U' ' || d.cp == U'.' || d.cp == U'-' ? d.cp : U'_';
        i += d.len;
    }
    const auto edge = [](char32_t c) { return c == U' ' || c == U'.'; };
    const auto first = std::find_if_not(kept.begin(), kept.end(), edge);
    const auto last = std::find_if_not(kept.rbegin(), std::make_reverse_iterator(first), edge).base();
    std::string name;
    for (auto it = first; it != last && it - first < static_cast<std::ptrdiff_t>(kMaxNameChars); ++it)
        text::append_utf8(name, *it);
    if (name.empty()) name = "Veltrane";
    return name + "_" + std::string(scope) + "_script." + std::string(format);
}

fs::path safe_source(const fs::path& storage_dir, std::string_view pid, std::string_view filename) {
    if (!valid_pid(pid) || !valid_filename(filename)) throw HttpError(400, "Invalid script download.");
    const fs::path folder = exports_folder(storage_dir, pid);
    const fs::path file = folder / filename;
    std::unique_ptr<char, decltype(&::free)> real(::realpath(file.c_str(), nullptr), &::free);
    if (!real) throw HttpError(404, kGone);
    const fs::path resolved(real.get());
    struct stat st {};
    if (resolved.parent_path() != folder || ::stat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        throw HttpError(404, kGone);
    return resolved;
}

}  // namespace kelvo::script_downloads
