#include "api/project_access.hpp"

#include <stdexcept>
#include <string>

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

models::Chapter& get_chapter(models::Project& project, std::string_view cid) {
    for (auto& chapter : project.chapters) {
        if (chapter.id == cid) return chapter;
    }
    throw HttpError(404, "Chapter not found");
}

}  // namespace kelvo::api
