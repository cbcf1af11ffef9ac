#include "store/store.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/jobs.hpp"
#include "datadir/data_dir.hpp"
#include "errors/errors.hpp"
#include "local_secrets/local_secrets.hpp"
#include "log/log.hpp"
#include "models/ids.hpp"
#include "store/detail/files.hpp"
#include "sys/machine.hpp"

namespace kelvo::store {

namespace fs = std::filesystem;
namespace asio = boost::asio;

Paths Paths::under(const fs::path& data_dir) {
    return Paths{data_dir, data_dir / "storage", data_dir / "projects.json", data_dir / "settings.json",
                 data_dir / "secrets.key", data_dir / "spool"};
}

Paths prepare_data_dir(const fs::path& data_dir) {
    Paths p = Paths::under(data_dir);
    datadir::create_private_dir(p.data_dir);
    datadir::create_private_dir(p.storage_dir);
    datadir::create_private_dir(p.spool_dir);
    return p;
}

namespace {

// A killed engine leaves half-written documents and spooled uploads; nothing else may use them.
void remove_leftovers(const Paths& p, spdlog::logger& log) {
    std::error_code ec;
    for (const fs::path& doc : {p.projects_file, p.settings_file}) {
        const fs::path tmp = detail::temporary_of(doc);
        if (fs::remove(tmp, ec)) log.info("Removed {} left by an interrupted write", tmp.string());
    }
    std::uintmax_t removed = 0;
    for (auto it = fs::directory_iterator(p.spool_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code ignored;
        removed += fs::remove_all(it->path(), ignored);
    }
    if (removed > 0) log.info("Removed {} spool file(s) left by an earlier run", removed);
}

}  // namespace

SettingsUnreadable::SettingsUnreadable()
    : std::runtime_error("Settings could not be read; restore the settings file before continuing.") {}

namespace detail {

// The header declares State, so the types of its members have linkage as it does.
enum Doc : int { kProjects = 0, kSettings = 1 };

// One stored project. Entries are immutable once shared with the writer, so the writer may serialise them
// while the loop goes on. The text is made once per entry, member by member, and an entry that replaces
// another takes over the texts of the members it leaves as they were: a change of a few small members does
// not serialise the chapters again.
class ProjectEntry {
public:
    ProjectEntry(Json doc, std::uint64_t version) : doc_(std::move(doc)), version_(version) {}
    const Json& doc() const { return doc_; }
    std::uint64_t version() const { return version_; }

    /// Takes over the member texts `old` has made already for the members `unchanged` names. Call before
    /// the entry is shared.
    void inherit(const ProjectEntry& old, const std::function<bool(const std::string& key)>& unchanged) {
        if (!doc_.is_object()) return;
        std::lock_guard lock(old.members_mutex_);
        for (const auto& [key, text] : old.members_) {
            if (doc_.contains(key) && unchanged(key)) members_.emplace(key, text);
        }
    }

    /// The pieces of the document text (the value of its member in the projects file, standing at depth 2).
    const std::vector<std::shared_ptr<const std::string>>& text() const {
        std::call_once(once_, [this] {
            parts_ = make_parts();
            ready_.store(true, std::memory_order_release);
        });
        return parts_;
    }
    bool has_text() const { return ready_.load(std::memory_order_acquire); }

private:
    std::vector<std::shared_ptr<const std::string>> make_parts() const {
        if (!doc_.is_object() || doc_.empty()) return {std::make_shared<const std::string>(dump_text(doc_, 2))};
        // As dump_text(doc_, 2) writes it: one member a line at depth 4, the closing brace at depth 2.
        std::vector<std::shared_ptr<const std::string>> parts;
        parts.reserve(doc_.size() * 2 + 1);
        bool first = true;
        for (auto it = doc_.begin(); it != doc_.end(); ++it) {
            parts.push_back(std::make_shared<const std::string>((first ? "{\n    " : ",\n    ") +
                                                                dump_text(Json(it.key())) + ": "));
            first = false;
            parts.push_back(member_text(it.key(), it.value()));
        }
        parts.push_back(std::make_shared<const std::string>("\n  }"));
        return parts;
    }

    std::shared_ptr<const std::string> member_text(const std::string& key, const Json& value) const {
        {
            std::lock_guard lock(members_mutex_);
            if (auto found = members_.find(key); found != members_.end()) return found->second;
        }
        auto text = std::make_shared<const std::string>(dump_text(value, 4));
        std::lock_guard lock(members_mutex_);
        members_.emplace(key, text);
        return text;
    }

    Json doc_;
    std::uint64_t version_;
    mutable std::once_flag once_;
    mutable std::vector<std::shared_ptr<const std::string>> parts_;
    mutable std::atomic<bool> ready_{false};
    mutable std::mutex members_mutex_;
    mutable std::unordered_map<std::string, std::shared_ptr<const std::string>> members_;
};

namespace {

// Makes the texts of several changed projects at once (a first write after loading, or many projects
// changed together); errors are left for the caller's own pass to report.
void serialise_in_parallel(const std::vector<const ProjectEntry*>& todo) {
    const unsigned workers = std::min<unsigned>(std::max(1u, sys::usable_cores() / 2), 4u);
    if (todo.size() < 2 || workers < 2) return;
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i; (i = next.fetch_add(1)) < todo.size();) {
            try {
                todo[i]->text();
            } catch (...) {
            }
        }
    };
    std::vector<std::thread> threads;
    for (unsigned t = 1; t < std::min<size_t>(workers, todo.size()); ++t) threads.emplace_back(work);
    work();
    for (auto& t : threads) t.join();
}

}  // namespace

using EntryPtr = std::shared_ptr<const ProjectEntry>;
using ProjectList = std::vector<std::pair<std::string, EntryPtr>>;

// What the writer writes: the whole document as it stood after change number `gen`.
struct Snapshot {
    std::uint64_t gen = 0;
    std::shared_ptr<const ProjectList> projects;
    std::shared_ptr<const Json> settings;
};

struct Waiter {
    std::uint64_t gen;
    asio::any_completion_handler<void(std::exception_ptr)> handler;
};

// Changes numbered lo..hi were lost with a failed write.
struct Failure {
    std::uint64_t lo, hi;
    std::exception_ptr error;
};

// A job's final state that is not on disk yet (Store::write_final).
struct Held {
    std::function<Commit()> write;
    std::uint64_t from_gen;  // the first change whose state contains it; its write makes it durable
};

struct Channel {
    // Loop-owned.
    std::uint64_t gen = 0;          // last change made in memory
    std::uint64_t durable_gen = 0;  // last change known to be on disk
    std::uint64_t settled_gen = 0;  // last change whose write succeeded or failed
    std::vector<Waiter> waiters;
    std::vector<Failure> failures;
    std::vector<Held> held;
    std::chrono::milliseconds retry_pause{0};  // before the next write of what is held; grows while writes fail
    // Shared with the writer, under State::mutex.
    std::optional<Snapshot> pending;  // only the newest state is kept: older ones are contained in it
    bool blocked = false;             // a failed write not yet handled by the loop
};

// A passing failure should not wait for the pause below: the final state is written again at once, a few
// times; after that, the pauses.
constexpr int kFinalWriteAttempts = 3;
// The pause before a held final state is written again, doubled after each failed write up to the last.
constexpr int kFirstRetryPauseMs = 1000;
constexpr int kLastRetryPauseMs = 60000;

struct State : std::enable_shared_from_this<State> {
    State(const fs::path& data_dir, asio::any_io_executor ex)
        : paths(prepare_data_dir(data_dir)), protector(paths.key_file), loop(std::move(ex)),
          log(kelvo::log::get("store")) {
        remove_leftovers(paths, *log);
    }

    Paths paths;
    local_secrets::SecretProtector protector;
    asio::any_io_executor loop;
    std::shared_ptr<spdlog::logger> log;

    // Loop-owned documents. The durable copies are what the files hold; a failed write brings memory back
    // to them.
    bool projects_loaded = false;
    ProjectList projects;
    std::uint64_t last_version = 0;  // of the newest project entry
    std::shared_ptr<const ProjectList> durable_projects;
    std::optional<Json> settings;  // empty: not loaded
    std::optional<Json> durable_settings;
    Channel channels[2];
    std::optional<asio::executor_work_guard<asio::any_io_executor>> work;
    // Set while held final states are applied again after a failed write: their changes stay in memory and
    // go to disk with the next write, not with one each.
    bool reapplying = false;
    bool reapplied = false;

    std::mutex mutex;
    std::condition_variable cv;
    bool stopping = false;
    // When the writer asks the loop to write what is held again (one time for both documents).
    std::optional<std::chrono::steady_clock::time_point> retry_at;
    // Documents the loop no longer needs. Freeing a large one takes a while, so the writer does it.
    std::vector<std::shared_ptr<const void>> trash;
    std::thread writer;

    // Loop side.
    void load_projects();
    const Json& load_settings();
    Commit changed(int doc);
    Commit hold(std::function<Commit()> write);
    Commit write_held(int doc);
    void reapply_held(int doc);
    void retry_held();
    void on_written(int doc, std::uint64_t gen, std::exception_ptr error, Snapshot snapshot);
    void release_work_if_idle();
    ProjectList::iterator find_project(std::string_view pid);
    std::shared_ptr<ProjectEntry> entry(Json doc) { return std::make_shared<ProjectEntry>(std::move(doc), ++last_version); }
    void discard(std::shared_ptr<const void> doc);
    void replace(ProjectList::iterator it, EntryPtr entry);

    // Writer side.
    void run_writer();
    void write(int doc, const Snapshot& s);
};

namespace {

bool is_stored_doc(const Json& doc) { return doc.is_object() && !doc.empty(); }

}  // namespace

void State::load_projects() {
    if (projects_loaded) return;
    ReadResult r = read_json(paths.projects_file);
    std::string problem = r.reason;
    if (r.status == ReadResult::Status::ok) {
        if (r.value.is_object()) {
            projects.reserve(r.value.size());
            for (auto it = r.value.begin(); it != r.value.end(); ++it) {
                projects.emplace_back(it.key(), entry(std::move(it.value())));
            }
        } else if (r.value.is_array()) {
            // An older list form: documents with a text id, a repeated id replacing the earlier document in
            // its place.
            for (auto& doc : r.value) {
                auto id = doc.is_object() ? doc.find("id") : doc.end();
                if (!doc.is_object() || id == doc.end() || !id->is_string()) continue;
                std::string key = id->get<std::string>();
                auto made = entry(std::move(doc));
                auto it = find_project(key);
                if (it != projects.end()) {
                    it->second = std::move(made);
                } else {
                    projects.emplace_back(std::move(key), std::move(made));
                }
            }
        } else {
            r.status = ReadResult::Status::unreadable;
            problem = "it holds neither an object nor a list";
        }
    }
    if (r.status == ReadResult::Status::unreadable) {
        // Never write over what the user had: keep it beside the new map.
        fs::path aside = move_aside(paths.projects_file);
        log->error("{} could not be read ({}); it was moved aside to {} and the project list starts empty",
                   paths.projects_file.string(), problem, aside.string());
    }
    durable_projects = std::make_shared<const ProjectList>(projects);
    projects_loaded = true;
}

const Json& State::load_settings() {
    if (settings) return *settings;
    ReadResult r = read_json(paths.settings_file);
    if (r.status == ReadResult::Status::unreadable) {
        log->error("{} could not be read ({}); it is left as it is", paths.settings_file.string(), r.reason);
        try {
            throw std::runtime_error(r.reason);
        } catch (...) {
            std::throw_with_nested(SettingsUnreadable());
        }
    }
    if (r.status == ReadResult::Status::ok && !r.value.is_object()) {
        fs::path aside = move_aside(paths.settings_file);
        log->error("{} holds no settings object; it was moved aside to {} and the settings start empty",
                   paths.settings_file.string(), aside.string());
        r.value = Json::object();
    }
    if (r.status == ReadResult::Status::missing) {
        settings = Json::object();
        durable_settings = settings;
        return *settings;
    }
    std::vector<std::string> unset;
    try {
        settings = local_secrets::decode_or_unset(r.value, protector, unset);
    } catch (const std::exception& e) {
        log->error("{} could not be loaded: {}", paths.settings_file.string(), e.what());
        throw;
    }
    if (!unset.empty()) {
        // A lost or damaged key must not lock the user out of the settings: those keys read as unset and
        // are replaced when the user enters them again. The file keeps them until the settings are saved.
        std::string names;
        for (const auto& field : unset) names += (names.empty() ? "" : ", ") + field;
        log->warn("{}: the saved {} could not be unlocked with the secrets key {} and {} treated as unset",
                  paths.settings_file.string(), names, paths.key_file.string(), unset.size() == 1 ? "is" : "are");
    }
    if (local_secrets::has_plain_secret(r.value)) {
        // Secrets found in plain text are sealed before anyone reads them, and the reader who caused the
        // load hears of a failed write. No settings write can be under way while the settings are unloaded,
        // so this one small write is done here, once, rather than by the writer thread.
        try {
            Snapshot sealed;
            sealed.settings = std::make_shared<const Json>(*settings);
            write(kSettings, sealed);
        } catch (const std::exception& e) {
            log->error("{} holds a secret in plain text and could not be sealed: {}", paths.settings_file.string(),
                       e.what());
            settings.reset();
            throw;
        }
    }
    durable_settings = settings;
    return *settings;
}

void State::discard(std::shared_ptr<const void> doc) {
    if (!doc) return;
    {
        std::lock_guard lock(mutex);
        trash.push_back(std::move(doc));
    }
    cv.notify_one();
}

void State::replace(ProjectList::iterator it, EntryPtr entry) {
    discard(std::move(it->second));
    it->second = std::move(entry);
}

ProjectList::iterator State::find_project(std::string_view pid) {
    return std::find_if(projects.begin(), projects.end(), [&](const auto& p) { return p.first == pid; });
}

Commit State::changed(int doc) {
    Channel& c = channels[doc];
    if (reapplying) {
        reapplied = true;
        return {};
    }
    Snapshot s;
    s.gen = ++c.gen;
    if (doc == kProjects) {
        s.projects = std::make_shared<const ProjectList>(projects);
    } else {
        s.settings = std::make_shared<const Json>(*settings);
    }
    {
        std::lock_guard lock(mutex);
        // A state the writer never took is contained in the new one.
        if (c.pending && c.pending->projects) trash.push_back(std::move(c.pending->projects));
        c.pending = std::move(s);
    }
    cv.notify_one();
    // Keeps a loop run by run() alive until the write has been reported.
    if (!work) work.emplace(loop);
    return Commit(shared_from_this(), doc, c.gen);
}

Commit State::hold(std::function<Commit()> write) {
    Commit commit = write();
    // A change that found nothing to change has nothing to keep.
    if (commit.gen_ != 0) channels[commit.doc_].held.push_back({std::move(write), commit.gen_});
    return commit;
}

// Memory is back at what the file holds, where the held jobs still run: their final states are applied again
// so that no project shows them running, and written once more after a pause that grows while writes fail,
// so a full disk is not hammered.
void State::reapply_held(int doc) {
    Channel& c = channels[doc];
    if (c.held.empty()) return;
    std::vector<Held> kept;
    reapplying = true;
    for (Held& h : c.held) {
        reapplied = false;
        try {
            h.write();
        } catch (const std::exception& e) {
            log->error("A job's final state could not be applied again: {}", e.what());
            continue;
        }
        // The project or chapter it was for has gone.
        if (!reapplied) continue;
        h.from_gen = c.gen + 1;
        kept.push_back(std::move(h));
    }
    reapplying = false;
    c.held = std::move(kept);
    if (c.held.empty()) return;
    using std::chrono::milliseconds;
    c.retry_pause = std::clamp(c.retry_pause * 2, milliseconds(kFirstRetryPauseMs), milliseconds(kLastRetryPauseMs));
    const auto at = std::chrono::steady_clock::now() + c.retry_pause;
    {
        std::lock_guard lock(mutex);
        if (!retry_at || at < *retry_at) retry_at = at;
    }
    cv.notify_one();
}

Commit State::write_held(int doc) {
    if (channels[doc].held.empty() || (doc == kSettings && !settings)) return {};
    return changed(doc);
}

void State::retry_held() {
    for (int doc : {kProjects, kSettings}) {
        // A write under way settles it by itself: when it fails, the next retry is asked for then.
        if (channels[doc].settled_gen == channels[doc].gen) write_held(doc);
    }
}

void State::release_work_if_idle() {
    for (const Channel& c : channels) {
        if (c.settled_gen != c.gen) return;
    }
    work.reset();
}

void State::on_written(int doc, std::uint64_t gen, std::exception_ptr error, Snapshot snapshot) {
    Channel& c = channels[doc];
    std::vector<Waiter> done;
    if (!error) {
        c.durable_gen = gen;
        c.settled_gen = std::max(c.settled_gen, gen);
        std::erase_if(c.held, [gen](const Held& h) { return h.from_gen <= gen; });
        if (c.held.empty()) c.retry_pause = std::chrono::milliseconds(0);
        if (doc == kProjects) {
            discard(std::exchange(durable_projects, std::move(snapshot.projects)));
        } else {
            durable_settings = *snapshot.settings;
        }
        // Moved element by element: assigning an any_completion_handler wraps it again in this Asio.
        std::vector<Waiter> waiting;
        for (Waiter& w : c.waiters) (w.gen > gen ? waiting : done).push_back(std::move(w));
        c.waiters.swap(waiting);
    } else {
        const fs::path& file = doc == kProjects ? paths.projects_file : paths.settings_file;
        log->error("{} was not saved: {}", file.string(), async::describe(error));
        // Every change since the last good write was built on what failed: all of them are undone and
        // reported, so that memory is again what the file holds.
        c.failures.push_back({c.durable_gen + 1, c.gen, error});
        c.settled_gen = c.gen;
        if (doc == kProjects) {
            discard(std::make_shared<const ProjectList>(std::exchange(projects, *durable_projects)));
        } else {
            settings = durable_settings;
        }
        discard(std::move(snapshot.projects));
        {
            std::lock_guard lock(mutex);
            if (c.pending && c.pending->projects) trash.push_back(std::move(c.pending->projects));
            c.pending.reset();
            c.blocked = false;
        }
        done = std::move(c.waiters);
        c.waiters.clear();
        reapply_held(doc);
    }
    for (Waiter& w : done) {
        asio::post(loop, [h = std::move(w.handler), error]() mutable { std::move(h)(error); });
    }
    release_work_if_idle();
}

void State::run_writer() {
    int last_doc = kSettings;
    for (;;) {
        int doc = -1;
        Snapshot s;
        {
            std::unique_lock lock(mutex);
            auto ready = [&](int d) { return channels[d].pending && !channels[d].blocked; };
            auto wake = [&] { return stopping || !trash.empty() || ready(kProjects) || ready(kSettings); };
            bool retry_due = false;
            while (!wake()) {
                if (!retry_at) {
                    cv.wait(lock);
                } else if (std::chrono::steady_clock::now() < *retry_at) {
                    cv.wait_until(lock, *retry_at);
                } else {
                    retry_due = true;
                    break;
                }
            }
            if (retry_due) {
                retry_at.reset();
                lock.unlock();
                asio::post(loop, [self = weak_from_this()] {
                    if (auto state = self.lock()) state->retry_held();
                });
                continue;
            }
            if (!trash.empty()) {
                auto dropped = std::move(trash);
                trash.clear();
                lock.unlock();
                dropped.clear();
                continue;
            }
            // Take turns, so that a stream of project saves never holds back a settings save.
            const int other = 1 - last_doc;
            doc = ready(other) ? other : ready(last_doc) ? last_doc : -1;
            if (doc < 0) return;  // stopping with nothing left to write
            last_doc = doc;
            s = std::move(*channels[doc].pending);
            channels[doc].pending.reset();
        }
        std::exception_ptr error;
        try {
            write(doc, s);
        } catch (...) {
            error = std::current_exception();
            std::lock_guard lock(mutex);
            channels[doc].blocked = true;
        }
        std::weak_ptr<State> self = weak_from_this();
        std::uint64_t gen = s.gen;
        asio::post(loop, [self, doc, gen, error, s = std::move(s)]() mutable {
            if (auto state = self.lock()) state->on_written(doc, gen, error, std::move(s));
        });
    }
}

void State::write(int doc, const Snapshot& s) {
    if (doc == kSettings) {
        std::string text;
        try {
            text = dump_text(local_secrets::encode(*s.settings, protector));
        } catch (const std::exception& e) {
            throw std::runtime_error("Could not save " + paths.settings_file.string() + ": " + e.what() + ".");
        }
        std::string_view piece = text;
        write_atomic(paths.settings_file, std::span(&piece, 1));
        return;
    }
    const ProjectList& list = *s.projects;
    if (list.empty()) {
        std::string_view piece = "{}";
        write_atomic(paths.projects_file, std::span(&piece, 1));
        return;
    }
    std::vector<const ProjectEntry*> todo;
    for (const auto& item : list) {
        if (!item.second->has_text()) todo.push_back(item.second.get());
    }
    serialise_in_parallel(todo);
    std::vector<std::string> keys;
    keys.reserve(list.size());
    size_t count = 2;
    for (const auto& [id, entry] : list) {
        try {
            keys.push_back(dump_text(Json(id)));
            count += 3 + entry->text().size();
        } catch (const std::exception& e) {
            throw std::runtime_error("Could not save " + paths.projects_file.string() + ": the project " + id +
                                     " is not valid (" + e.what() + ").");
        }
    }
    std::vector<std::string_view> pieces;
    pieces.reserve(count);
    pieces.emplace_back("{");
    for (size_t i = 0; i < list.size(); ++i) {
        pieces.emplace_back(i == 0 ? "\n  " : ",\n  ");
        pieces.emplace_back(keys[i]);
        pieces.emplace_back(": ");
        for (const auto& part : list[i].second->text()) pieces.emplace_back(*part);
    }
    pieces.emplace_back("\n}");
    write_atomic(paths.projects_file, pieces);
}

}  // namespace detail

using detail::kProjects;
using detail::kSettings;

asio::awaitable<void> Commit::durable() const {
    auto state = state_;
    const int doc = doc_;
    const std::uint64_t gen = gen_;
    if (!state || gen == 0) co_return;
    auto& c = state->channels[doc];
    for (const auto& f : c.failures) {
        if (gen >= f.lo && gen <= f.hi) std::rethrow_exception(f.error);
    }
    if (gen <= c.durable_gen) co_return;
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        [&c, gen](auto handler) { c.waiters.push_back({gen, std::move(handler)}); }, asio::use_awaitable);
}

Store::Store(const fs::path& data_dir, asio::any_io_executor loop)
    : state_(std::make_shared<detail::State>(data_dir, std::move(loop))) {
    state_->writer = std::thread([s = state_.get()] { s->run_writer(); });
}

Store::~Store() {
    // What is held may use this store; the file keeps the jobs running, which start-up recovery settles.
    for (auto& c : state_->channels) c.held.clear();
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->cv.notify_all();
    state_->writer.join();
}

const Paths& Store::paths() const { return state_->paths; }

std::optional<Json> Store::get_project(std::string_view pid) {
    state_->load_projects();
    auto it = state_->find_project(pid);
    if (it == state_->projects.end() || !detail::is_stored_doc(it->second->doc())) return std::nullopt;
    return it->second->doc();
}

bool Store::read_project(std::string_view pid, const std::function<void(const Json&)>& read) {
    state_->load_projects();
    auto it = state_->find_project(pid);
    if (it == state_->projects.end() || !detail::is_stored_doc(it->second->doc())) return false;
    // The entry is held here in case `read` breaks the rule and changes the map.
    const detail::EntryPtr entry = it->second;
    read(entry->doc());
    return true;
}

std::optional<std::uint64_t> Store::project_version(std::string_view pid) {
    state_->load_projects();
    auto it = state_->find_project(pid);
    if (it == state_->projects.end() || !detail::is_stored_doc(it->second->doc())) return std::nullopt;
    return it->second->version();
}

std::vector<Json> Store::all_projects() {
    state_->load_projects();
    std::vector<Json> out;
    out.reserve(state_->projects.size());
    for (const auto& p : state_->projects) out.push_back(p.second->doc());
    return out;
}

namespace {

SharedProject shared(const std::string& id, const detail::EntryPtr& entry) {
    // Aliases the entry, so the document lives as long as any share of it.
    return SharedProject{id, entry->version(), std::shared_ptr<const Json>(entry, &entry->doc())};
}

}  // namespace

std::optional<SharedProject> Store::share_project(std::string_view pid) {
    state_->load_projects();
    auto it = state_->find_project(pid);
    if (it == state_->projects.end() || !detail::is_stored_doc(it->second->doc())) return std::nullopt;
    return shared(it->first, it->second);
}

std::vector<SharedProject> Store::list_shared_projects() {
    state_->load_projects();
    std::vector<SharedProject> out;
    out.reserve(state_->projects.size());
    for (const auto& [id, entry] : state_->projects) out.push_back(shared(id, entry));
    static const std::string none;
    auto created = [](const SharedProject& p) -> const std::string& {
        const Json& d = *p.doc;
        if (!d.is_object()) return none;
        auto it = d.find("created_at");
        return (it != d.end() && it->is_string()) ? it->get_ref<const std::string&>() : none;
    };
    // Byte order of UTF-8 text is code-point order, so ISO-8601 UTC times sort by time.
    std::stable_sort(out.begin(), out.end(),
                     [&](const SharedProject& a, const SharedProject& b) { return created(a) > created(b); });
    return out;
}

std::vector<Json> Store::list_projects() {
    std::vector<Json> out;
    for (const SharedProject& p : list_shared_projects()) out.push_back(*p.doc);
    return out;
}

Commit Store::save_project(Json doc) {
    auto id = doc.is_object() ? doc.find("id") : doc.end();
    if (!doc.is_object() || id == doc.end() || !id->is_string()) {
        throw std::invalid_argument("A project document without a text \"id\" cannot be saved.");
    }
    state_->load_projects();
    std::string key = id->get<std::string>();
    auto entry = state_->entry(std::move(doc));
    auto it = state_->find_project(key);
    if (it != state_->projects.end()) {
        state_->replace(it, std::move(entry));
    } else {
        state_->projects.emplace_back(std::move(key), std::move(entry));
    }
    return state_->changed(kProjects);
}

Commit Store::patch_project(std::string_view pid, const Json& fields) {
    if (!fields.is_object()) throw std::invalid_argument("Project fields must be given as an object.");
    state_->load_projects();
    auto it = state_->find_project(pid);
    if (it == state_->projects.end() || !detail::is_stored_doc(it->second->doc())) return {};
    Json doc = it->second->doc();
    for (auto f = fields.begin(); f != fields.end(); ++f) doc[f.key()] = f.value();
    auto entry = state_->entry(std::move(doc));
    entry->inherit(*it->second, [&](const std::string& key) { return !fields.contains(key); });
    state_->replace(it, std::move(entry));
    return state_->changed(kProjects);
}

Commit Store::write_chapter(std::string_view pid, std::string_view cid, const ChapterChange& change, Stamp stamp,
                            IfMissing missing) {
    state_->load_projects();
    auto it = state_->find_project(pid);
    const bool stored = it != state_->projects.end() && detail::is_stored_doc(it->second->doc());
    if (!stored || !find_chapter(it->second->doc(), cid)) {
        if (missing == IfMissing::fail) throw HttpError(404, stored ? "Chapter not found" : "Project not found");
        return {};
    }
    Json doc = it->second->doc();
    change(doc, *find_chapter(doc, cid));
    if (stamp == Stamp::now) doc["updated_at"] = models::_now();
    // `change` must not use the store, but a stale iterator must not be trusted either.
    it = state_->find_project(pid);
    if (it == state_->projects.end()) throw std::logic_error("A chapter change used the store.");
    auto entry = state_->entry(std::move(doc));
    // Progress ticks write chapters many times a second: the project's other members keep their texts
    // unless the change touched them.
    const Json& before = it->second->doc();
    const Json& after = entry->doc();
    entry->inherit(*it->second, [&](const std::string& key) {
        return key != "chapters" && before.contains(key) && before[key] == after[key];
    });
    state_->replace(it, std::move(entry));
    return state_->changed(kProjects);
}

Commit Store::write_chapter(std::string_view pid, std::string_view cid, const Json& fields, Stamp stamp,
                            IfMissing missing) {
    if (!fields.is_object()) throw std::invalid_argument("Chapter fields must be given as an object.");
    return write_chapter(
        pid, cid,
        [&](Json&, Json& chapter) {
            for (auto f = fields.begin(); f != fields.end(); ++f) chapter[f.key()] = f.value();
        },
        stamp, missing);
}

Updated Store::update_project(std::string_view pid, const std::function<void(Json&)>& change) {
    state_->load_projects();
    auto it = state_->find_project(pid);
    if (it == state_->projects.end() || !detail::is_stored_doc(it->second->doc())) return {};
    Json doc = it->second->doc();
    change(doc);
    // `change` must not use the store, but a stale iterator must not be trusted either.
    it = state_->find_project(pid);
    auto entry = state_->entry(doc);
    if (it != state_->projects.end()) {
        state_->replace(it, std::move(entry));
    } else {
        state_->projects.emplace_back(std::string(pid), std::move(entry));
    }
    return Updated{std::move(doc), state_->changed(kProjects)};
}

Commit Store::write_final(std::function<Commit()> write) { return state_->hold(std::move(write)); }

Commit Store::write_held(const Commit& final) { return final.gen_ == 0 ? Commit() : state_->write_held(final.doc_); }

Commit Store::delete_project(std::string_view pid) {
    state_->load_projects();
    auto it = state_->find_project(pid);
    if (it == state_->projects.end()) return {};
    state_->discard(std::move(it->second));
    state_->projects.erase(it);
    return state_->changed(kProjects);
}

Json Store::get_settings() { return state_->load_settings(); }

Commit Store::save_settings(Json doc) {
    if (!doc.is_object()) throw std::invalid_argument("Settings must be given as an object.");
    auto& s = *state_;
    if (!s.settings) {
        // Saved before any good read: a file that cannot be read is kept aside rather than replaced.
        detail::ReadResult r = detail::read_json(s.paths.settings_file);
        std::string problem = r.reason;
        if (r.status == detail::ReadResult::Status::ok) {
            if (!r.value.is_object()) {
                problem = "it holds no settings object";
            } else {
                try {
                    local_secrets::decode(r.value, s.protector);
                } catch (const std::exception& e) {
                    problem = e.what();
                }
            }
        }
        if (r.status != detail::ReadResult::Status::missing && !problem.empty()) {
            fs::path aside = detail::move_aside(s.paths.settings_file);
            s.log->error("{} could not be read ({}); it was moved aside to {} before the new settings were saved",
                         s.paths.settings_file.string(), problem, aside.string());
        }
    }
    s.settings = std::move(doc);
    return s.changed(kSettings);
}

Updated Store::update_settings(const std::function<void(Json&)>& change) {
    Json doc = state_->load_settings();
    change(doc);
    if (!doc.is_object()) throw std::invalid_argument("Settings must be given as an object.");
    state_->settings = doc;
    return Updated{std::move(doc), state_->changed(kSettings)};
}

Updated Store::clear_settings_secret(std::string_view field, const std::function<void(Json&)>& check) {
    auto& s = *state_;
    bool opened_here = false;
    if (!s.settings) {
        detail::ReadResult r = detail::read_json(s.paths.settings_file);
        if (r.status == detail::ReadResult::Status::ok && r.value.is_object() && r.value.contains(field)) {
            r.value[std::string(field)] = "";
            try {
                s.settings = local_secrets::decode(r.value, s.protector);
                // The file still holds the old secret: until a write succeeds nothing is known to be durable,
                // and a failed write unloads the settings so that the next read meets the file again.
                s.durable_settings.reset();
                opened_here = true;
            } catch (const std::exception&) {
                // Another secret does not open either; the ordinary read below reports it.
            }
        }
    }
    try {
        return update_settings([&](Json& doc) {
            doc[std::string(field)] = "";
            if (check) check(doc);
        });
    } catch (...) {
        if (opened_here) s.settings.reset();
        throw;
    }
}

namespace {

template <class Doc>
auto* chapter_in(Doc& doc, std::string_view cid) {
    decltype(&doc) none = nullptr;
    if (!doc.is_object()) return none;
    auto chapters = doc.find("chapters");
    if (chapters == doc.end() || !chapters->is_array()) return none;
    for (auto& chapter : *chapters) {
        if (!chapter.is_object()) continue;
        auto id = chapter.find("id");
        if (id != chapter.end() && id->is_string() && id->template get_ref<const std::string&>() == cid)
            return &chapter;
    }
    return none;
}

}  // namespace

Json* find_chapter(Json& doc, std::string_view cid) { return chapter_in(doc, cid); }
const Json* find_chapter(const Json& doc, std::string_view cid) { return chapter_in(doc, cid); }

std::function<Commit()> chapter_fields_write(Store& store, std::string pid, std::string cid, Json fields) {
    return [&store, pid = std::move(pid), cid = std::move(cid), fields = std::move(fields)] {
        return store.write_chapter(pid, cid, fields, Stamp::keep);
    };
}

std::function<Commit()> project_fields_write(Store& store, std::string pid, Json fields) {
    return [&store, pid = std::move(pid), fields = std::move(fields)] { return store.patch_project(pid, fields); };
}

boost::asio::awaitable<bool> store_final_state(Store& store, std::function<Commit()> write, std::string what) {
    Commit commit;
    try {
        commit = store.write_final(std::move(write));
    } catch (...) {
        // The change itself was refused, so nothing is held either.
        log::get("server")->error("Storing the {} failed: {}", what, async::error_text(std::current_exception()));
        co_return false;
    }
    for (int attempt = 1;; ++attempt) {
        std::exception_ptr failed;
        try {
            co_await commit.durable();
            co_return true;
        } catch (...) {
            failed = std::current_exception();
        }
        log::get("server")->error("Storing the {} failed (attempt {} of {}): {}", what, attempt,
                                  detail::kFinalWriteAttempts, async::error_text(failed));
        if (attempt == detail::kFinalWriteAttempts) {
            log::get("server")->warn("The {} is kept and stored with the next write that succeeds", what);
            co_return false;
        }
        commit = store.write_held(commit);
    }
}

}  // namespace kelvo::store
