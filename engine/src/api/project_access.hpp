#pragma once
// Loading and saving projects as records. Each call is one synchronous store operation on the event loop, so
// a route that loads, changes and saves with no co_await in between cannot interleave with another writer;
// it awaits the returned commit only when it must answer after the change is on disk.

#include <string_view>

#include <nlohmann/json.hpp>

#include "models/project_records.hpp"
#include "store/store.hpp"

namespace kelvo::api {

/// The project stored under `pid` as a record. A document of the older single-chapter layout is converted
/// and stored converted first (its write is `*migration` when given). Throws HttpError 404 "Project not
/// found", the conversion's and the validation's errors.
models::Project get_project(store::Store& store, std::string_view pid, store::Commit* migration = nullptr);
/// As above, leaving the stored (converted) document in `doc` for tests the record does not carry.
models::Project get_project(store::Store& store, std::string_view pid, nlohmann::ordered_json& doc);
/// `doc`, the document stored under `pid`, as a record; a broken stored document is a server error.
models::Project project_record(std::string_view pid, const nlohmann::ordered_json& doc);

/// Stamps `project.updated_at` and stores the whole record.
store::Commit save_project(store::Store& store, models::Project& project);

/// The chapter `cid` inside `project` (not a copy). Throws HttpError 404 "Chapter not found".
models::Chapter& get_chapter(models::Project& project, std::string_view cid);

}  // namespace kelvo::api
