#include "server/project_routes.hpp"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "api/assembly.hpp"
#include "api/project_access.hpp"
#include "api/project_docs.hpp"
#include "api/request_body.hpp"
#include "async/pools.hpp"
#include "errors/errors.hpp"
#include "log/log.hpp"
#include "models/ids.hpp"
#include "models/models.hpp"
#include "server/project_answers.hpp"
#include "store/store.hpp"

namespace kelvo::server {

using api::Json;

namespace fs = std::filesystem;
using httpd::Request;
using httpd::Response;
using httpd::Task;

namespace {

// Answers at least this large are copied from the kept text on the CPU pool.
constexpr std::size_t kCopyOnLoop = 1u << 20;

struct ProjectRoutes {
    store::Store& store;
    fs::path storage_dir;
    ProjectAnswers answers{store};

    fs::path chapter_folder(std::string_view pid, std::string_view cid) const;
    Task<Response> create_project(Request& request);
    Task<Response> list_projects(Request&);
    Task<Response> project_detail(Request& request);
    Task<Response> delete_project(Request& request);
    Task<Response> add_chapter(Request& request);
    Task<Response> delete_chapter(Request& request);
    Task<Response> update_chapter_settings(Request& request);
    Task<Response> add_chapters_bulk(Request& request);
};

}  // namespace

void register_project_routes(api::Assembly& a) {
    auto routes = std::make_shared<ProjectRoutes>(*a.config.store, a.config.storage_dir);
    auto bind = [routes](Task<Response> (ProjectRoutes::*handler)(Request&)) -> httpd::Handler {
        return [routes, handler](Request& request) { return ((*routes).*handler)(request); };
    };
    a.routes.post(api::Row::create_project, "/api/projects", bind(&ProjectRoutes::create_project),
                  {.name = "create_project",
                   .body_schema = models::schema_name<models::ProjectCreate>(),
                   .answer_schema = models::schema_name<models::Project>()});
    a.routes.get(api::Row::list_projects, "/api/projects", bind(&ProjectRoutes::list_projects),
                 {.name = "list_projects",
                  .answer_schema = models::schema_name<models::Project>(),
                  .answer_is_list = true});
    a.routes.get(api::Row::project_detail, "/api/projects/{pid}", bind(&ProjectRoutes::project_detail),
                 {.name = "project_detail", .answer_schema = models::schema_name<models::Project>()});
    a.routes.del(api::Row::delete_project, "/api/projects/{pid}", bind(&ProjectRoutes::delete_project),
                 {.name = "delete_project"});
    a.routes.post(api::Row::add_chapter, "/api/projects/{pid}/chapters", bind(&ProjectRoutes::add_chapter),
                  {.name = "add_chapter",
                   .body_schema = models::schema_name<models::ChapterCreate>(),
                   .answer_schema = models::schema_name<models::Project>()});
    a.routes.del(api::Row::delete_chapter, "/api/projects/{pid}/chapters/{cid}", bind(&ProjectRoutes::delete_chapter),
                 {.name = "delete_chapter", .answer_schema = models::schema_name<models::Project>()});
    a.routes.patch(api::Row::update_chapter_settings, "/api/projects/{pid}/chapters/{cid}",
                   bind(&ProjectRoutes::update_chapter_settings),
                   {.name = "update_chapter_settings",
                    .body_schema = models::schema_name<models::ChapterCreate>(),
                    .answer_schema = models::schema_name<models::Project>()});
    a.routes.post(api::Row::add_chapters_bulk, "/api/projects/{pid}/chapters/bulk",
                  bind(&ProjectRoutes::add_chapters_bulk),
                  {.name = "add_chapters_bulk",
                   .body_schema = models::schema_name<models::BulkChaptersRequest>(),
                   .answer_schema = models::schema_name<models::Project>()});
}

namespace {

void skipped(const std::string& id, const std::string& problem) {
    log::get("server")->warn("Skipping project {} in list: {}", id, problem);
}

// Removes a project's or chapter's folder with everything in it. Whatever cannot be removed stays: the
// document change the route made is what counts, and a left-over folder harms nothing.
void remove_folder(const fs::path& folder) {
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(folder, ec))) fs::remove_all(folder, ec);
}

fs::path ProjectRoutes::chapter_folder(std::string_view pid, std::string_view cid) const {
    return storage_dir / std::string(pid) / std::string(cid);
}

Task<Response> ProjectRoutes::create_project(Request& request) {
    auto body = api::body_as<models::ProjectCreate>(request);
    models::Project project;
    project.title = body.title;
    models::Chapter first;
    first.number = 1;
    first.title = api::default_chapter_title(1);
    first.genre_module = project.genre_module;
    project.chapters.push_back(std::move(first));
    auto commit = api::save_project(store, project);
    co_await commit.durable();
    co_return api::json_answer(models::model_dump(project));
}

Task<Response> ProjectRoutes::list_projects(Request&) {
    auto shared = store.list_shared_projects();
    if (std::all_of(shared.begin(), shared.end(),
                    [](const store::SharedProject& p) { return p.doc->is_object() && p.doc->contains("chapters"); })) {
        const ListText list = co_await answers.list(std::move(shared));
        for (const auto& [id, problem] : list.skipped) skipped(id, problem);
        co_return Response::json_text(200, *list.text);
    }
    shared.clear();
    // Documents of the older layout are converted and stored converted once, on the loop.
    Json answer = Json::array();
    for (Json& doc : store.list_projects()) {
        try {
            if (!doc.contains("chapters")) {
                doc = api::migrate_doc(doc);
                co_await store.save_project(doc).durable();
            }
            answer.push_back(models::model_dump(models::model_validate<models::Project>(doc)));
        } catch (const std::exception& e) {
            skipped(id_for_log(doc), e.what());
        }
    }
    co_return api::json_answer(answer);
}

Task<Response> ProjectRoutes::project_detail(Request& request) {
    const std::string pid(request.param("pid"));
    if (auto shared = store.share_project(pid); shared && shared->doc->contains("chapters")) {
        const ProjectText text = co_await answers.project(std::move(*shared));
        if (!text.text) throw std::runtime_error("The stored project " + pid + " is not valid: " + text.problem);
        // The answer takes a copy of the kept text; copying megabytes faults fresh pages in, on the pool.
        if (text.text->size() < kCopyOnLoop) co_return Response::json_text(200, *text.text);
        co_return Response::json_text(200, co_await async::run_on(async::cpu_pool(), [&text] { return *text.text; }));
    }
    store::Commit migration;
    auto project = api::get_project(store, pid, &migration);
    co_await migration.durable();
    co_return api::json_answer(models::model_dump(project));
}

Task<Response> ProjectRoutes::delete_project(Request& request) {
    const std::string pid(request.param("pid"));
    // A stored project owns its folder, and so does an id of the form projects are given that names no
    // project (a folder left by a crash); other names in the storage folder (the speech previews, a folder of
    // something else) answer as an unknown project does, and stay.
    const bool stored = store.project_version(pid).has_value();
    co_await store.delete_project(pid).durable();
    if ((stored || models::is_uid(pid)) && api::names_folder(pid)) remove_folder(storage_dir / pid);
    co_return api::json_answer(Json{{"ok", true}});
}

Task<Response> ProjectRoutes::add_chapter(Request& request) {
    auto body = api::body_as<models::ChapterCreate>(request);
    auto project = api::get_project(store, request.param("pid"));
    std::int64_t next = 1;
    for (const auto& chapter : project.chapters) next = std::max(next, chapter.number + 1);
    models::Chapter chapter;
    chapter.number = next;
    chapter.title = body.title && !body.title->empty() ? *body.title : api::default_chapter_title(next);
    project.chapters.push_back(std::move(chapter));
    auto commit = api::save_project(store, project);
    co_await commit.durable();
    co_return api::json_answer(models::model_dump(project));
}

Task<Response> ProjectRoutes::delete_chapter(Request& request) {
    const std::string pid(request.param("pid"));
    const std::string cid(request.param("cid"));
    store::Commit migration;
    auto project = api::get_project(store, pid, &migration);
    // An id that names none of the project's chapters changes nothing and owns no folder (the project's
    // folder holds its exports beside its chapters).
    if (std::erase_if(project.chapters, [&](const models::Chapter& c) { return c.id == cid; }) == 0) {
        co_await migration.durable();
        co_return api::json_answer(models::model_dump(project));
    }
    api::renumber(project);
    auto commit = api::save_project(store, project);
    co_await commit.durable();
    // Folders go only after the save, so a failed save leaves every file in place.
    if (api::names_folder(pid) && api::names_folder(cid)) remove_folder(chapter_folder(pid, cid));
    co_return api::json_answer(models::model_dump(project));
}

Task<Response> ProjectRoutes::update_chapter_settings(Request& request) {
    auto body = api::body_as<models::ChapterCreate>(request);
    auto project = api::get_project(store, request.param("pid"));
    auto& chapter = api::get_chapter(project, request.param("cid"));
    if (body.title && !body.title->empty()) chapter.title = *body.title;
    auto commit = api::save_project(store, project);
    co_await commit.durable();
    co_return api::json_answer(models::model_dump(project));
}

Task<Response> ProjectRoutes::add_chapters_bulk(Request& request) {
    auto body = api::body_as<models::BulkChaptersRequest>(request);
    if (body.chapters.empty()) throw HttpError(400, "No chapters to add.");
    const std::string pid(request.param("pid"));
    auto project = api::get_project(store, pid);

    std::vector<std::string> placeholders;
    std::erase_if(project.chapters, [&](const models::Chapter& c) {
        if (!api::is_placeholder(c)) return false;
        placeholders.push_back(c.id);
        return true;
    });
    std::int64_t next = 1;
    for (const auto& chapter : project.chapters) next = std::max(next, chapter.number + 1);
    for (const auto& wanted : body.chapters) {
        models::Chapter chapter;
        chapter.number = next;
        chapter.title = wanted.title.empty() ? api::default_chapter_title(next) : wanted.title;
        chapter.genre_module =
            wanted.genre_module && !wanted.genre_module->empty() ? *wanted.genre_module : project.genre_module;
        project.chapters.push_back(std::move(chapter));
        ++next;
    }
    api::renumber(project);
    auto commit = api::save_project(store, project);
    co_await commit.durable();
    if (api::names_folder(pid)) {
        for (const auto& cid : placeholders) {
            if (api::names_folder(cid)) remove_folder(chapter_folder(pid, cid));
        }
    }
    co_return api::json_answer(models::model_dump(project));
}

}  // namespace

}  // namespace kelvo::server
