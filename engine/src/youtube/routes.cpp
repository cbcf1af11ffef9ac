#include "youtube/routes.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/assembly.hpp"
#include "api/request_body.hpp"
#include "async/jobs.hpp"
#include "async/pools.hpp"
#include "errors/errors.hpp"
#include "log/log.hpp"
#include "models/genres.hpp"
#include "models/ids.hpp"
#include "models/record.hpp"
#include "models/request_records.hpp"
#include "store/settings_access.hpp"
#include "store/store.hpp"
#include "text/text.hpp"
#include "youtube/youtube.hpp"

namespace kelvo::youtube {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using httpd::Request;
using httpd::Response;
using httpd::Task;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kCallbackPath = "/api/youtube/oauth/callback";
constexpr std::string_view kExpired = "That sign-in link has expired. Try again.";
constexpr std::string_view kGoogleUnreachable =
    "Couldn't reach Google to finish the sign-in. Check the internet connection and try again.";
constexpr std::string_view kThumbnailNote = "The video is up, but the thumbnail wasn't set: ";

struct PendingSignIn {
    std::string verifier;
    std::string redirect;
    double at = 0;
};

// One application's publishing state, all of it owned by the event loop.
struct Publishing {
    Publishing(store::Store& s, asio::any_io_executor l) : store(s), loop(std::move(l)) {}
    ~Publishing() {
        if (watch_timer) watch_timer->cancel();
    }

    store::Store& store;
    asio::any_io_executor loop;
    std::map<std::string, PendingSignIn> pending;  // state value -> sign-in; at most one
    std::string signin_error;                       // the last failed sign-in's sentence
    std::map<std::string, std::shared_ptr<bool>> tasks;  // project id -> "finished" of its latest upload
    youtube::Watcher watcher;  // lent to the I/O pool during a pass
    bool scanning = false;     // a pass is under way; a pass asked for meanwhile does nothing
    std::shared_ptr<asio::steady_timer> watch_timer;  // set once the watch loop runs
};
using Shared = std::shared_ptr<Publishing>;

httpd::Handler status_route(Shared st);
httpd::Handler auth_start_route(Shared st);
httpd::Handler callback_route(Shared st);
httpd::Handler signout_route(Shared st);
httpd::Handler publish_get_route(Shared st);
httpd::Handler publish_save_route(Shared st);
httpd::Handler upload_route(Shared st);
httpd::Handler dismiss_route(Shared st);
asio::awaitable<void> youtube_scan(Shared st);
asio::awaitable<void> watch_for_videos(Shared st);

}  // namespace

void register_routes(api::Assembly& a) {
    if (!a.config.store || !a.config.loop) return;
    auto st = std::make_shared<Publishing>(*a.config.store, a.config.loop);
    a.app.hold(st);
    const std::weak_ptr<Publishing> weak = st;
    a.config.youtube->scan = [weak] { return youtube_scan(weak.lock()); };
    a.config.youtube->watch = [weak] { return watch_for_videos(weak.lock()); };
    // The browser that Google sends back cannot carry the launch's token; the state value, which only this
    // engine and that browser know, stands in for it while its sign-in is pending. Only the event loop reads
    // and changes the pending sign-in, and the head check runs there too.
    a.config.youtube->awaited_callback = [weak](const httpd::Request& request) {
        const auto st = weak.lock();
        if (!st || request.method != "GET" || request.path != kCallbackPath) return false;
        const auto state = request.query_param("state");
        return state && !state->empty() && st->pending.contains(std::string(*state));
    };
    a.routes.get(api::Row::youtube_status, "/api/youtube/status", status_route(st), {.name = "youtube_status"});
    a.routes.post(api::Row::youtube_auth_start, "/api/youtube/auth/start", auth_start_route(st),
                  {.name = "youtube_auth_start"});
    a.routes.get(api::Row::youtube_oauth_callback, std::string(kCallbackPath), callback_route(st),
                 {.name = "youtube_oauth_callback", .query_params = {"state", "code", "error"}});
    a.routes.post(api::Row::youtube_signout, "/api/youtube/signout", signout_route(st), {.name = "youtube_signout"});
    a.routes.get(api::Row::youtube_publish_get, "/api/youtube/publish/{pid}", publish_get_route(st),
                 {.name = "youtube_publish_get"});
    a.routes.put(api::Row::youtube_publish_save, "/api/youtube/publish/{pid}", publish_save_route(st),
                 {.name = "youtube_publish_save", .body_schema = models::schema_name<models::PublishUpdate>()});
    a.routes.post(api::Row::youtube_publish_upload, "/api/youtube/publish/{pid}/upload", upload_route(st),
                  {.name = "youtube_publish_upload", .body_schema = models::schema_name<models::PublishUpdate>()});
    a.routes.post(api::Row::youtube_publish_dismiss, "/api/youtube/publish/{pid}/dismiss", dismiss_route(st),
                  {.name = "youtube_publish_dismiss"});
}

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("server"); }

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

const Json& member(const Json& object, std::string_view key) {
    static const Json null;
    if (!object.is_object()) return null;
    auto it = object.find(key);
    return it == object.end() ? null : *it;
}

std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// The project's publish record; an empty one when it has none (or something that is not a record).
Json record_of(const Json& doc) {
    const Json& record = member(doc, "publish");
    return record.is_object() ? record : Json::object();
}

bool upload_pending(const Json& record) {
    const std::string state = text_of(member(record, "state"));
    return state == "queued" || state == "uploading";
}

// ---- Settings ----

// The one write-back of the YouTube section: the change sees the section in its declared form, and the
// whole document must still validate, or nothing is saved.
asio::awaitable<void> save_youtube(store::Store& store, const std::function<void(Json&)>& change) {
    store::Updated updated = store.update_settings([&](Json& doc) {
        Json dumped = models::model_dump(models::model_validate<models::Settings>(doc));
        change(dumped["youtube"]);
        doc = models::model_dump(models::model_validate<models::Settings>(dumped));
    });
    co_await updated.commit.durable();
}

// ---- Publish record ----

std::string genre_label(const Json& doc) {
    const std::string id = text_of(member(doc, "genre_module"));
    for (const auto& [key, label] : models::GENRE_MODULES) {
        if (key == id) return std::string(label);
    }
    return "";
}

Json publish_defaults(const Json& doc, const models::Settings& s) {
    const models::YouTubeTemplates& t = s.youtube.templates;
    const auto values = youtube::template_values(doc, genre_label(doc));
    Json form = Json::object();
    form["title"] = youtube::clean_title(youtube::render(t.title, values));
    form["description"] = youtube::clean_description(youtube::render(t.description, values));
    std::string tags;
    for (const std::string& tag : youtube::clean_tags(Json(youtube::render(t.tags, values)))) {
        if (!tags.empty()) tags += ", ";
        tags += tag;
    }
    form["tags"] = tags;
    form["thumbnail"] = t.thumbnail;
    form["thumbnail_file"] = t.thumbnail_file;
    form["privacy"] = s.youtube.privacy;
    form["publish_at"] = "";
    return form;
}

Json effective_form(Json defaults, const Json& record) {
    const Json& stored = member(record, "form");
    if (stored.is_object()) {
        for (const auto& [key, value] : stored.items()) defaults[key] = value;
    }
    return defaults;
}

// Merges `members` into the project's record; a project that is gone is left alone.
store::Commit set_publish(store::Store& store, std::string_view pid, const Json& members) {
    return store
        .update_project(pid,
                        [&](Json& doc) {
                            Json& record = doc["publish"];
                            if (!record.is_object()) record = Json::object();
                            for (const auto& [key, value] : members.items()) record[key] = value;
                        })
        .commit;
}

Json publish_doc(store::Store& store, std::string_view pid) {
    std::optional<Json> doc = store.get_project(pid);
    if (!doc) throw HttpError(404, "Project not found");
    return std::move(*doc);
}

Json publish_view(const Json& doc, const models::Settings& s) {
    const Json record = record_of(doc);
    const Json defaults = publish_defaults(doc, s);
    Json view = Json::object();
    view["publish"] = record;
    view["form"] = effective_form(defaults, record);
    view["defaults"] = defaults;
    view["placeholders"] = youtube::PLACEHOLDERS;
    view["video_exists"] = youtube::exists(text_of(member(record, "video")));
    view["expected"] = text_of(member(doc, "title")) + ".mp4";
    view["folder"] = s.youtube.watch_folder;
    view["enabled"] = s.youtube.enabled;
    view["signed_in"] = !s.youtube.refresh_token.empty();
    view["channel"] = s.youtube.channel.is_object() ? s.youtube.channel : Json::object();
    view["mode"] = s.automation.mode;
    return view;
}

// Stores the body's form members and its video pick in one change; a pick that names no file stores nothing.
store::Commit save_form(store::Store& store, std::string_view pid, const models::PublishUpdate& body) {
    Json given = Json::object();
    const std::pair<const char*, const std::optional<std::string>*> members[] = {
        {"title", &body.title},       {"description", &body.description},
        {"tags", &body.tags},         {"thumbnail", &body.thumbnail},
        {"thumbnail_file", &body.thumbnail_file}, {"privacy", &body.privacy},
        {"publish_at", &body.publish_at}};
    for (const auto& [name, value] : members) {
        if (*value) given[name] = **value;
    }
    const std::string video = body.video.value_or("");
    std::uintmax_t size = 0;
    if (!video.empty()) {
        if (!youtube::exists(video)) throw HttpError(400, "That video file wasn't found.");
        size = fs::file_size(video);
    }
    return store
        .update_project(pid,
                        [&](Json& doc) {
                            Json& record = doc["publish"];
                            if (!record.is_object()) record = Json::object();
                            Json form = member(record, "form").is_object() ? record["form"] : Json::object();
                            for (const auto& [key, value] : given.items()) form[key] = value;
                            record["form"] = std::move(form);
                            if (video.empty()) return;
                            record["video"] = video;
                            record["size"] = size;
                            record["found_at"] = models::_now();
                            record["picked"] = true;
                            record["error"] = "";
                            const std::string state = text_of(member(record, "state"));
                            if (state.empty() || state == "done" || state == "error") record["state"] = "review";
                        })
        .commit;
}

models::PublishUpdate form_body(const Json& json) {
    try {
        return models::model_validate<models::PublishUpdate>(json);
    } catch (const ValidationError& e) {
        api::rethrow_in_body(e);
    }
}

// ---- Upload task ----

bool running(const Publishing& st, const std::string& pid) {
    auto it = st.tasks.find(pid);
    return it != st.tasks.end() && it->second && !*it->second;
}

asio::awaitable<void> write_progress(Shared st, std::string pid, std::shared_ptr<int> shown, std::int64_t sent,
                                     std::int64_t total) {
    const int pct = total > 0 ? static_cast<int>(sent * 100 / total) : 0;
    if (pct == *shown) co_return;
    *shown = pct;
    const store::Commit written = set_publish(st->store, pid, Json{{"progress", pct}});
    co_await written.durable();
}

std::optional<std::string> thumbnail_source(const Json& form, const Json& doc) {
    const std::string choice = text_of(member(form, "thumbnail"));
    if (choice == "panel") return youtube::first_panel(doc);
    if (choice == "file") {
        const std::string file = text_of(member(form, "thumbnail_file"));
        if (youtube::exists(file)) return file;
    }
    return std::nullopt;
}

// Everything after a successful video upload; a thumbnail that can't be made or sent only adds a note.
asio::awaitable<void> send_thumbnail(const std::string& token, const std::string& video_id, const Json& form,
                                     const Json& doc, Json& notes) {
    const std::optional<std::string> source = thumbnail_source(form, doc);
    if (!source) co_return;
    std::string failure;
    try {
        auto make = [path = fs::path(*source)] { return youtube::thumbnail_jpeg(path); };
        std::vector<std::uint8_t> jpeg = co_await async::run_on(async::cpu_pool(), std::move(make));
        co_await youtube::set_thumbnail(token, video_id, std::move(jpeg));
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty()) notes.push_back(std::string(kThumbnailNote) + failure);
}

asio::awaitable<void> upload_task(Shared st, std::string pid) {
    store::Store& store = st->store;
    std::string failure;
    bool user_sentence = false;
    bool file_changed = false;
    try {
        const models::Settings settings = store::current_settings(store);
        std::optional<Json> doc = store.get_project(pid);
        if (!doc) co_return;  // deleted since it was queued: nothing to report to
        const Json record = record_of(*doc);
        const Json form = effective_form(publish_defaults(*doc, settings), record);
        const std::string video = text_of(member(record, "video"));
        const store::Commit started =
            set_publish(store, pid,
                        Json{{"state", "uploading"}, {"progress", 0}, {"error", ""}, {"notes", Json::array()},
                             {"started_at", models::_now()}});
        co_await started.durable();
        if (video.empty()) throw UserError("There's no exported video for this project yet.");

        const models::YouTubeSettings& yt = settings.youtube;
        const std::string token = co_await youtube::access_token(yt.client_id, yt.client_secret, yt.refresh_token);
        Json body = youtube::video_body(form, models::model_dump(yt));
        auto shown = std::make_shared<int>(0);
        youtube::OnProgress progress = [st, pid, shown](std::int64_t sent, std::int64_t total) {
            return write_progress(st, pid, shown, sent, total);
        };
        const Json result = co_await youtube::upload_video(token, video, std::move(body), std::move(progress));
        const std::string video_id = text_of(member(result, "id"));

        Json notes = Json::array();
        std::string requested = text_of(member(form, "privacy"));
        if (!text_of(member(form, "publish_at")).empty()) requested = "private";
        else if (requested.empty()) requested = yt.privacy;
        std::string reported = text_of(member(member(result, "status"), "privacyStatus"));
        if (reported.empty()) reported = requested;
        if (reported != requested) {
            notes.push_back("YouTube set it to " + reported + ", not " + requested +
                            ". Uploads from a Google Cloud project that hasn't passed YouTube's API audit stay "
                            "private until it does.");
        }
        co_await send_thumbnail(token, video_id, form, *doc, notes);

        const store::Commit done =
            set_publish(store, pid,
                             Json{{"state", "done"},
                                  {"progress", 100},
                                  {"video_id", video_id},
                                  {"url", "https://" + std::string(youtube::SHORT_HOST) + "/" + video_id},
                                  {"uploaded_at", models::_now()},
                                  {"privacy", reported},
                                  {"notes", std::move(notes)},
                                  {"title", text_of(member(form, "title"))}});
        co_await done.durable();
        co_return;
    } catch (const youtube::YouTubeError& e) {
        failure = e.what();
        user_sentence = true;
    } catch (const youtube::VideoChangedError& e) {
        failure = e.what();
        user_sentence = file_changed = true;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!user_sentence) {
        logger()->error("YouTube upload failed for {}: {}", pid, failure);
        failure = "The upload failed: " + failure;
    }
    Json marks{{"state", "error"}, {"error", failure}};
    // The pick's size no longer describes the file. Forgetting it lets the watch folder's next pass take the
    // file, once it has settled, as a new find, so a watched video is uploaded again from its start.
    if (file_changed) marks["size"] = 0;
    const store::Commit failed = set_publish(store, pid, marks);
    co_await failed.durable();
}

void start_upload(const Shared& st, const std::string& pid) {
    if (running(*st, pid)) return;
    auto finished = std::make_shared<bool>(false);
    st->tasks[pid] = finished;
    async::spawn_job(st->loop, "server", upload_task(st, pid), [st, pid, finished](std::exception_ptr error) {
        *finished = true;
        // The task writes its own end; this only runs when even that write failed.
        if (error)
            set_publish(st->store, pid,
                        Json{{"state", "error"}, {"error", "The upload failed: " + async::describe(error)}});
        // Queued again while the task was saving its end (the record already said "done"): that request found
        // this task still running and started none, so it starts here.
        if (std::optional<Json> doc = st->store.get_project(pid);
            doc && text_of(member(record_of(*doc), "state")) == "queued")
            start_upload(st, pid);
    });
}

// ---- Sign-in ----

Response signin_page(bool ok, std::string_view text) {
    std::string page =
        "<!doctype html><meta charset=\"utf-8\"><title>Veltrane</title>"
        "<body style=\"font-family:system-ui,sans-serif;background:#0b0b0e;color:#e4e4e7;display:grid;"
        "place-items:center;height:100vh;margin:0\"><div style=\"max-width:28rem;text-align:center\">"
        "<p style=\"font-size:1.25rem;color:";
    page += ok ? "#34d399" : "#fca5a5";
    page += "\">";
    page += text::html_escape(text);
    page += "</p><p style=\"color:#a1a1aa\">You can close this tab and go back to Veltrane.</p></div></body>";
    return Response::text(200, std::move(page), "text/html; charset=utf-8");
}

// The port the request was addressed to, as its Host header names it; 80 when it names none.
std::string request_port(const Request& request) {
    const std::string_view host = request.headers.get("host").value_or("");
    std::size_t colon = std::string_view::npos;
    if (host.starts_with('[')) {
        const std::size_t close = host.find(']');
        if (close != std::string_view::npos && close + 1 < host.size() && host[close + 1] == ':') colon = close + 1;
    } else {
        colon = host.rfind(':');
    }
    if (colon == std::string_view::npos) return "80";
    const std::string_view digits = host.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return "80";
    return std::to_string(std::stoi(std::string(digits)));
}

Json status_of(const Publishing& st, const models::Settings& s) {
    Json out = store::_yt_masked(s.youtube);
    out["configured"] = !s.youtube.client_id.empty() && !s.youtube.client_secret.empty();
    const double now = now_seconds();
    bool signing_in = false;
    for (const auto& [state, sign_in] : st.pending) signing_in = signing_in || now - sign_in.at < 600;
    out["signing_in"] = signing_in;
    out["error"] = st.signin_error;
    return out;
}

// ---- Routes ----

httpd::Handler status_route(Shared st) {
    return [st](Request&) -> Task<Response> {
        co_return api::json_answer(status_of(*st, store::current_settings(st->store)));
    };
}

httpd::Handler auth_start_route(Shared st) {
    return [st](Request& request) -> Task<Response> {
        const models::Settings s = store::current_settings(st->store);
        if (s.youtube.client_id.empty() || s.youtube.client_secret.empty())
            throw HttpError(400, "Add your Google OAuth client ID and secret first.");
        const std::string redirect = "http://127.0.0.1:" + request_port(request) + std::string(kCallbackPath);
        // The first 32 characters of a verifier are the base64url text of its first 24 random bytes.
        const std::string state = youtube::pkce().verifier.substr(0, 32);
        const youtube::Pkce pair = youtube::pkce();
        st->pending.clear();
        st->pending[state] = PendingSignIn{pair.verifier, redirect, now_seconds()};
        st->signin_error.clear();
        co_return api::json_answer(Json{{"url", youtube::auth_url(s.youtube.client_id, redirect, state, pair.challenge)}});
    };
}

httpd::Handler callback_route(Shared st) {
    return [st](Request& request) -> Task<Response> {
        const std::string state(request.query_param("state").value_or(""));
        const std::string code(request.query_param("code").value_or(""));
        const std::string error(request.query_param("error").value_or(""));
        // Taken out before anything else: a state value gets one answer, whatever follows.
        std::optional<PendingSignIn> pending;
        if (auto it = st->pending.find(state); it != st->pending.end()) {
            pending = std::move(it->second);
            st->pending.erase(it);
        }
        if (!error.empty() || !pending || code.empty()) {
            std::string failure = error == "access_denied" ? "Sign-in was cancelled."
                                  : !error.empty()         ? "Google reported: " + error + "."
                                                           : std::string(kExpired);
            st->signin_error = failure;
            co_return signin_page(false, failure);
        }
        const models::Settings s = store::current_settings(st->store);
        Json tokens;
        Json channel;
        std::string failure;
        try {
            tokens = co_await youtube::exchange_code(s.youtube.client_id, s.youtube.client_secret, code,
                                                     pending->verifier, pending->redirect);
            channel = co_await youtube::my_channel(text_of(member(tokens, "access_token")));
        } catch (const youtube::YouTubeError& e) {
            failure = e.what();
        } catch (const http_client::TransportError& e) {
            if (e.kind() == http_client::ErrorKind::cancelled) throw;
            failure = std::string(kGoogleUnreachable);
        }
        if (!failure.empty()) {
            st->signin_error = failure;
            co_return signin_page(false, failure);
        }
        const std::string refresh = text_of(member(tokens, "refresh_token"));
        const std::function<void(Json&)> sign_in = [&](Json& yt) {
            yt["refresh_token"] = refresh;
            yt["channel"] = channel;
        };
        co_await save_youtube(st->store, sign_in);
        co_return signin_page(true, "Signed in to YouTube as " + text_of(member(channel, "title")) + ".");
    };
}

httpd::Handler signout_route(Shared st) {
    return [st](Request&) -> Task<Response> {
        const models::Settings s = store::current_settings(st->store);
        if (!s.youtube.refresh_token.empty()) co_await youtube::revoke(s.youtube.refresh_token);
        const std::function<void(Json&)> sign_out = [](Json& yt) {
            yt["refresh_token"] = "";
            yt["channel"] = Json::object();
        };
        co_await save_youtube(st->store, sign_out);
        co_return api::json_answer(store::_yt_masked(store::current_settings(st->store).youtube));
    };
}

httpd::Handler publish_get_route(Shared st) {
    return [st](Request& request) -> Task<Response> {
        const Json doc = publish_doc(st->store, request.param("pid"));
        co_return api::json_answer(publish_view(doc, store::current_settings(st->store)));
    };
}

httpd::Handler publish_save_route(Shared st) {
    return [st](Request& request) -> Task<Response> {
        const auto body = api::body_as<models::PublishUpdate>(request);
        const std::string pid(request.param("pid"));
        publish_doc(st->store, pid);
        const store::Commit saved = save_form(st->store, pid, body);
        co_await saved.durable();
        const Json doc = publish_doc(st->store, pid);
        co_return api::json_answer(publish_view(doc, store::current_settings(st->store)));
    };
}

httpd::Handler upload_route(Shared st) {
    return [st](Request& request) -> Task<Response> {
        std::optional<models::PublishUpdate> body;
        if (!text::is_blank(request.body)) {
            const Json json = api::body_json(request);
            if (!json.is_null()) body = form_body(json);
        }
        const std::string pid(request.param("pid"));
        publish_doc(st->store, pid);
        const models::Settings s = store::current_settings(st->store);
        // What the body stores stays, even when a check below refuses the upload.
        if (body) {
            const store::Commit saved = save_form(st->store, pid, *body);
            co_await saved.durable();
        }

        // From the checks to the start nothing waits, so two requests can't both pass them. The answer is
        // built first: nothing that fails after the "queued" write could leave it without a task.
        const Json doc = publish_doc(st->store, pid);
        Json view = publish_view(doc, s);
        const Json record = record_of(doc);
        if (s.youtube.refresh_token.empty()) throw HttpError(400, "Sign in to YouTube in Settings first.");
        if (!youtube::exists(text_of(member(record, "video"))))
            throw HttpError(400, "There's no exported video for this project yet.");
        if (upload_pending(record)) throw HttpError(409, "It's already uploading.");
        const Json marks{{"state", "queued"}, {"error", ""}, {"progress", 0}};
        const store::Commit queued = set_publish(st->store, pid, marks);
        start_upload(st, pid);
        for (const auto& [key, value] : marks.items()) view["publish"][key] = value;
        co_await queued.durable();
        co_return api::json_answer(view);
    };
}

httpd::Handler dismiss_route(Shared st) {
    return [st](Request& request) -> Task<Response> {
        const std::string pid(request.param("pid"));
        publish_doc(st->store, pid);
        if (running(*st, pid)) throw HttpError(409, "It's uploading.");
        const store::Commit dismissed = st->store.update_project(pid, [](Json& doc) {
            const Json old = record_of(doc);
            const Json& form = member(old, "form");
            const Json& size = member(old, "size");
            doc["publish"] = Json{{"form", form.is_object() ? form : Json::object()},
                                  {"dismissed", text_of(member(old, "video"))},
                                  {"dismissed_size", size.is_number() ? size : Json(0)}};
        }).commit;
        co_await dismissed.durable();
        co_return api::json_answer(publish_view(publish_doc(st->store, pid), store::current_settings(st->store)));
    };
}

// ---- Watch folder ----

// What the names of a project are made of; the rest of the document stays on the loop.
Json naming_part(const Json& doc) {
    Json part{{"id", member(doc, "id")}, {"title", member(doc, "title")}, {"export_path", member(doc, "export_path")}};
    const Json& name = member(member(member(doc, "motion"), "project"), "project_name");
    if (!name.is_null()) part["motion"] = Json{{"project", Json{{"project_name", name}}}};
    return part;
}

struct Find {
    std::string pid;
    fs::path video;
    std::uintmax_t size = 0;
};

// One pass. The folder work (listing, settling, probing, folding, matching) runs on the I/O pool with the
// watcher, which no one else touches meanwhile; the loop reads the settings and the projects and writes the
// picks.
asio::awaitable<void> scan(Shared st) {
    if (st->scanning) co_return;
    st->scanning = true;
    struct Done {
        Publishing& st;
        ~Done() { st.scanning = false; }
    } done{*st};

    const models::Settings s = store::current_settings(st->store);
    const models::YouTubeSettings& yt = s.youtube;
    if (!yt.enabled || yt.watch_folder.empty() || yt.refresh_token.empty()) co_return;
    auto look = [folder = fs::path(yt.watch_folder), watcher = std::exchange(st->watcher, {})]() mutable {
        std::vector<fs::path> ready = watcher.settled(youtube::videos_in(folder));
        return std::make_pair(std::move(watcher), std::move(ready));
    };
    auto [watcher, settled] = co_await async::run_on(async::io_pool(), std::move(look));
    st->watcher = std::move(watcher);
    if (settled.empty()) co_return;

    std::vector<Json> naming;
    std::map<std::string, Json> records;
    for (const Json& doc : st->store.all_projects()) {
        naming.push_back(naming_part(doc));
        records[text_of(member(doc, "id"))] = record_of(doc);
    }
    auto choose = [watcher = std::exchange(st->watcher, {}), settled = std::move(settled),
                 naming = std::move(naming)]() mutable {
        std::vector<Find> finds;
        auto holds_video = [&watcher](const fs::path& file) { return watcher.holds_video(file); };
        for (auto& [pid, path] : youtube::match(naming, settled, holds_video))
            finds.push_back({pid, path, watcher.sizes.at(path.string()).size});
        return std::make_pair(std::move(watcher), std::move(finds));
    };
    auto [probed, finds] = co_await async::run_on(async::io_pool(), std::move(choose));
    st->watcher = std::move(probed);

    for (const Find& find : finds) {
        const Json& record = records[find.pid];
        const Json size = find.size;
        const std::string file = find.video.string();
        if (text_of(member(record, "video")) == file && member(record, "size") == size) continue;
        if (upload_pending(record)) continue;
        if (text_of(member(record, "dismissed")) == file && member(record, "dismissed_size") == size) continue;
        const bool again = !text_of(member(record, "video_id")).empty();
        const bool automatic = s.automation.mode == "automated" && !again;
        const store::Commit picked =
            set_publish(st->store, find.pid,
                        Json{{"video", file},
                             {"size", size},
                             {"found_at", models::_now()},
                             {"picked", false},
                             {"error", ""},
                             {"state", automatic ? "queued" : "review"},
                             {"again", again},
                             {"progress", 0}});
        co_await picked.durable();
        logger()->info("YouTube: found {} for project {} ({})", find.video.filename().string(), find.pid,
                       automatic ? "uploading" : "waiting for review");
        if (automatic) start_upload(st, find.pid);
    }
}

asio::awaitable<void> watch_loop(std::weak_ptr<Publishing> weak) {
    for (;;) {
        std::shared_ptr<asio::steady_timer> timer;
        {
            Shared st = weak.lock();
            if (!st) co_return;
            std::string failure;
            try {
                co_await scan(st);
            } catch (const std::exception& e) {
                failure = e.what();
            }
            if (!failure.empty()) logger()->error("YouTube folder watch failed: {}", failure);
            timer = st->watch_timer;
        }
        // The application's end cancels the timer, which ends the loop.
        boost::system::error_code ec;
        timer->expires_after(std::chrono::seconds(YT_SCAN_SECONDS));
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
    }
}

asio::awaitable<void> youtube_scan(Shared st) {
    if (st) co_await scan(st);
}

asio::awaitable<void> watch_for_videos(Shared st) {
    if (!st || st->watch_timer) co_return;
    st->watch_timer = std::make_shared<asio::steady_timer>(st->loop);
    asio::co_spawn(st->loop, watch_loop(st), asio::detached);
}

}  // namespace

}  // namespace kelvo::youtube
