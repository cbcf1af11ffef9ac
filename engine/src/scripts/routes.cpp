// The routes that change narration which already exists or comes from outside: line edits, the editorial
// flag, imports into one chapter and the series script. Every check runs before anything changes, and each
// route saves the project once.

#include <algorithm>
#include <map>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/assembly.hpp"
#include "api/project_access.hpp"
#include "api/request_body.hpp"
#include "async/pools.hpp"
#include "async/release.hpp"
#include "httpd/json.hpp"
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

using Script = std::pair<std::vector<std::string>, std::size_t>;

/// Reading waits on the disk; cleaning pasted text is all CPU.
struct ScriptWork {
    std::function<Script()> run;
    bool reads_file = true;
};

/// A script read and cleaned ahead of its route, or the failure the route reports at its own turn.
struct ScriptAhead {
    Script script;
    std::exception_ptr error;
};

enum class ScriptSource { none, chapter_file, full_script };

ScriptSource script_source(const Request& request) {
    const auto s = request.segments();
    if (request.method == "PUT" && s.size() == 7 && s[0] == "api" && s[1] == "projects" && s[3] == "chapters" &&
        s[5] == "script" && s[6] == "import-file")
        return ScriptSource::chapter_file;
    if (request.method == "POST" && s.size() == 5 && s[0] == "api" && s[1] == "projects" && s[3] == "scripts" &&
        s[4] == "full")
        return ScriptSource::full_script;
    return ScriptSource::none;
}

ScriptWork file_work(const models::ScriptFileImportRequest& body) {
    return {[path = body.path] { return read(path); }, true};
}

ScriptWork full_script_work(const models::FullScriptRequest& body) {
    if (!body.path.empty()) return {[path = body.path] { return read(path); }, true};
    return {[text = body.text] { return clean(text); }, false};
}

Task<Script> run_script_work(const ScriptWork& work) {
    co_return co_await async::run_on(work.reads_file ? async::io_pool() : async::cpu_pool(), work.run);
}

/// The script of an import route: the one read ahead of the project's lock when the request came through
/// that layer, else read here.
Task<Script> script_of(Request& request, const ScriptWork& work) {
    if (auto ahead = std::static_pointer_cast<ScriptAhead>(std::exchange(request.prepared, nullptr))) {
        if (ahead->error) std::rethrow_exception(ahead->error);
        co_return std::move(ahead->script);
    }
    co_return co_await run_script_work(work);
}

httpd::Middleware read_scripts_ahead() {
    return [](Request& request, const httpd::Next& next) -> Task<Response> {
        const ScriptSource source = script_source(request);
        std::optional<ScriptWork> work;
        try {
            if (source == ScriptSource::chapter_file) {
                work = file_work(api::body_as<models::ScriptFileImportRequest>(request));
            } else if (source == ScriptSource::full_script) {
                work = full_script_work(api::body_as<models::FullScriptRequest>(request));
            }
        } catch (const std::exception&) {
            // A body that does not validate is the route's to refuse, after the guards.
        }
        if (work) {
            auto ahead = std::make_shared<ScriptAhead>();
            const ScriptWork guarded{[&] {
                                         try {
                                             ahead->script = work->run();
                                         } catch (...) {
                                             ahead->error = std::current_exception();
                                         }
                                         return Script{};
                                     },
                                     work->reads_file};
            co_await run_script_work(guarded);
            request.prepared = std::move(ahead);
        }
        co_return co_await next(request);
    };
}

struct Routes {
    store::Store& store;

    Task<Response> save_and_answer(models::Project& project);
    Task<Response> update_script(Request& request);
    Task<Response> select_editorial(Request& request);
    Task<Response> change_and_answer(std::string pid, std::shared_ptr<const std::vector<std::string>> lines,
                                     std::function<void(models::Project&)> change,
                                     std::function<std::string(const Json&)> answer);
    Task<Response> import_lines(Request& request, std::shared_ptr<const std::vector<std::string>> given);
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
    a.guards.read_ahead = read_scripts_ahead();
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

// An editorial chapter's lines are told in the order the user arranged them, each on the picture the user
// chose: the lines take the body's order, numbered 1, 2, ... in `sequence`, and a given panel replaces the
// line's own. True when any number or panel changed.
bool order_as_sent(models::Chapter& chapter, const std::vector<models::SegmentUpdate>& sent) {
    std::map<std::string_view, std::size_t> place;
    for (std::size_t i = 0; i < sent.size(); ++i) place[sent[i].id] = i;
    std::vector<models::ScriptSegment> ordered(chapter.segments.size());
    for (auto& line : chapter.segments) ordered[place.at(line.id)] = std::move(line);
    bool changed = false;
    for (std::size_t i = 0; i < ordered.size(); ++i) {
        auto& line = ordered[i];
        const auto number = static_cast<std::int64_t>(i + 1);
        if (line.sequence != number) {
            models::assign(line, &models::ScriptSegment::sequence, std::optional<std::int64_t>(number));
            changed = true;
        }
        if (sent[i].panel_order && line.panel_order != sent[i].panel_order) {
            models::assign(line, &models::ScriptSegment::panel_order, sent[i].panel_order);
            changed = true;
        }
    }
    chapter.segments = std::move(ordered);
    return changed;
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
    const bool editorial = chapter.script_mode == "editorial";
    if (editorial) {
        std::set<std::int64_t> orders;
        for (const auto& panel : chapter.panels) orders.insert(panel.order);
        for (const auto& line : body.segments) {
            if (line.panel_order && !orders.contains(*line.panel_order))
                throw HttpError(400, "A selected image is not in this chapter.");
        }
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
    if (editorial && order_as_sent(chapter, body.segments)) {
        changed = true;
        if (!chapter.editorial_report.is_object()) chapter.editorial_report = Json::object();
        chapter.editorial_report["manually_edited"] = true;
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

// Changes the project on the CPU pool (api::change_on_pool), frees the script's lines there too, and answers
// once the change is on disk.
Task<Response> Routes::change_and_answer(std::string pid, std::shared_ptr<const std::vector<std::string>> lines,
                                         std::function<void(models::Project&)> change,
                                         std::function<std::string(const Json&)> answer) {
    api::PooledChange changed;
    std::exception_ptr failed;
    try {
        changed = co_await api::change_on_pool(store, pid, change, answer);
    } catch (...) {
        failed = std::current_exception();
    }
    async::release_on(async::cpu_pool(), std::move(lines));
    if (failed) std::rethrow_exception(failed);
    co_await changed.commit.durable();
    co_return Response::json_text(200, std::move(changed.answer));
}

// One narration line per panel, in reading order, replacing the chapter's script. A whole script file may
// hold hundreds of thousands of lines: the project is changed and written out on the CPU pool.
Task<Response> Routes::import_lines(Request& request, std::shared_ptr<const std::vector<std::string>> given) {
    const std::string cid(request.param("cid"));
    // The lines live until change_and_answer lets go of `given`, after the change.
    const std::vector<std::string>& sent = *given;
    const std::function<void(models::Project&)> change = [&cid, &sent](models::Project& project) {
        auto& chapter = api::get_chapter(project, cid);
        std::vector<std::string> lines;
        lines.reserve(sent.size());
        for (const auto& line : sent) lines.emplace_back(text::strip(line));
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
    };
    const std::string pid(request.param("pid"));
    co_return co_await change_and_answer(pid, std::move(given), change, nullptr);
}

Task<Response> Routes::import_script(Request& request) {
    auto body = api::body_as<models::ScriptImportRequest>(request);
    auto lines = std::make_shared<const std::vector<std::string>>(std::move(body.lines));
    co_return co_await import_lines(request, std::move(lines));
}

Task<Response> Routes::import_script_file(Request& request) {
    const auto body = api::body_as<models::ScriptFileImportRequest>(request);
    // Read before the project is loaded: a missing file answers so even for a project that is gone.
    // Named first: GCC 12 destroys a lambda made inside a co_await expression twice.
    const ScriptWork work = file_work(body);
    Script script = co_await script_of(request, work);
    auto lines = std::make_shared<const std::vector<std::string>>(std::move(script.first));
    co_return co_await import_lines(request, std::move(lines));
}

Task<Response> Routes::import_full_script(Request& request) {
    const auto body = api::body_as<models::FullScriptRequest>(request);
    const ScriptWork work = full_script_work(body);
    Script script = co_await script_of(request, work);
    if (script.first.empty()) throw HttpError(400, "The script is empty.");
    const std::size_t headings = script.second;
    auto lines = std::make_shared<const std::vector<std::string>>(std::move(script.first));
    // The lines live until change_and_answer lets go of `lines`, after the change and the answer.
    const std::vector<std::string>& spread = *lines;
    Report report;
    const std::function<void(models::Project&)> change = [&spread, &report](models::Project& project) {
        project.full_script = spread;
        report = apply_full_script(project);
        project.production_status = "idle";
    };
    // The reply holds the whole project: written from the document's text rather than from a copy of it.
    const std::function<std::string(const Json&)> answer = [&spread, &report, headings](const Json& doc) {
        Json rest;
        rest["lines"] = spread.size();
        rest["headings_dropped"] = headings;
        rest.update(report_json(report));
        return "{\"project\":" + httpd::json_text(doc) + "," + httpd::json_text(rest).substr(1);
    };
    const std::string pid(request.param("pid"));
    co_return co_await change_and_answer(pid, std::move(lines), change, answer);
}

}  // namespace

}  // namespace kelvo::scripts
