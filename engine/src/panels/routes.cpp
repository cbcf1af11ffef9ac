#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>

#include "api/project_access.hpp"
#include "api/project_docs.hpp"
#include "api/request_body.hpp"
#include "async/jobs.hpp"
#include "async/keyed_mutex.hpp"
#include "async/pools.hpp"
#include "errors/errors.hpp"
#include "httpd/form.hpp"
#include "httpd/static_files.hpp"
#include "imaging/codec.hpp"
#include "log/log.hpp"
#include "models/models.hpp"
#include "panels/panels.hpp"
#include "panels/storage.hpp"
#include "store/store.hpp"
#include "strip_context/strip_context.hpp"
#include "sys/files.hpp"
#include "text/text.hpp"

namespace kelvo::panels {

namespace fs = std::filesystem;
using httpd::Request;
using httpd::Response;
using httpd::Task;
using api::Row;

namespace {

// Uploads are streamed into spool files, so these bound disk use rather than memory; one file is read whole
// before it is decoded, so it is held to the largest picture accepted, as imports are.
constexpr std::uint64_t kMaxUploadBytes = 4ull << 30;
const multipart::Limits kUploadLimits{.max_file_bytes = imaging::kMaxPictureBytes,
                                      .max_total_bytes = kMaxUploadBytes,
                                      .max_parts = 10000};

constexpr const char* kInvalidReference = "Invalid panel reference.";
const std::vector<std::string> kNone;

struct Routes {
    store::Store& store;
    fs::path storage_dir;
    async::KeyedMutex<std::string> thumb_locks;

    static models::Chapter& chapter_of(models::Project& project, const Request& request);
    Task<Response> save_and_answer(models::Project& project, const std::vector<std::string>& stored_now,
                                   const std::vector<std::string>& dropped, sys::NewFiles* batch = nullptr);
    static void forget_panels(models::Chapter& chapter);

    // Stores one panel picture with `save` on the CPU pool, the new file joining `batch`, flushes it on the
    // I/O pool and returns its record. On failure the files this request stored are removed and the request
    // answers 400 with `what` and the reason. `save` is taken by reference: the caller names it before
    // awaiting.
    template <class Save>
    Task<models::Panel> store_panel(std::int64_t order, std::vector<std::string>& stored, const std::string& what,
                                    Save& save, sys::NewFiles& batch);
    Task<Response> upload_panels(Request& request);
    Task<Response> import_panels(Request& request);
    Task<Response> reorder_panels(Request& request);
    Task<Response> delete_panel(Request& request);

    // Stores pages one after another; the first failure removes the pages stored so far and answers 400.
    template <class Source, class Describe>
    Task<std::vector<PageFile>> store_pages(const models::Project& project, const models::Chapter& chapter,
                                            const std::vector<Source>& sources, Describe describe,
                                            sys::NewFiles& batch);
    std::optional<PageFile> store_page(const models::Project& project, const models::Chapter& chapter,
                                       const multipart::Part* part, sys::NewFiles& batch) const;
    std::optional<PageFile> store_page(const models::Project& project, const models::Chapter& chapter,
                                       const std::string& src, sys::NewFiles& batch) const;
    static std::vector<std::string> paths_of(const std::vector<PageFile>& pages);
    Task<Response> upload_pages(Request& request);
    Task<Response> import_pages(Request& request);
    Task<Response> delete_page(Request& request);
    Task<Response> panel_thumbnail(Request& request);
    Task<Response> panel_context(Request& request);
};

}  // namespace

void register_routes(api::Assembly& a) {
    auto routes = std::make_shared<Routes>(*a.config.store, a.config.storage_dir);
    auto bind = [routes](Task<Response> (Routes::*handler)(Request&)) -> httpd::Handler {
        return [routes, handler](Request& request) { return ((*routes).*handler)(request); };
    };
    const httpd::RouteInfo upload{.stream_body = true, .body_media_type = "multipart/form-data"};
    auto with = [](httpd::RouteInfo info, std::string name, std::string body, std::string answer) {
        info.name = std::move(name);
        info.body_schema = std::move(body);
        info.answer_schema = std::move(answer);
        if (info.stream_body) info.max_body = kMaxUploadBytes;
        return info;
    };
    const std::string chapter = "/api/projects/{pid}/chapters/{cid}";
    a.routes.get(Row::panel_thumbnail, "/api/thumbs/{pid}/{cid}/{filename}", bind(&Routes::panel_thumbnail),
                 {.name = "panel_thumbnail"});
    a.routes.post(Row::upload_panels, chapter + "/panels", bind(&Routes::upload_panels),
                  with(upload, "upload_panels", "", models::schema_name<models::Project>()));
    a.routes.post(Row::import_panels, chapter + "/panels/import", bind(&Routes::import_panels),
                  with({}, "import_panels", models::schema_name<models::PanelImportRequest>(),
                       models::schema_name<models::Project>()));
    a.routes.put(Row::reorder_panels, chapter + "/panels/reorder", bind(&Routes::reorder_panels),
                 with({}, "reorder_panels", models::schema_name<models::ReorderRequest>(),
                      models::schema_name<models::Project>()));
    a.routes.del(Row::delete_panel, chapter + "/panels/{panel_id}", bind(&Routes::delete_panel),
                 with({}, "delete_panel", "", models::schema_name<models::Project>()));
    a.routes.post(Row::upload_pages, chapter + "/pages", bind(&Routes::upload_pages),
                  [&] {
                      auto info = with(upload, "upload_pages", "", models::schema_name<models::Project>());
                      info.query_params = {"replace"};
                      return info;
                  }());
    a.routes.post(Row::import_pages, chapter + "/pages/import", bind(&Routes::import_pages),
                  with({}, "import_pages", models::schema_name<models::PageImportRequest>(),
                       models::schema_name<models::Project>()));
    a.routes.del(Row::delete_page, chapter + "/pages/{page_id}", bind(&Routes::delete_page),
                 with({}, "delete_page", "", models::schema_name<models::Project>()));
    a.routes.get(Row::panel_context, "/api/context/{pid}/{cid}/{panel_id}", bind(&Routes::panel_context),
                 {.name = "panel_context"});
}

namespace {

// Refuses an import when any source fails `present`, counting them and naming the first.
template <class Present>
void require_files(const std::vector<std::string>& paths, Present present) {
    std::vector<std::string> missing;
    for (const auto& path : paths) {
        std::error_code ec;
        if (!present(fs::path(path), ec)) missing.push_back(path);
    }
    if (!missing.empty())
        throw HttpError(400, std::to_string(missing.size()) + " file(s) not found, e.g. " + missing.front());
}

// The `files` parts of an upload. Their spool files are deleted on a pool thread: removing hundreds of
// megabytes can keep the file system busy for a noticeable time, which the event loop must not wait for.
class FormFiles {
public:
    explicit FormFiles(std::vector<multipart::Part> parts) : parts_(std::move(parts)) {}
    FormFiles(FormFiles&&) = default;
    FormFiles& operator=(FormFiles&&) = delete;
    ~FormFiles() {
        if (parts_.empty()) return;
        auto doomed = std::make_shared<std::vector<multipart::Part>>(std::move(parts_));
        boost::asio::post(async::io_pool(), [doomed = std::move(doomed)] {});
    }

    const std::vector<multipart::Part>& parts() const { return parts_; }

private:
    std::vector<multipart::Part> parts_;
};

// The uploaded `files` parts of a form; a missing field or a plain text value is the body's 422.
FormFiles file_parts(std::vector<multipart::Part> parts, std::vector<Problem> problems) {
    std::vector<multipart::Part> files;
    for (auto& part : parts) {
        if (part.name() != "files") continue;
        if (!part.is_file())
            problems.push_back({{std::string("body"), std::string("files"), static_cast<long long>(files.size())},
                                "Value error, Expected UploadFile, received: <class 'str'>",
                                "value_error"});
        files.push_back(std::move(part));
    }
    FormFiles owned(std::move(files));
    FormFiles rest(std::move(parts));  // other fields' spool files go the same way
    if (owned.parts().empty())
        problems.push_back({{std::string("body"), std::string("files")}, "Field required", "missing"});
    if (!problems.empty()) throw ValidationError(std::move(problems));
    return owned;
}

Task<FormFiles> read_files(Request& request, std::vector<Problem> problems = {}) {
    std::vector<multipart::Part> parts;
    // Anything but a multipart form has no file parts at all, which the validation below reports.
    const auto type = text::lower(request.headers.get("content-type").value_or(""));
    if (type.starts_with("multipart/form-data")) parts = co_await httpd::read_form(request, kUploadLimits);
    co_return file_parts(std::move(parts), std::move(problems));
}

std::int64_t last_order(const std::vector<models::Panel>& panels) {
    std::int64_t start = 0;
    for (const auto& p : panels) start = std::max(start, p.order);
    return start;
}

// The image content type of a source served as it is: by its content, else by a raster image extension;
// never a type a browser would run.
std::string image_type_of(const fs::path& file) {
    std::array<std::uint8_t, 16> head{};
    std::ifstream in(file, std::ios::binary);
    in.read(reinterpret_cast<char*>(head.data()), head.size());
    switch (imaging::sniff(std::span(head.data(), static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0))))) {
        case imaging::Format::png: return "image/png";
        case imaging::Format::jpeg: return "image/jpeg";
        case imaging::Format::webp: return "image/webp";
        case imaging::Format::gif: return "image/gif";
        case imaging::Format::bmp: return "image/bmp";
        default: break;
    }
    const std::string by_name = httpd::content_type_for(file);
    static const std::set<std::string> raster{"image/png", "image/jpeg", "image/webp", "image/gif", "image/bmp"};
    return raster.contains(by_name) ? by_name : "application/octet-stream";
}

// The project and its chapter, refusing ids that cannot name folders below the storage folder.
models::Chapter& Routes::chapter_of(models::Project& project, const Request& request) {
    models::Chapter& chapter = api::get_chapter(project, request.param("cid"));
    if (!api::names_folder(project.id) || !api::names_folder(chapter.id))
        throw HttpError(400, kInvalidReference);
    return chapter;
}

// Saves the project and answers it; files stored for it go again when the save fails. The new files of
// `batch` and their folders are flushed first, so the saved project never names a file a crash could lose.
Task<Response> Routes::save_and_answer(models::Project& project, const std::vector<std::string>& stored_now,
                                       const std::vector<std::string>& dropped, sys::NewFiles* batch) {
    try {
        if (batch) co_await async::run_on(async::io_pool(), [batch] { batch->flush(); });
        auto commit = api::save_project(store, project);
        co_await commit.durable();
    } catch (...) {
        remove_files(stored_now);
        throw;
    }
    remove_files(dropped);
    co_return api::json_answer(models::model_dump(project));
}

void Routes::forget_panels(models::Chapter& chapter) {
    api::resequence(chapter);
    api::forget_matches(chapter);
}

// Flushes the files `batch` gained on the I/O pool, so no more than one descriptor stays open per request;
// a failure is kept in `failure`.
Task<void> flush_new_files(sys::NewFiles& batch, std::exception_ptr& failure) {
    co_await async::run_on(async::io_pool(), [&] {
        try {
            batch.flush_files();
        } catch (...) {
            failure = std::current_exception();
        }
    });
}

template <class Save>
Task<models::Panel> Routes::store_panel(std::int64_t order, std::vector<std::string>& stored, const std::string& what,
                                        Save& save, sys::NewFiles& batch) {
    std::exception_ptr failure;
    PanelFile file;
    co_await async::run_on(async::cpu_pool(), [&] {
        try {
            file = save();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    if (!failure) {
        stored.push_back(file.file_path);
        co_await flush_new_files(batch, failure);
    }
    if (failure) {
        remove_files(stored);
        rethrow_if_disk_full(failure);
        throw HttpError(400, what + ": " + async::describe(failure));
    }
    models::Panel panel;
    panel.order = order;
    panel.filename = file.filename;
    panel.path = file.path;
    panel.file_path = file.file_path;
    co_return panel;
}

Task<Response> Routes::upload_panels(Request& request) {
    const FormFiles form = co_await read_files(request);
    const auto& files = form.parts();
    auto project = api::get_project(store, request.param("pid"));
    auto& chapter = chapter_of(project, request);
    const std::int64_t start = last_order(chapter.panels);
    std::vector<std::string> stored;
    sys::NewFiles batch;
    std::vector<models::Panel> added;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const multipart::Part& part = files[i];
        if (part.size() == 0) continue;
        const std::int64_t order = start + static_cast<std::int64_t>(i) + 1;
        const std::string idx = panel_index(order);
        auto save = [&] {
            const std::string content = part.read();
            return save_panel_file(
                storage_dir, project.id, chapter.id,
                std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()), idx, &batch);
        };
        const std::string what = "Invalid image " + part.filename().value_or("");
        added.push_back(co_await store_panel(order, stored, what, save, batch));
    }
    for (auto& panel : added) chapter.panels.push_back(std::move(panel));
    forget_panels(chapter);
    co_return co_await save_and_answer(project, stored, kNone, &batch);
}

Task<Response> Routes::import_panels(Request& request) {
    const auto body = api::body_as<models::PanelImportRequest>(request);
    auto project = api::get_project(store, request.param("pid"));
    auto& chapter = chapter_of(project, request);
    require_files(body.paths, [](const fs::path& p, std::error_code& ec) { return fs::exists(p, ec); });
    if (body.replace) chapter.panels.clear();
    const std::int64_t start = last_order(chapter.panels);
    std::vector<std::string> stored;
    sys::NewFiles batch;
    for (std::size_t i = 0; i < body.paths.size(); ++i) {
        const std::string& src = body.paths[i];
        const std::int64_t order = start + static_cast<std::int64_t>(i) + 1;
        const std::string idx = panel_index(order);
        auto save = [&] { return import_panel_file(storage_dir, project.id, chapter.id, src, idx, &batch); };
        const std::string what = "Could not import " + src;
        chapter.panels.push_back(co_await store_panel(order, stored, what, save, batch));
    }
    forget_panels(chapter);
    co_return co_await save_and_answer(project, stored, kNone, &batch);
}

Task<Response> Routes::reorder_panels(Request& request) {
    const auto body = api::body_as<models::ReorderRequest>(request);
    auto project = api::get_project(store, request.param("pid"));
    auto& chapter = api::get_chapter(project, request.param("cid"));
    std::set<std::string> wanted(body.panel_ids.begin(), body.panel_ids.end()), have;
    for (const auto& p : chapter.panels) have.insert(p.id);
    if (body.panel_ids.size() != chapter.panels.size() || wanted != have)
        throw HttpError(422, "Include every panel exactly once when reordering.");
    std::map<std::string, std::int64_t> position;
    for (std::size_t i = 0; i < body.panel_ids.size(); ++i)
        position[body.panel_ids[i]] = static_cast<std::int64_t>(i) + 1;
    for (auto& panel : chapter.panels) {
        if (auto it = position.find(panel.id); it != position.end()) panel.order = it->second;
    }
    forget_panels(chapter);
    co_return co_await save_and_answer(project, kNone, kNone);
}

Task<Response> Routes::delete_panel(Request& request) {
    auto project = api::get_project(store, request.param("pid"));
    auto& chapter = api::get_chapter(project, request.param("cid"));
    const std::string_view panel_id = request.param("panel_id");
    std::erase_if(chapter.panels, [&](const models::Panel& p) { return p.id == panel_id; });
    forget_panels(chapter);
    co_return co_await save_and_answer(project, kNone, kNone);
}

template <class Source, class Describe>
Task<std::vector<PageFile>> Routes::store_pages(const models::Project& project, const models::Chapter& chapter,
                                                const std::vector<Source>& sources, Describe describe,
                                                sys::NewFiles& batch) {
    std::vector<PageFile> stored;
    for (const Source& source : sources) {
        std::exception_ptr failure;
        std::optional<PageFile> page;
        co_await async::run_on(async::cpu_pool(), [&] {
            try {
                page = store_page(project, chapter, source, batch);
            } catch (...) {
                failure = std::current_exception();
            }
        });
        if (page) stored.push_back(std::move(*page));
        if (page && !failure) co_await flush_new_files(batch, failure);
        if (failure) {
            remove_files(paths_of(stored));
            rethrow_if_disk_full(failure);
            throw HttpError(400, describe(source) + ": " + async::describe(failure));
        }
    }
    co_return stored;
}

std::optional<PageFile> Routes::store_page(const models::Project& project, const models::Chapter& chapter,
                                           const multipart::Part* part, sys::NewFiles& batch) const {
    if (part->size() == 0) return std::nullopt;
    const std::string content = part->read();
    return store_raw_page(storage_dir, project.id, chapter.id,
                          std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()), &batch);
}

std::optional<PageFile> Routes::store_page(const models::Project& project, const models::Chapter& chapter,
                                           const std::string& src, sys::NewFiles& batch) const {
    return store_raw_page(storage_dir, project.id, chapter.id, fs::path(src), &batch);
}

std::vector<std::string> Routes::paths_of(const std::vector<PageFile>& pages) {
    std::vector<std::string> out;
    for (const auto& page : pages) out.push_back(page.file_path);
    return out;
}

Task<Response> Routes::upload_pages(Request& request) {
    std::vector<Problem> problems;
    const bool replace = api::query_flag(request, "replace", false, problems);
    const FormFiles form = co_await read_files(request, std::move(problems));
    const auto& files = form.parts();
    auto project = api::get_project(store, request.param("pid"));
    auto& chapter = chapter_of(project, request);
    std::vector<const multipart::Part*> parts;
    for (const auto& part : files) parts.push_back(&part);
    auto describe = [](const multipart::Part* part) { return "Invalid image " + part->filename().value_or(""); };
    sys::NewFiles batch;
    const auto stored = co_await store_pages(project, chapter, parts, describe, batch);
    const auto dropped = set_raw_pages(chapter, stored, replace);
    const auto stored_paths = paths_of(stored);
    co_return co_await save_and_answer(project, stored_paths, dropped, &batch);
}

Task<Response> Routes::import_pages(Request& request) {
    const auto body = api::body_as<models::PageImportRequest>(request);
    auto project = api::get_project(store, request.param("pid"));
    auto& chapter = chapter_of(project, request);
    require_files(body.paths, [](const fs::path& p, std::error_code& ec) { return fs::is_regular_file(p, ec); });
    auto describe = [](const std::string& src) { return "Could not import " + src; };
    sys::NewFiles batch;
    const auto stored = co_await store_pages(project, chapter, body.paths, describe, batch);
    const auto dropped = set_raw_pages(chapter, stored, body.replace);
    const auto stored_paths = paths_of(stored);
    co_return co_await save_and_answer(project, stored_paths, dropped, &batch);
}

Task<Response> Routes::delete_page(Request& request) {
    auto project = api::get_project(store, request.param("pid"));
    auto& chapter = api::get_chapter(project, request.param("cid"));
    const std::string_view page_id = request.param("page_id");
    std::vector<std::string> dropped;
    std::erase_if(chapter.raw_pages, [&](const models::RawPage& page) {
        if (page.id != page_id) return false;
        dropped.push_back(page.file_path);
        return true;
    });
    api::resequence_pages(chapter);
    api::forget_matches(chapter);
    co_return co_await save_and_answer(project, kNone, dropped);
}

Task<Response> Routes::panel_thumbnail(Request& request) {
    const std::string pid(request.param("pid")), cid(request.param("cid")), filename(request.param("filename"));
    if (!strip_context::is_safe_segment(pid) || !strip_context::is_safe_segment(cid) ||
        !strip_context::is_safe_segment(filename))
        throw HttpError(400, kInvalidReference);
    // A segment longer than a file name (its preview's name included) names no file at all.
    constexpr std::size_t kNameMax = 255;
    if (pid.size() > kNameMax || cid.size() > kNameMax ||
        thumbnail_path({}, filename).native().size() > kNameMax)
        throw HttpError(400, kInvalidReference);
    // The same rule as the static files: links are resolved and never lead out of the storage folder.
    const std::string chapter = pid + "/" + cid + "/";
    auto found = httpd::resolve_below(storage_dir, chapter + "panels/" + filename);
    if (!found) found = httpd::resolve_below(storage_dir, chapter + "pages/" + filename);
    if (!found) throw HttpError(404, "Panel not found.");
    const fs::path source = *found;
    const fs::path preview = thumbnail_path(chapter_folder(storage_dir, pid, cid, "thumbs"), filename);

    // One build per preview: the staleness test and the build happen under the preview's own lock.
    auto lock = co_await thumb_locks.lock(preview.string());
    std::error_code ec;
    const bool stale = !fs::is_regular_file(preview, ec) ||
                       fs::last_write_time(preview) < fs::last_write_time(source);
    if (stale) {
        std::exception_ptr failure;
        co_await async::run_on(async::cpu_pool(), [&] {
            try {
                make_thumbnail(source, preview);
            } catch (...) {
                failure = std::current_exception();
            }
        });
        if (failure) {
            log::get("server")->warn("Thumbnail failed for {}: {}", source.filename().string(),
                                     async::describe(failure));
            Response answer = httpd::file_response(request, source);
            answer.headers.set("Content-Type", image_type_of(source));
            answer.headers.set("X-Content-Type-Options", "nosniff");
            co_return answer;
        }
    }
    Response answer = httpd::file_response(request, preview);
    answer.headers.set("Content-Type", "image/jpeg");
    answer.headers.set("Cache-Control", "private, max-age=86400");
    co_return answer;
}

Task<Response> Routes::panel_context(Request& request) {
    const std::string pid(request.param("pid")), cid(request.param("cid")), panel_id(request.param("panel_id"));
    if (!strip_context::is_safe_segment(pid) || !strip_context::is_safe_segment(cid) ||
        !strip_context::is_safe_segment(panel_id))
        throw HttpError(400, kInvalidReference);
    auto project = api::get_project(store, pid);
    const auto& chapter = api::get_chapter(project, cid);
    const auto panel = std::find_if(chapter.panels.begin(), chapter.panels.end(),
                                    [&](const models::Panel& p) { return p.id == panel_id; });
    if (panel == chapter.panels.end()) throw HttpError(404, "Panel not found.");
    const auto regions = strip_context::regions(chapter);
    const auto region = std::find_if(regions.begin(), regions.end(), [&](const auto& r) { return r.first == panel_id; });
    if (region == regions.end()) throw HttpError(404, "This panel hasn't been found in the raw chapter.");
    // Renders write under names that only their own writer uses, so two requests for one panel need no lock.
    // A picture that cannot be drawn (a page file gone or broken) is a server-side failure, not bad input.
    const fs::path picture = co_await async::run_on(async::cpu_pool(), [&] {
        try {
            return strip_context::render(storage_dir, pid, chapter, *panel, region->second);
        } catch (const UserError& e) {
            throw std::runtime_error(std::string("The context picture could not be drawn: ") + e.what());
        }
    });
    Response answer = httpd::file_response(request, picture);
    answer.headers.set("Content-Type", "image/jpeg");
    answer.headers.set("Cache-Control", "private, max-age=3600");
    co_return answer;
}

}  // namespace

std::vector<std::string> set_raw_pages(models::Chapter& chapter, const std::vector<PageFile>& stored, bool replace) {
    std::vector<std::string> dropped;
    if (replace) {
        for (const auto& page : chapter.raw_pages) dropped.push_back(page.file_path);
        chapter.raw_pages.clear();
    }
    std::int64_t start = 0;
    for (const auto& page : chapter.raw_pages) start = std::max(start, page.order);
    for (std::size_t i = 0; i < stored.size(); ++i) {
        models::RawPage page;
        page.order = start + static_cast<std::int64_t>(i) + 1;
        page.filename = stored[i].filename;
        page.path = stored[i].path;
        page.file_path = stored[i].file_path;
        page.width = stored[i].width;
        page.height = stored[i].height;
        chapter.raw_pages.push_back(std::move(page));
    }
    api::resequence_pages(chapter);
    api::forget_matches(chapter);
    return dropped;
}

}  // namespace kelvo::panels
