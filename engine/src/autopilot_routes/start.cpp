#include "autopilot_routes/start.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/project_access.hpp"
#include "api/project_docs.hpp"
#include "api/request_body.hpp"
#include "async/jobs.hpp"
#include "async/parallel.hpp"
#include "async/pools.hpp"
#include "errors/errors.hpp"
#include "httpd/json.hpp"
#include "log/log.hpp"
#include "models/ids.hpp"
#include "models/record.hpp"
#include "store/settings_access.hpp"

namespace kelvo::autopilot {

namespace asio = boost::asio;

namespace {

constexpr const char* kAlreadyRunning = "A project job is already running.";
constexpr const char* kSignIn = "Sign in with a verified Firebase account to use cloud chapters.";

// The answer of a start, made on the CPU pool while the plan is worked out: the project as loaded, as the
// JSON text the routes send, member by member, so that the members the start writes can be put in after.
class AnswerDraft {
public:
    explicit AnswerDraft(Json doc) : doc_(std::move(doc)) {}

    // Never throws: a draft that failed is not used.
    void make() noexcept {
        try {
            const Json empty = Json::array();
            const Json* chapters = &empty;
            for (auto it = doc_.begin(); it != doc_.end(); ++it) {
                if (it.key() == "chapters" && it->is_array()) {
                    chapters = &*it;
                } else {
                    rest_[it.key()] = *it;
                }
            }
            // Chapters are validated and written one by one, several at once.
            std::vector<std::string> texts(chapters->size());
            const auto threads = async::Threads::on_cpu_pool(std::min(4u, async::cpu_pool_size()));
            async::ordered_for(threads, static_cast<int>(texts.size()), [&](int i) {
                const auto at = static_cast<std::size_t>(i);
                const auto chapter = models::model_validate<models::Chapter>((*chapters)[at]);
                texts[at] = httpd::json_text(models::model_dump(chapter));
            });
            std::string list = httpd::json_text(Json("chapters")) + ":[";
            std::size_t size = list.size() + texts.size() + 1;
            for (const auto& t : texts) size += t.size();
            list.reserve(size);
            for (std::size_t i = 0; i < texts.size(); ++i) (list += i == 0 ? "" : ",") += texts[i];
            list += ']';
            texts = {};
            members_ = member_texts(rest_);
            for (auto& member : members_) {
                if (member.key == "chapters") member.text = std::move(list);
            }
            ok_ = true;
        } catch (const std::exception& e) {
            log::get("autopilot")->warn("The answer of a start could not be prepared: {}", e.what());
        }
        // The loaded document is large: it is freed here rather than on the loop.
        doc_ = Json();
    }

    bool ok() const { return ok_; }
    /// The project's autopilot record as loaded; null when it has none.
    Json autopilot() const { return rest_.value("autopilot", Json()); }

    /// The answer with the members of `fields` in place of those loaded.
    std::string finish(const Json& fields) const {
        Json changed = rest_;
        for (auto it = fields.begin(); it != fields.end(); ++it) changed[it.key()] = *it;
        const std::vector<Member> fresh = member_texts(changed);
        std::vector<const std::string*> parts;
        std::size_t size = 2 + members_.size();
        for (std::size_t i = 0; i < members_.size(); ++i) {
            parts.push_back(fields.contains(members_[i].key) ? &fresh[i].text : &members_[i].text);
            size += parts.back()->size();
        }
        std::string text;
        text.reserve(size);
        text += '{';
        for (std::size_t i = 0; i < parts.size(); ++i) (text += i == 0 ? "" : ",") += *parts[i];
        text += '}';
        return text;
    }

private:
    struct Member {
        std::string key;
        std::string text;  // the key, a colon and the value, as the answer writes them
    };

    // The project's members in the record's order (the chapters' value as the record has it, here none).
    static std::vector<Member> member_texts(const Json& doc) {
        std::vector<Member> out;
        const Json dumped = models::model_dump(models::model_validate<models::Project>(doc));
        for (auto it = dumped.begin(); it != dumped.end(); ++it)
            out.push_back({it.key(), httpd::json_text(Json(it.key())) + ":" + httpd::json_text(*it)});
        return out;
    }

    Json doc_;
    Json rest_ = Json::object();  // every member but the chapters
    std::vector<Member> members_;
    bool ok_ = false;
};

// A task started from the loop begins at once, inside the starter's turn; the run's first steps (each lane's
// first record write) come after the start has answered.
asio::awaitable<void> go_after_this_turn(std::shared_ptr<Run> run) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_await run->go();
}

// The plan, while `draft` is made beside it on the CPU pool. The draft's end is awaited on a flag of this
// loop, so neither half is ever cancelled through the other; both have ended when this returns.
asio::awaitable<Json> plan_and_draft(Starter& starter, models::Project project, models::Settings settings,
                                     CheckOptions options, std::shared_ptr<AnswerDraft> draft) {
    const auto loop = co_await asio::this_coro::executor;
    auto made = std::make_shared<OneShot>(loop);
    auto draft_failed = std::make_shared<std::exception_ptr>();
    asio::post(async::cpu_pool(), [draft, made, draft_failed, loop] {
        try {
            draft->make();
        } catch (...) {
            *draft_failed = std::current_exception();
        }
        asio::post(loop, [made] { made->set(); });
    });
    Json plan;
    std::exception_ptr plan_failed;
    try {
        plan = co_await plan_of(starter, std::move(project), std::move(settings), std::move(options));
    } catch (...) {
        plan_failed = std::current_exception();
    }
    co_await made->wait();
    if (plan_failed) std::rethrow_exception(plan_failed);
    if (*draft_failed) std::rethrow_exception(*draft_failed);
    co_return plan;
}

struct Started {
    std::optional<models::Project> record;
    std::string text;
};

// A start (see start_autopilot), answering the record or, with `as_text`, the JSON text the routes send.
asio::awaitable<Started> begin_run(Starter& starter, std::string pid, models::AutopilotRequest body,
                                   std::vector<std::string> steps, std::string authorization, bool as_text) {
    store::Store& store = starter.store;
    Json stored;
    models::Project project = api::get_project(store, pid, stored);
    const bool busy = api::busy(stored);
    if (starter.runs.contains(pid) || busy) {
        throw HttpError(409, kAlreadyRunning);
    }
    const std::optional<std::uint64_t> loaded = store.project_version(pid);
    models::Settings settings = store::current_settings(store);

    std::vector<std::int64_t> shared;
    if (settings.narration_mode == "rewrite" && !project.full_script.empty() && starter.apply_full_script) {
        shared = starter.apply_full_script(project);
        if (!shared.empty()) co_await api::save_project(store, project).durable();
    }

    CheckOptions options;
    options.steps = Steps(steps.begin(), steps.end());
    options.redo = body.redo;
    options.build = body.build;
    options.chapter_ids = body.chapter_ids;
    Json plan;
    std::shared_ptr<AnswerDraft> draft;
    if (as_text && shared.empty()) {
        // The answer is the loaded project with the opening record: most of its text is made while the plan
        // is worked out.
        draft = std::make_shared<AnswerDraft>(std::move(stored));
        plan = co_await plan_and_draft(starter, std::move(project), settings, std::move(options), draft);
    } else {
        stored = Json();
        plan = co_await plan_of(starter, std::move(project), settings, std::move(options));
    }
    if (!plan.value("ready", false)) {
        std::string detail;
        for (const auto& problem : plan.value("problems", Json::array())) {
            if (!detail.empty()) detail += ' ';
            detail += problem.get<std::string>();
        }
        throw HttpError(400, detail);
    }
    // Without a bearer token every analysis and script job would fail at once, after the matching lane has
    // worked through every chapter: refuse before anything is written.
    if ((total_of(plan, "analyze") != 0 || total_of(plan, "script") != 0) && !authorization.starts_with("Bearer "))
        throw HttpError(401, kSignIn);

    auto run = std::make_shared<Run>(store, starter.loop, starter.services, starter.runs, pid, plan, steps, body.redo,
                                     settings, std::move(authorization));
    // Registered and started in one go once the record is on disk: whoever finds the run finds it running.
    auto go = [&] {
        starter.runs[pid] = run;
        async::spawn_job(starter.loop, "autopilot", go_after_this_turn(run));
    };
    // The planning let the loop run: the busy test and the registry are tested again in the same loop turn
    // as the one write that marks the project running.
    if (draft && draft->ok() && loaded && store.project_version(pid) == loaded) {
        // Nothing has changed the project since it was loaded, so it is still not busy.
        if (starter.runs.contains(pid)) throw HttpError(409, kAlreadyRunning);
        const Json fields = start_fields(draft->autopilot(), plan, steps, body.redo, run->mode(), shared);
        store::Commit commit = store.patch_project(pid, fields);
        Started started;
        std::exception_ptr unwritten;
        try {
            started.text = draft->finish(fields);
        } catch (...) {
            unwritten = std::current_exception();
        }
        draft.reset();
        co_await commit.durable();
        go();
        if (unwritten) std::rethrow_exception(unwritten);
        co_return std::move(started);
    }
    draft.reset();
    store::Updated written = store.update_project(pid, [&](Json& doc) {
        if (starter.runs.contains(pid) || api::busy(doc)) throw HttpError(409, kAlreadyRunning);
        start_record(doc, plan, steps, body.redo, run->mode(), shared);
    });
    if (!written.doc) throw HttpError(404, "Project not found");
    // The answer is the document just written (nothing else may change a busy project); reading it while the
    // write goes to disk spares a second load of the whole document afterwards.
    Started started;
    std::exception_ptr unreadable;
    try {
        started.record = api::project_record(pid, *written.doc);
    } catch (...) {
        unreadable = std::current_exception();
    }
    written.doc.reset();
    co_await written.commit.durable();
    go();
    if (unreadable) std::rethrow_exception(unreadable);
    if (as_text) {
        started.text = httpd::json_text(models::model_dump(*started.record));
        started.record.reset();
    }
    co_return std::move(started);
}

}  // namespace

asio::awaitable<Json> plan_of(Starter& starter, models::Project project, models::Settings settings,
                              CheckOptions options) {
    if (starter.plan) co_return co_await starter.plan(std::move(project), std::move(settings), std::move(options));
    co_return co_await autopilot_plan(std::move(project), std::move(settings), std::move(options), starter.checks,
                                      starter.storage_dir);
}

asio::awaitable<models::Project> start_autopilot(Starter& starter, std::string pid, models::AutopilotRequest body,
                                                 std::vector<std::string> steps, std::string authorization) {
    Started started = co_await begin_run(starter, std::move(pid), std::move(body), std::move(steps),
                                         std::move(authorization), false);
    co_return std::move(*started.record);
}

asio::awaitable<std::string> start_autopilot_text(Starter& starter, std::string pid, models::AutopilotRequest body,
                                                  std::vector<std::string> steps, std::string authorization) {
    Started started = co_await begin_run(starter, std::move(pid), std::move(body), std::move(steps),
                                         std::move(authorization), true);
    co_return std::move(started.text);
}

asio::awaitable<void> chain_autopilot(Starter& starter, std::string pid, std::string authorization) {
    std::string refusal;
    try {
        const std::vector<std::string> steps(ALL_STEPS.begin(), ALL_STEPS.end());
        co_await start_autopilot(starter, pid, models::AutopilotRequest{}, steps, std::move(authorization));
        co_return;
    } catch (const HttpError& e) {
        refusal = e.detail();
    }
    const Json failed{{"production_status", "error"}, {"production_error", "The autopilot didn't start: " + refusal}};
    co_await store::store_final_state(starter.store, store::project_fields_write(starter.store, pid, failed),
                                      "autopilot start failure");
}

}  // namespace kelvo::autopilot
