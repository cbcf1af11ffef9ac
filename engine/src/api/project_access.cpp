#include "api/project_access.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include "async/pools.hpp"
#include "httpd/json.hpp"

#include "api/project_docs.hpp"
#include "errors/errors.hpp"
#include "models/ids.hpp"

namespace kelvo::api {

namespace {

models::Project load(store::Store& store, std::string_view pid, store::Commit* migration, Json& doc) {
    std::optional<Json> stored = store.get_project(pid);
    if (!stored) throw HttpError(404, "Project not found");
    doc = std::move(*stored);
    if (!doc.contains("chapters")) {
        doc = migrate_doc(doc);
        store::Commit commit = store.save_project(doc);
        if (migration) *migration = std::move(commit);
    }
    return project_record(pid, doc);
}

}  // namespace

models::Project project_record(std::string_view pid, const Json& doc) {
    try {
        return models::model_validate<models::Project>(doc);
    } catch (const ValidationError& e) {
        // The stored document is broken, not the request: the caller gets the plain server error and the
        // log the problems, as for broken settings.
        throw std::runtime_error("The stored project " + std::string(pid) + " is not valid: " + e.what());
    }
}

models::Project get_project(store::Store& store, std::string_view pid, store::Commit* migration) {
    Json doc;
    return load(store, pid, migration, doc);
}

models::Project get_project(store::Store& store, std::string_view pid, Json& doc) {
    return load(store, pid, nullptr, doc);
}

store::Commit save_project(store::Store& store, models::Project& project) {
    project.updated_at = models::_now();
    return store.save_project(models::model_dump(project));
}

namespace {

// Tries before the change is made on the loop itself: a job that keeps changing the project must not keep
// an import from ever being saved.
constexpr int kPooledAttempts = 3;

struct Changed {
    Json doc;
    std::string answer;
};

Changed change_record(models::Project project, const std::function<void(models::Project&)>& change,
                      const std::function<std::string(const Json&)>& answer) {
    change(project);
    project.updated_at = models::_now();
    Changed out;
    out.doc = models::model_dump(project);
    out.answer = answer ? answer(out.doc) : httpd::json_text(out.doc);
    return out;
}

}  // namespace

httpd::Task<PooledChange> change_on_pool(store::Store& store, std::string pid,
                                         std::function<void(models::Project&)> change,
                                         std::function<std::string(const Json&)> answer) {
    for (int attempt = 1; attempt < kPooledAttempts; ++attempt) {
        std::optional<store::SharedProject> stored = store.share_project(pid);
        if (!stored || !stored->doc->contains("chapters")) break;  // missing or older layout: as get_project does
        const std::uint64_t version = stored->version;
        // The record, the changed document and the document read are all dropped on the pool: freeing a large
        // project takes a while too.
        auto work = [&pid, &change, &answer, stored = std::move(stored)]() mutable {
            Changed out = change_record(project_record(pid, *stored->doc), change, answer);
            stored.reset();
            return out;
        };
        Changed changed = co_await async::run_on(async::cpu_pool(), std::move(work));
        if (store.project_version(pid) != version) continue;
        store::Commit commit = store.save_project(std::move(changed.doc));
        co_return PooledChange{std::move(commit), std::move(changed.answer)};
    }
    Changed changed = change_record(get_project(store, pid), change, answer);
    store::Commit commit = store.save_project(std::move(changed.doc));
    co_return PooledChange{std::move(commit), std::move(changed.answer)};
}

models::Chapter& get_chapter(models::Project& project, std::string_view cid) {
    for (auto& chapter : project.chapters) {
        if (chapter.id == cid) return chapter;
    }
    throw HttpError(404, "Chapter not found");
}

}  // namespace kelvo::api
