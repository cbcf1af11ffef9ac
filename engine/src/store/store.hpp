#pragma once
// The engine's two documents: the project map (projects.json) and the settings (settings.json) in the data
// folder. Both are read once, kept in memory and owned by the event loop; every change is applied in memory
// at once and made durable by one writer thread that writes the whole file atomically.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace kelvo::store {

using Json = nlohmann::ordered_json;

/// The fixed paths below one data folder.
struct Paths {
    std::filesystem::path data_dir;       ///< root of everything the engine keeps
    std::filesystem::path storage_dir;    ///< per-project files, owned by the project routes
    std::filesystem::path projects_file;  ///< the project map; used by the store alone
    std::filesystem::path settings_file;  ///< the settings document; used by the store alone
    std::filesystem::path key_file;       ///< the key that seals the secrets of the settings
    std::filesystem::path spool_dir;      ///< bodies and uploads on their way in; emptied at every start

    static Paths under(const std::filesystem::path& data_dir);
};

/// Creates the data folder, its storage folder and its spool folder (mode 0700; a folder that exists is
/// accepted) and returns the paths below it. Throws std::filesystem::filesystem_error when a folder cannot be made.
Paths prepare_data_dir(const std::filesystem::path& data_dir);

/// The settings file exists but cannot be read or parsed. The message is always the same sentence; the
/// reason is the nested exception. Nothing is changed on disk.
class SettingsUnreadable : public std::runtime_error {
public:
    SettingsUnreadable();
};

namespace detail {
struct State;
}

/// The durability of one change. A change is in memory as soon as the operation that made it returns;
/// `durable()` completes once it is on disk.
class Commit {
public:
    /// Nothing to wait for (an operation that changed nothing).
    Commit() = default;

    /// Completes when the change is on disk. Throws the write's error when it failed; memory is then back at
    /// the last state on disk, so the change is not there either. Must be awaited on the store's loop.
    boost::asio::awaitable<void> durable() const;

private:
    friend struct detail::State;
    friend class Store;
    Commit(std::shared_ptr<detail::State> state, int doc, std::uint64_t gen)
        : state_(std::move(state)), doc_(doc), gen_(gen) {}

    std::shared_ptr<detail::State> state_;
    int doc_ = 0;
    std::uint64_t gen_ = 0;
};

/// A document changed by `update_project` or `update_settings`, and the durability of that change.
struct Updated {
    std::optional<Json> doc;  ///< a copy of the changed document; empty when there was no document
    Commit commit;
};

/// A change of one stored chapter, made on a copy of the project document `doc`; `chapter` is the chapter's
/// object inside it.
using ChapterChange = std::function<void(Json& doc, Json& chapter)>;
/// One stored project as it stands, shared rather than copied. A stored document is never changed (a change
/// stores a new one under a new version), so `doc` may be read on any thread for as long as it is held.
struct SharedProject {
    std::string id;
    std::uint64_t version = 0;
    std::shared_ptr<const Json> doc;
};

/// Whether a chapter write also sets the project's "updated_at" to the current time.
enum class Stamp { keep, now };
/// What a chapter write does when the project or the chapter is not stored.
enum class IfMissing { skip, fail };

/// The document store. Every operation is synchronous and must run on the loop thread given at construction;
/// documents go in and come out as deep copies. Failed writes are logged at ERROR whether awaited or not.
///
/// Unreadable files are never overwritten: a projects.json that is not JSON, not UTF-8 or neither an object
/// nor an array is moved aside as "projects.json.unreadable-<UTC stamp>" and the map starts empty; a
/// settings.json that cannot be read makes every settings read fail with SettingsUnreadable (a repaired file
/// is read at the next try), and is moved aside the same way before a settings save replaces it. A settings
/// file holding something other than an object is moved aside and the settings start empty.
class Store {
public:
    /// Creates the data folder and the storage folder, and removes what a killed engine left: temporary
    /// document files and the spool folder's content (so it must be made only by the engine that holds the
    /// data folder). Completions of writes are posted to `loop`; destroy the store before the loop's context. The destructor waits until every pending change is written.
    Store(const std::filesystem::path& data_dir, boost::asio::any_io_executor loop);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const Paths& paths() const;

    /// A copy of the project stored under `pid`; empty when there is none (or it is not a non-empty object).
    std::optional<Json> get_project(std::string_view pid);
    /// Lends the project stored under `pid` to `read` (no copy) and returns true; returns false without
    /// calling `read` when there is none. `read` must not keep the document or call the store.
    bool read_project(std::string_view pid, const std::function<void(const Json&)>& read);
    /// The version of the project stored under `pid`, empty when there is none. Every change stores a new
    /// version; one version always stands for the same document, so an equal version means an equal document.
    std::optional<std::uint64_t> project_version(std::string_view pid);
    /// Copies of every project document, in map order.
    std::vector<Json> all_projects();
    /// Every project document in list_projects' order, shared without a copy: for work on a pool that only
    /// reads them. Whoever drops the last share of a replaced document frees it, so drop large ones away from
    /// the loop.
    std::vector<SharedProject> list_shared_projects();
    /// The project stored under `pid` shared as in list_shared_projects; empty when there is none (or it is not a
    /// non-empty object).
    std::optional<SharedProject> share_project(std::string_view pid);
    /// Copies of every project document, newest "created_at" first; ties keep map order and documents
    /// without "created_at" come last.
    std::vector<Json> list_projects();
    /// Stores `doc` under its "id" (in place when the id is stored, else at the end). Throws
    /// std::invalid_argument, storing nothing, when `doc` is not an object with a text "id".
    Commit save_project(Json doc);
    /// Replaces the top-level members of the project by those of `fields`. Changes and writes nothing when the
    /// project is not there. Throws std::invalid_argument when `fields` is not an object.
    Commit patch_project(std::string_view pid, const Json& fields);
    /// The one way a stored chapter is written: reads, changes and writes the project `pid` in one step, with
    /// `change` given a copy of the document and the chapter `cid` inside it (`change` may also set members of
    /// the project; it must not call the store, and when it throws nothing is changed and the error reaches
    /// the caller). Then, with Stamp::now only, the project's "updated_at" becomes the current time; with
    /// Stamp::keep no timestamp changes unless `change` sets one. When the project or the chapter is not
    /// stored, `change` is not called and nothing is written: with IfMissing::skip an empty commit is
    /// returned, with IfMissing::fail HttpError 404 "Project not found" or "Chapter not found" is thrown.
    /// The change is in memory on return; its commit completes once it is on disk, so a caller that must
    /// answer or go on only after the disk awaits it.
    Commit write_chapter(std::string_view pid, std::string_view cid, const ChapterChange& change, Stamp stamp,
                         IfMissing missing = IfMissing::skip);
    /// write_chapter with a change that replaces the chapter's top-level members by those of `fields`.
    /// Throws std::invalid_argument when `fields` is not an object.
    Commit write_chapter(std::string_view pid, std::string_view cid, const Json& fields, Stamp stamp,
                         IfMissing missing = IfMissing::skip);
    /// Reads, changes and writes the project in one step. `change` runs on a copy: when it throws, the error
    /// reaches the caller and nothing is changed. Returns an empty document, without calling `change`, when
    /// no project is stored under `pid`.
    Updated update_project(std::string_view pid, const std::function<void(Json&)>& change);
    /// Removes the project; writes only when one was removed.
    Commit delete_project(std::string_view pid);

    /// Writes a job's final state: `write` makes one change through this store (write_chapter,
    /// patch_project, update_project, update_settings, ...) and its commit is returned. Unlike an ordinary
    /// change it is kept until a write that holds it is on disk: a failed write puts memory back to the file
    /// and then applies `write` again, without a write of its own, and the store writes again after a pause
    /// that grows from 1 s to 1 min while writes fail. So a job that has ended never shows as running again,
    /// whatever the disk does; its caller still learns from the commit whether it is on disk yet. `write`
    /// may run after its caller has returned, until then or until the store is destroyed, so it must hold
    /// by value what it uses (this store by reference). A `write` that changes nothing (its project or
    /// chapter has gone) is not kept.
    Commit write_final(std::function<Commit()> write);
    /// Writes the document of `final` (a commit of write_final) again when it holds final states that are
    /// not on disk yet, and returns that write's commit; an empty commit when there are none.
    Commit write_held(const Commit& final);

    /// A copy of the settings with every secret as plain text; an empty object when there is no settings
    /// file. Throws SettingsUnreadable. A secret that cannot be opened (sealed under a key the engine no longer
    /// has) reads as empty text, and a warning in the log names it.
    /// A secret found in plain text in the file is sealed by writing the file back before this returns; when
    /// that write fails its error reaches this caller and the settings stay unloaded.
    Json get_settings();
    /// Replaces the settings by `doc` (secrets in plain text; written sealed). Throws std::invalid_argument
    /// when `doc` is not an object.
    Commit save_settings(Json doc);
    /// Reads, changes and writes the settings in one step; `change` runs on a copy, as in update_project.
    /// Throws what get_settings throws.
    Updated update_settings(const std::function<void(Json&)>& change);
    /// As update_settings with a change that empties the top-level secret `field` (then runs `check`, which
    /// may throw to refuse): that one secret is never opened, so a sealed value that no longer opens can
    /// still be removed. Other secrets that cannot be opened read as in get_settings.
    Updated clear_settings_secret(std::string_view field, const std::function<void(Json&)>& check = {});

private:
    std::shared_ptr<detail::State> state_;
};

/// The chapter object `cid` inside the project document `doc` (an object of its "chapters" list whose "id" is
/// the text `cid`), or null.
Json* find_chapter(Json& doc, std::string_view cid);
const Json* find_chapter(const Json& doc, std::string_view cid);

/// A write of a job's final state for Store::write_final: the chapter's `fields` (write_chapter with
/// Stamp::keep, nothing when the chapter has gone), or the project's (patch_project).
std::function<Commit()> chapter_fields_write(Store& store, std::string pid, std::string cid, Json fields);
std::function<Commit()> project_fields_write(Store& store, std::string pid, Json fields);

/// Writes a job's final state with `store.write_final(write)` and awaits it on disk, writing again at once
/// after a failure (3 attempts in all, each failure logged with `what`). Returns whether it is there; when
/// not, the state stays in memory until a later write takes it to disk (see write_final for what `write`
/// may capture). Loop only.
boost::asio::awaitable<bool> store_final_state(Store& store, std::function<Commit()> write, std::string what);

}  // namespace kelvo::store
