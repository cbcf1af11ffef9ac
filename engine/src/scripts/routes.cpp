// The routes that change narration which already exists or comes from outside: line edits, the editorial
// flag, imports into one chapter and the series script. Every check runs before anything changes, and each
// route saves the project once.

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/assembly.hpp"
#include "api/project_access.hpp"
#include "api/request_body.hpp"
#include "async/pools.hpp"
#include "errors/errors.hpp"
#include "models/models.hpp"
#include "scripts/scripts.hpp"
#include "store/store.hpp"
#include "text/text.hpp"

namespace kelvo::scripts {

using httpd::Request;
using httpd::Response;
using httpd::Task;
using api::Row;
using Json = nlohmann::ordered_json;

namespace {

struct Routes {
    store::Store& store;

    Task<Response> save_and_answer(models::Project& project);
    Task<Response> update_script(Request& request);
    Task<Response> select_editorial(Request& request);
    Task<Response> import_lines(Request& request, const std::vector<std::string>& given);
    Task<Response> import_script(Request& request);
    Task<Response> import_script_file(Request& request);
    Task<Response> import_full_script(Request& request);
};

}  // namespace

void register_routes(api::Assembly& a) {
    auto routes = std::make_shared<Routes>(Routes{*a.config.store});
    auto bind = [routes](Task<Response> (Routes::*handler)(Request&)) -> httpd::Handler {
        return [routes, handler](Request& request) { return ((*routes).*handler)(request); };
    };
    auto info = [](std::string name, std::string body, std::string answer) {
        return httpd::RouteInfo{.name = std::move(name), .body_schema = std::move(body), .answer_schema = std::move(answer)};
    };
    const std::string chapter = "/api/projects/{pid}/chapters/{cid}";
    a.routes.put(Row::select_editorial, "/api/projects/{pid}/editorial", bind(&Routes::select_editorial),
                 info("select_editorial", models::schema_name<models::EditorialUpdate>(),
                      models::schema_name<models::Project>()));
    a.routes.put(Row::import_script, chapter + "/script/import", bind(&Routes::import_script),
                 info("import_script", models::schema_name<models::ScriptImportRequest>(),
                      models::schema_name<models::Project>()));
    a.routes.post(Row::import_full_script, "/api/projects/{pid}/scripts/full", bind(&Routes::import_full_script),
                  info("import_full_script", models::schema_name<models::FullScriptRequest>(), ""));
    a.routes.put(Row::import_script_file, chapter + "/script/import-file", bind(&Routes::import_script_file),
                 info("import_script_file", models::schema_name<models::ScriptFileImportRequest>(),
                      models::schema_name<models::Project>()));
    a.routes.put(Row::update_script, chapter + "/script", bind(&Routes::update_script),
                 info("update_script", models::schema_name<models::ScriptUpdate>(),
                      models::schema_name<models::Project>()));
}

namespace {

std::string count_of(std::size_t n, std::string_view word) {
    return std::to_string(n) + " " + std::string(word) + (n == 1 ? "" : "s");
}

Task<Response> Routes::save_and_answer(models::Project& project) {
    const store::Commit commit = api::save_project(store, project);
    co_await commit.durable();
    co_return api::json_answer(models::model_dump(project));
}

Task<Response> Routes::update_script(Request& request) {
    const auto body = api::body_as<models::ScriptUpdate>(request);
    auto project = api::get_project(store, request.param("pid"));
    auto& chapter = api::get_chapter(project, request.param("cid"));
    std::set<std::string_view> sent, have;
    for (const auto& line : body.segments) sent.insert(line.id);
    for (const auto& line : chapter.segments) have.insert(line.id);
    if (body.segments.size() != chapter.segments.size() || sent != have)
        throw HttpError(422, "Include every narration line exactly once.");
    std::map<std::string_view, const std::string*> texts;
    for (const auto& line : body.segments) {
        if (text::is_blank(line.text)) throw HttpError(422, "Narration lines cannot be empty.");
        texts[line.id] = &line.text;
    }
    bool changed = false;
    for (auto& line : chapter.segments) {
        const auto it = texts.find(line.id);
        if (it == texts.end() || line.text == *it->second) continue;
        // Recorded audio speaks the old words.
        line.text = *it->second;
        line.audio_filename.reset();
        line.duration = 0;
        changed = true;
    }
    if (changed) {
        chapter.status = "scripted";
        chapter.export_path.clear();
        chapter.video.reset();
        project.export_path.clear();
        if (project.production_status != "running") project.production_status = "idle";
    }
    co_return co_await save_and_answer(project);
}

Task<Response> Routes::select_editorial(Request& request) {
    const auto body = api::body_as<models::EditorialUpdate>(request);
    auto project = api::get_project(store, request.param("pid"));
    if (project.editorial_enabled == body.enabled) co_return api::json_answer(models::model_dump(project));
    project.editorial_enabled = body.enabled;
    project.export_path.clear();
    project.resolve_script.clear();
    project.production_status = "idle";
    project.motion.clear();
    co_return co_await save_and_answer(project);
}

// One narration line per panel, in reading order, replacing the chapter's script.
Task<Response> Routes::import_lines(Request& request, const std::vector<std::string>& given) {
    auto project = api::get_project(store, request.param("pid"));
    auto& chapter = api::get_chapter(project, request.param("cid"));
    std::vector<std::string> lines;
    for (const auto& line : given) lines.emplace_back(text::strip(line));
    if (chapter.panels.empty())
        throw HttpError(400, "Add the cut panels first: the script's lines are matched to them in order.");
    if (lines.empty() || std::any_of(lines.begin(), lines.end(), [](const auto& l) { return l.empty(); }))
        throw HttpError(400, "Every line needs text. Remove blank lines from the script.");
    if (lines.size() != chapter.panels.size()) {
        throw HttpError(400, "The script has " + count_of(lines.size(), "line") + " but the chapter has " +
                                 count_of(chapter.panels.size(), "panel") +
                                 ". It needs exactly one line per panel, in reading order.");
    }
    _set_imported_script(chapter, lines);
    project.export_path.clear();
    project.production_status = "idle";
    co_return co_await save_and_answer(project);
}

Task<Response> Routes::import_script(Request& request) {
    const auto body = api::body_as<models::ScriptImportRequest>(request);
    co_return co_await import_lines(request, body.lines);
}

Task<Response> Routes::import_script_file(Request& request) {
    const auto body = api::body_as<models::ScriptFileImportRequest>(request);
    // Read before the project is loaded: a missing file answers so even for a project that is gone.
    const auto lines = co_await async::run_on(async::io_pool(), [&] { return read_script_file(body.path); });
    co_return co_await import_lines(request, lines);
}

Task<Response> Routes::import_full_script(Request& request) {
    const auto body = api::body_as<models::FullScriptRequest>(request);
    std::pair<std::vector<std::string>, std::size_t> script;
    if (!body.path.empty()) {
        script = co_await async::run_on(async::io_pool(), [&] { return read(body.path); });
    } else {
        script = co_await async::run_on(async::cpu_pool(), [&] { return clean(body.text); });
    }
    auto& [lines, headings] = script;
    if (lines.empty()) throw HttpError(400, "The script is empty.");
    auto project = api::get_project(store, request.param("pid"));
    project.full_script = lines;
    const Report report = apply_full_script(project);
    project.production_status = "idle";
    const store::Commit commit = api::save_project(store, project);
    co_await commit.durable();
    Json reply;
    reply["project"] = models::model_dump(project);
    reply["lines"] = lines.size();
    reply["headings_dropped"] = headings;
    reply.update(report_json(report));
    co_return api::json_answer(reply);
}

}  // namespace

}  // namespace kelvo::scripts
