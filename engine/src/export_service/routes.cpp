#include "export_service/routes.hpp"

#include <sys/stat.h>

#include <unicode/uchar.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <system_error>

#include <nlohmann/json.hpp>

#include "api/assembly.hpp"
#include "api/project_access.hpp"
#include "async/pools.hpp"
#include "errors/errors.hpp"
#include "export_service/documents.hpp"
#include "export_service/script_text.hpp"
#include "store/store.hpp"
#include "text/detail/utf8.hpp"
#include "text/text.hpp"

namespace kelvo::export_service {

namespace fs = std::filesystem;
using httpd::Request;
using httpd::Response;
using httpd::Task;
using Json = nlohmann::ordered_json;

namespace {

struct Routes {
    store::Store& store;
    fs::path exports_dir;

    Response download(std::string body, std::string_view type, const std::string& filename);
    Task<Response> script_txt(Request& request);
    Task<Response> script_pdf(Request& request);
    Task<Response> bundle(Request& request);
};

}  // namespace

void register_routes(api::Assembly& a) {
    if (!a.config.store) return;
    auto routes = std::make_shared<Routes>(Routes{*a.config.store, a.config.data_dir / "exports"});
    a.app.hold(routes);
    a.routes.get(
        api::Row::export_script_txt, "/api/projects/{pid}/chapters/{cid}/export/script.txt",
        [routes](Request& r) { return routes->script_txt(r); }, {.name = "export_script_txt"});
    a.routes.get(
        api::Row::export_script_pdf, "/api/projects/{pid}/chapters/{cid}/export/script.pdf",
        [routes](Request& r) { return routes->script_pdf(r); }, {.name = "export_script_pdf"});
    a.routes.post(
        api::Row::export_bundle, "/api/projects/{pid}/export/bundle",
        [routes](Request& r) { return routes->bundle(r); }, {.name = "export_bundle"});
}

namespace {

bool kept_in_name(char32_t cp) {
    const auto c = static_cast<UChar32>(cp);
    return cp == U' ' || cp == U'-' || cp == U'_' || (U_GET_GC_MASK(c) & U_GC_L_MASK) != 0 ||
           u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

std::string local_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &local);
    return buf;
}

// The bundle's own folder below `root`: "<name>", else "<name>_2", "<name>_3"... Made here, so two bundles
// within one second never share a folder.
fs::path reserve_folder(const fs::path& root, const std::string& name) {
    fs::create_directories(root);
    for (int n = 1;; ++n) {
        const fs::path folder = root / (n == 1 ? name : name + "_" + std::to_string(n));
        if (::mkdir(folder.c_str(), 0700) == 0) return folder;
        if (errno != EEXIST) throw fs::filesystem_error("cannot create the bundle folder", folder,
                                                        std::error_code(errno, std::generic_category()));
    }
}

Response Routes::download(std::string body, std::string_view type, const std::string& filename) {
    Response answer = Response::text(200, std::move(body), std::string(type));
    answer.headers.set("content-disposition", content_disposition(filename));
    return answer;
}

Task<Response> Routes::script_txt(Request& request) {
    auto project = api::get_project(store, request.param("pid"));
    const auto& chapter = api::get_chapter(project, request.param("cid"));
    if (chapter.segments.empty()) throw HttpError(400, "No script to export");
    const std::string name = _safe_filename(project.title) + "_ch" + std::to_string(chapter.number) + "_script.txt";
    co_return download(build_script_text(chapter), "text/plain; charset=utf-8", name);
}

Task<Response> Routes::script_pdf(Request& request) {
    auto project = api::get_project(store, request.param("pid"));
    const auto& chapter = api::get_chapter(project, request.param("cid"));
    if (chapter.segments.empty()) throw HttpError(400, "No script to export");
    const std::string name = _safe_filename(project.title) + "_ch" + std::to_string(chapter.number) + "_script.pdf";
    std::string pdf = co_await async::run_on(async::cpu_pool(), [&] { return build_script_pdf(project.title, chapter); });
    co_return download(std::move(pdf), "application/pdf", name);
}

Task<Response> Routes::bundle(Request& request) {
    auto project = api::get_project(store, request.param("pid"));
    bool has_text = false;
    for (const auto& chapter : project.chapters)
        for (const auto& line : chapter.segments) has_text = has_text || !text::is_blank(line.text);
    if (!has_text) throw HttpError(400, "No script yet \u2014 generate a script first");
    fs::path root = exports_dir;
    if (auto dest = request.query_param("dest"); dest && !dest->empty()) {
        std::error_code ec;
        if (fs::is_directory(fs::path(*dest), ec)) root = fs::absolute(fs::path(*dest));
    }
    const std::string name = _safe_filename(project.title) + "_" + local_stamp();
    const Bundle made = co_await async::run_on(async::io_pool(), [&] {
        return build_project_bundle(project, reserve_folder(root, name));
    });
    co_return Response::json_text(
        200, Json{{"folder", made.folder}, {"lines", made.lines}, {"images", made.images}}.dump());
}

}  // namespace

std::string _safe_filename(std::string_view name) {
    std::u32string kept;
    for (std::size_t i = 0; i < name.size();) {
        const auto d = text::detail::decode_at(name, i);
        kept += kept_in_name(d.cp) ? d.cp : U'_';
        i += d.len;
    }
    const auto first = kept.find_first_not_of(U' ');
    if (first == std::u32string::npos) return "vaduz";
    kept = kept.substr(first, kept.find_last_not_of(U' ') - first + 1);
    std::string out;
    for (std::size_t i = 0; i < kept.size() && i < 60; ++i) text::append_utf8(out, kept[i] == U' ' ? U'_' : kept[i]);
    return out;
}

std::string content_disposition(std::string_view filename) {
    std::string fallback;
    bool ascii = true;
    for (std::size_t i = 0; i < filename.size();) {
        const auto d = text::detail::decode_at(filename, i);
        const bool plain = d.cp >= 0x20 && d.cp < 0x7f && d.cp != U'"' && d.cp != U'\\';
        ascii = ascii && plain;
        fallback += plain ? static_cast<char>(d.cp) : '_';
        i += d.len;
    }
    std::string header = "attachment; filename=\"" + fallback + "\"";
    if (ascii) return header;
    static constexpr char hex[] = "0123456789ABCDEF";
    header += "; filename*=UTF-8''";
    for (unsigned char c : filename) {
        const bool attr = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
        if (attr) {
            header += static_cast<char>(c);
        } else {
            header += '%';
            header += hex[c >> 4];
            header += hex[c & 15];
        }
    }
    return header;
}

}  // namespace kelvo::export_service
