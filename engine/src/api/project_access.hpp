#pragma once
// Loading and saving projects as records. Each call is one synchronous store operation on the event loop, so
// a route that loads, changes and saves with no co_await in between cannot interleave with another writer;
// it awaits the returned commit only when it must answer after the change is on disk.

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "httpd/http.hpp"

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

/// A change made by change_on_pool: on disk once `commit` is, and the answer's text.
struct PooledChange {
    store::Commit commit;
    std::string answer;
};

/// Loads, changes and saves the project `pid` as get_project, `change` and save_project would, with the
/// costly steps on the CPU pool: the stored document is validated into its record there, `change` runs on it
/// (it must not touch loop-owned state; what it throws reaches the caller and nothing is stored),
/// `updated_at` is stamped, the record is dumped for the store and `answer` writes the answer's text from the
/// dump (the dump's httpd::json_text when `answer` is empty). The save is one store operation on the loop,
/// made only while the project is still the version that was read; when something else changed it
/// meanwhile, the change runs again on the newer version (the last attempt on the loop, so it always ends).
/// Throws HttpError 404 "Project not found" and what get_project throws.
httpd::Task<PooledChange> change_on_pool(store::Store& store, std::string pid,
                                         std::function<void(models::Project&)> change,
                                         std::function<std::string(const nlohmann::ordered_json&)> answer = {});

/// The chapter `cid` inside `project` (not a copy). Throws HttpError 404 "Chapter not found".
models::Chapter& get_chapter(models::Project& project, std::string_view cid);

}  // namespace kelvo::api
