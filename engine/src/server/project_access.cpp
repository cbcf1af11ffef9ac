#include "server/project_access.hpp"

#include <stdexcept>
#include <string>

#include "errors/errors.hpp"
#include "models/ids.hpp"
#include "server/project_docs.hpp"

namespace kelvo::server {

models::Project get_project(store::Store& store, std::string_view pid, store::Commit* migration) {
    std::optional<Json> doc = store.get_project(pid);
    if (!doc) throw HttpError(404, "Project not found");
    if (!doc->contains("chapters")) {
        *doc = migrate_doc(*doc);
        store::Commit commit = store.save_project(*doc);
        if (migration) *migration = std::move(commit);
    }
    try {
        return models::model_validate<models::Project>(*doc);
    } catch (const ValidationError& e) {
        // The stored document is broken, not the request: the caller gets the plain server error and the
        // log the problems, as for broken settings.
        throw std::runtime_error("The stored project " + std::string(pid) + " is not valid: " + e.what());
    }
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

store::Commit set_chapter(store::Store& store, std::string_view pid, std::string_view cid, const Json& fields) {
    return store.patch_project(pid, fields, cid);
}

}  // namespace kelvo::server
