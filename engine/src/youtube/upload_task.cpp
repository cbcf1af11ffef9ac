#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/jobs.hpp"
#include "async/pools.hpp"
#include "errors/errors.hpp"
#include "log/log.hpp"
#include "models/ids.hpp"
#include "models/record.hpp"
#include "store/settings_access.hpp"
#include "store/store.hpp"
#include "youtube/publishing.hpp"
#include "youtube/youtube.hpp"

namespace kelvo::youtube::publishing {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kThumbnailNote = "The video is up, but the thumbnail wasn't set: ";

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

// The upload's end, kept by the store until it is on disk (store::Store::write_final): a disk that refuses it
// must not leave the record "uploading", which refuses every later upload of the project.
std::function<store::Commit()> publish_end(store::Store& store, std::string pid, Json members) {
    return [&store, pid = std::move(pid), members = std::move(members)] { return set_publish(store, pid, members); };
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
        // Only the file found and probed goes out; a pick of the user's, or a find recorded without its
        // identity, is probed on the descriptor the upload reads.
        youtube::UploadOptions options;
        options.demand = youtube::FileDemand{.found = found_identity(record), .tools = st->tools};
        const Json result =
            co_await youtube::upload_video(token, video, std::move(body), std::move(progress), std::move(options));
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

        Json done{{"state", "done"},
                  {"progress", 100},
                  {"video_id", video_id},
                  {"url", "https://" + std::string(youtube::SHORT_HOST) + "/" + video_id},
                  {"uploaded_at", models::_now()},
                  {"privacy", reported},
                  {"notes", std::move(notes)},
                  {"title", text_of(member(form, "title"))}};
        // The video is published: a disk that refuses the record must not turn it into a failure that
        // invites a second upload; the record is kept and stored once the disk takes it.
        co_await store::store_final_state(store, publish_end(store, pid, std::move(done)), "upload result");
        co_return;
    } catch (const youtube::YouTubeError& e) {
        failure = e.what();
        user_sentence = true;
    } catch (const youtube::VideoChangedError& e) {
        failure = e.what();
        user_sentence = file_changed = true;
    } catch (const youtube::NotAVideoError& e) {
        failure = e.what();
        user_sentence = true;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!user_sentence) {
        logger()->error("YouTube upload failed for {}: {}", pid, failure);
        failure = "The upload failed: " + failure;
    }
    Json marks{{"state", "error"}, {"error", failure}};
    // The pick's size no longer describes the file (written during its upload, or replaced since it was found).
    // Forgetting it lets the watch folder's next pass take the file, once it has settled and been probed, as a
    // new find, so a watched video is uploaded again from its start.
    if (file_changed) marks["size"] = 0;
    co_await store::store_final_state(store, publish_end(store, pid, std::move(marks)), "upload failure");
}

}  // namespace

bool running(const Publishing& st, const std::string& pid) {
    auto it = st.tasks.find(pid);
    return it != st.tasks.end() && it->second && !*it->second;
}

void start_upload(const Shared& st, const std::string& pid) {
    if (running(*st, pid)) return;
    auto finished = std::make_shared<bool>(false);
    st->tasks[pid] = finished;
    async::spawn_job(st->loop, "server", upload_task(st, pid), [st, pid, finished](std::exception_ptr error) {
        *finished = true;
        // The task writes its own end; this only runs when even that write failed.
        if (error)
            st->store.write_final(publish_end(
                st->store, pid, Json{{"state", "error"}, {"error", "The upload failed: " + async::describe(error)}}));
        // Queued again while the task was saving its end (the record already said "done"): that request found
        // this task still running and started none, so it starts here.
        if (std::optional<Json> doc = st->store.get_project(pid);
            doc && text_of(member(record_of(*doc), "state")) == "queued")
            start_upload(st, pid);
    });
}

}  // namespace kelvo::youtube::publishing
