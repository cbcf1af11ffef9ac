#include "youtube/routes.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "api/assembly.hpp"
#include "api/request_body.hpp"
#include "errors/errors.hpp"
#include "log/log.hpp"
#include "models/genres.hpp"
#include "models/ids.hpp"
#include "models/record.hpp"
#include "models/request_records.hpp"
#include "store/settings_access.hpp"
#include "store/store.hpp"
#include "text/text.hpp"
#include "youtube/detail.hpp"
#include "youtube/publishing.hpp"
#include "youtube/youtube.hpp"

namespace kelvo::youtube {

namespace publishing {

namespace fs = std::filesystem;
using httpd::Request;
using httpd::Response;
using httpd::Task;

namespace {

httpd::Handler publish_get_route(Shared st);
httpd::Handler publish_save_route(Shared st);
httpd::Handler upload_route(Shared st);
httpd::Handler dismiss_route(Shared st);

}  // namespace

}  // namespace publishing

void register_routes(api::Assembly& a) {
    using namespace publishing;
    if (!a.config.store || !a.config.loop) return;
    auto st = std::make_shared<Publishing>(*a.config.store, a.config.loop, mp4_service::Tools{a.config.tool_folder});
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

namespace publishing {

std::shared_ptr<spdlog::logger> logger() { return log::get("server"); }

Json record_of(const Json& doc) {
    const Json& record = member(doc, "publish");
    return record.is_object() ? record : Json::object();
}

bool upload_pending(const Json& record) {
    const std::string state = text_of(member(record, "state"));
    return state == "queued" || state == "uploading";
}

namespace {

std::string genre_label(const Json& doc) {
    const std::string id = text_of(member(doc, "genre_module"));
    for (const auto& [key, label] : models::GENRE_MODULES) {
        if (key == id) return std::string(label);
    }
    return "";
}

}  // namespace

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

Json identity_json(const youtube::FileState& state) {
    return Json{{"device", state.device},
                {"inode", state.inode},
                {"size", state.size},
                {"mtime_ns", state.mtime_ns},
                {"ctime_ns", state.ctime_ns}};
}

std::optional<youtube::FileState> found_identity(const Json& record) {
    if (member(record, "picked") != false) return std::nullopt;
    const Json& kept = member(record, kIdentity);
    for (const char* name : {"device", "inode", "size", "mtime_ns", "ctime_ns"}) {
        if (!member(kept, name).is_number_integer()) return std::nullopt;
    }
    for (const char* name : {"device", "inode", "size"}) {
        if (!kept.at(name).is_number_unsigned()) return std::nullopt;
    }
    return youtube::FileState{kept.at("size").get<std::uintmax_t>(), kept.at("mtime_ns").get<std::int64_t>(),
                              kept.at("ctime_ns").get<std::int64_t>(), kept.at("device").get<std::uint64_t>(),
                              kept.at("inode").get<std::uint64_t>()};
}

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

namespace {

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
                            // A file the user picks is probed when it is uploaded, whatever was found before.
                            record.erase(kIdentity);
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

}  // namespace

}  // namespace publishing

}  // namespace kelvo::youtube
