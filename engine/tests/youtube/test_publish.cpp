// The engine's YouTube routes against a fake Google on 127.0.0.1: sign-in, the publish record and form, the
// upload task and the watch-folder scan.

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <random>

#include <boost/asio/post.hpp>

#include "api_fixture.hpp"
#include "jobs_fixture.hpp"
#include "fake_google.hpp"
#include "http_client/http_client.hpp"
#include "imaging/codec.hpp"
#include "log/log.hpp"
#include "media_kit.hpp"
#include "youtube/routes.hpp"
#include "youtube/youtube.hpp"

namespace kelvo::youtube {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::string_view kAuditNote =
    "YouTube set it to private, not public. Uploads from a Google Cloud project that hasn't passed YouTube's API "
    "audit stay private until it does.";

std::string query_value(const std::string& url, const std::string& name) {
    auto at = url.find(name + "=");
    if (at == std::string::npos) return "";
    at += name.size() + 1;
    return url.substr(at, url.find('&', at) - at);
}

// Holds the store's saves while held: a read lease on the temporary file every save first opens for writing,
// which that opening must wait for. Lease breaks signal SIGIO, ignored meanwhile.
class HoldSaves {
public:
    explicit HoldSaves(fs::path data_dir) : file_(data_dir / "projects.json.tmp") {
        old_ = std::signal(SIGIO, SIG_IGN);
    }
    ~HoldSaves() {
        release();
        std::signal(SIGIO, old_);
    }
    /// From any thread; false where the file system takes no leases.
    bool hold() {
        std::ofstream(file_).close();
        fd_ = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
        return fd_ >= 0 && ::fcntl(fd_, F_SETLEASE, F_RDLCK) == 0;
    }
    void release() {
        if (const int fd = fd_.exchange(-1); fd >= 0) ::close(fd);
    }

private:
    fs::path file_;
    std::atomic<int> fd_ = -1;
    void (*old_)(int) = SIG_DFL;
};

class Publish : public kelvo::testing::ApiFixture {
protected:
    void SetUp() override {
        ApiFixture::SetUp();
        config_.loop = io_.get_executor();
        fs::create_directories(base_ / "landed");
        google_ = std::make_unique<youtube::testing::FakeGoogle>(base_ / "landed");
        ::setenv("KELVO_GOOGLE_URL", google_->base_url().c_str(), 1);
        lines_ = std::make_shared<kelvo::testing::LogLines>();
        log::get("server")->sinks().push_back(lines_);
    }
    void TearDown() override {
        std::erase(log::get("server")->sinks(), lines_);
        ::unsetenv("KELVO_GOOGLE_URL");
        ApiFixture::TearDown();
        google_.reset();
    }

    void youtube_settings(const Json& members) {
        store_->update_settings([&](Json& doc) {
            for (const auto& [k, v] : members.items()) doc["youtube"][k] = v;
        });
    }

    Json status() { return send_json("GET", "/api/youtube/status"); }

    std::string start(const std::string& host = "127.0.0.1:8776") {
        auto answer = send("POST", "/api/youtube/auth/start", {}, {{"host", host}});
        EXPECT_EQ(answer.status, 200) << answer.body_text();
        return Json::parse(answer.body_text())["url"].get<std::string>();
    }

    // The browser's part: the consent page sends it back to the engine with a state and a code.
    std::string consent(const std::string& url) {
        http_client::Request request;
        request.url = url;
        auto reply = http_client::perform(request);
        EXPECT_EQ(reply.status, 302);
        return reply.header("Location").value_or("");
    }

    std::string callback(const std::string& query) {
        return send("GET", "/api/youtube/oauth/callback" + query).body_text();
    }

    void sign_in() {
        youtube_settings({{"client_id", "cid.apps"}, {"client_secret", "s3cret"}});
        const std::string back = consent(start());
        callback(back.substr(back.find('?')));
        ASSERT_TRUE(status()["signed_in"]);
    }

    void seed_tower(const std::string& pid = "p", const std::string& title = "Tower") {
        Json doc{{"id", pid}, {"title", title}, {"genre_module", "A"}, {"chapters", Json::array()}};
        for (int n = 1; n <= 3; ++n) doc["chapters"].push_back({{"id", "c" + std::to_string(n)}, {"number", n}});
        seed(doc);
    }

    fs::path video_file(const std::string& name, std::size_t bytes) {
        fs::path path = base_ / name;
        std::string data(bytes, '\0');
        std::mt19937 random(7);
        for (auto& c : data) c = static_cast<char>(random());
        std::ofstream(path, std::ios::binary) << data;
        return path;
    }

    Json record(const std::string& pid = "p") { return stored(pid).value("publish", Json::object()); }

    void set_record(const Json& members, const std::string& pid = "p") {
        Json doc = stored(pid);
        for (const auto& [k, v] : members.items()) doc["publish"][k] = v;
        seed(doc);
    }

    // Runs the loop until the upload of `pid` has ended; returns every progress value seen on the way.
    std::vector<int> finish_upload(const std::string& pid = "p") {
        std::vector<int> seen;
        pump_until([&] {
            const Json r = record(pid);
            if (r.contains("progress") && (seen.empty() || seen.back() != r["progress"].get<int>()))
                seen.push_back(r["progress"].get<int>());
            const std::string state = r.value("state", "");
            return state == "done" || state == "error";
        });
        return seen;
    }

    // Runs the loop until `done()` holds.
    void pump_until(const std::function<bool()>& done) {
        while (!done()) {
            if (io_.stopped()) io_.restart();
            io_.run_one_for(std::chrono::milliseconds(20));
        }
    }

    // Starts a request on the loop; it is answered as the loop runs.
    std::future<httpd::Response> begin(std::string target, std::string body = {}, std::string method = "POST") {
        httpd::App& server = app();
        std::vector<std::pair<std::string, std::string>> headers;
        if (!body.empty()) headers.emplace_back("content-type", "application/json");
        return boost::asio::co_spawn(
            io_,
            [&server, request = httpd::make_request(std::move(method), std::move(target), std::move(body),
                                                    std::move(headers))]() mutable -> httpd::Task<httpd::Response> {
                co_return co_await server.handle(request);
            },
            boost::asio::use_future);
    }

    // A small real video made by ffmpeg, its modification time set well in the past, as a finished file has.
    fs::path real_video(const fs::path& path, const std::string& size = "64x36", int frames = 10) {
        kelvo::testing::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=10", "-frames:v",
                                std::to_string(frames), "-c:v", path.extension() == ".avi" ? "rawvideo" : "mpeg4",
                                "-pix_fmt", "yuv420p", path.string()});
        struct timeval old[2] = {{1000, 0}, {1000, 0}};
        EXPECT_EQ(::utimes(path.c_str(), old), 0);
        return path;
    }

    // A real video of at least `bytes` (raw frames in AVI, 345,600 bytes each), as a user picks one.
    fs::path picked_video(std::size_t bytes) {
        return real_video(base_ / "Tower.avi", "640x360", static_cast<int>(bytes / 345600 + 2));
    }

    fs::path watch_folder(const std::string& mode) {
        const fs::path folder = base_ / "watch";
        fs::create_directories(folder);
        youtube_settings({{"watch_folder", folder.string()}, {"enabled", true}});
        store_->update_settings([&](Json& doc) { doc["automation"]["mode"] = mode; });
        return folder;
    }

    // Runs the loop until nothing is left to do: every request answered, every task ended.
    void settle() {
        io_.restart();
        io_.run();
    }

    fs::path thumbnail_file() {
        const auto jpeg = imaging::encode_jpeg(imaging::Image(64, 64, 3, 128), 90);
        const fs::path thumb = base_ / "thumb.jpg";
        std::ofstream(thumb, std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()), jpeg.size());
        return thumb;
    }

    int sessions() {
        int n = 0;
        for (const auto& r : Json::parse(google_->log_json()))
            n += r["method"] == "POST" &&
                 r["target"].get<std::string>().find("uploadType=resumable") != std::string::npos;
        return n;
    }

    std::unique_ptr<youtube::testing::FakeGoogle> google_;
    std::shared_ptr<kelvo::testing::LogLines> lines_;
};

TEST_F(Publish, SignInStatusAndSignOut) {
    Json fresh = status();
    EXPECT_FALSE(fresh["enabled"]);
    EXPECT_EQ(fresh["channel"], Json::object());
    EXPECT_FALSE(fresh["signed_in"]);
    EXPECT_FALSE(fresh["configured"]);
    EXPECT_FALSE(fresh["signing_in"]);
    EXPECT_EQ(fresh["error"], "");
    EXPECT_FALSE(fresh.contains("client_secret") || fresh.contains("refresh_token"));

    youtube_settings({{"client_id", "cid.apps"}});
    auto refused = send("POST", "/api/youtube/auth/start");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(Json::parse(refused.body_text())["detail"], "Add your Google OAuth client ID and secret first.");
    EXPECT_FALSE(status()["signing_in"]);

    youtube_settings({{"client_secret", "s3cret"}});
    const std::string first = start();
    EXPECT_NE(first.find("redirect_uri=http%3A%2F%2F127.0.0.1%3A8776%2Fapi%2Fyoutube%2Foauth%2Fcallback"),
              std::string::npos);
    EXPECT_EQ(query_value(first, "state").size(), 32u);
    EXPECT_TRUE(status()["signing_in"]);
    // Whatever loopback name the request used, Google is told 127.0.0.1 and the request's port.
    const std::string second = start("localhost:9123");
    EXPECT_NE(second.find("127.0.0.1%3A9123"), std::string::npos);

    const std::string old_state = query_value(first, "state");
    std::string page = callback("?state=" + old_state + "&code=x");
    EXPECT_NE(page.find("That sign-in link has expired. Try again."), std::string::npos);
    EXPECT_NE(page.find("color:#fca5a5"), std::string::npos);
    EXPECT_EQ(status()["error"], "That sign-in link has expired. Try again.");
    EXPECT_TRUE(status()["signing_in"]);  // the second start still waits

    const std::string back = consent(second);
    page = callback(back.substr(back.find('?')));
    EXPECT_EQ(page,
              "<!doctype html><meta charset=\"utf-8\"><title>Veltrane</title><body style=\"font-family:system-ui,"
              "sans-serif;background:#0b0b0e;color:#e4e4e7;display:grid;place-items:center;height:100vh;margin:0\">"
              "<div style=\"max-width:28rem;text-align:center\"><p style=\"font-size:1.25rem;color:#34d399\">Signed "
              "in to YouTube as Fake Channel.</p><p style=\"color:#a1a1aa\">You can close this tab and go back to "
              "Veltrane.</p></div></body>");
    Json signed_in = status();
    EXPECT_TRUE(signed_in["signed_in"]);
    EXPECT_FALSE(signed_in["signing_in"]);
    EXPECT_EQ(signed_in["channel"]["title"], "Fake Channel");
    EXPECT_FALSE(signed_in.contains("client_secret") || signed_in.contains("refresh_token"));
    const std::string refresh = store_->get_settings()["youtube"]["refresh_token"];
    EXPECT_FALSE(refresh.empty());
    const std::string file = read_file(config_.data_dir / "settings.json");
    EXPECT_EQ(file.find(refresh), std::string::npos);
    EXPECT_EQ(file.find("s3cret"), std::string::npos);
    for (const auto& line : lines_->lines()) EXPECT_EQ(line.find(refresh), std::string::npos) << line;

    // The same state value again: used up.
    EXPECT_NE(callback(back.substr(back.find('?'))).find("expired"), std::string::npos);
    EXPECT_NE(callback("").find("That sign-in link has expired. Try again."), std::string::npos);
    EXPECT_NE(callback("?error=access_denied").find("Sign-in was cancelled."), std::string::npos);
    EXPECT_NE(callback("?error=%3Cb%3E%26%22%27").find("Google reported: &lt;b&gt;&amp;&quot;&#x27;."),
              std::string::npos);
    EXPECT_EQ(status()["error"], "Google reported: <b>&\"'.");
    EXPECT_TRUE(status()["signed_in"]);  // a failed callback leaves the earlier sign-in

    Json out = send_json("POST", "/api/youtube/signout");
    EXPECT_FALSE(out["signed_in"]);
    EXPECT_EQ(out["channel"], Json::object());
    EXPECT_TRUE(out["client_secret_set"]);
    EXPECT_NE(google_->log_json().find("\"/revoke\""), std::string::npos);
    EXPECT_EQ(store_->get_settings()["youtube"]["client_id"], "cid.apps");
}

TEST_F(Publish, WithALaunchTokenTheBrowsersReturnNeedsNoneOnlyForThePendingSignIn) {
    config_.access_token = "launch-token-0123456789";
    const std::vector<std::pair<std::string, std::string>> shell = {{"X-Kelvo-Token", config_.access_token},
                                                                    {"host", "127.0.0.1:8776"}};
    youtube_settings({{"client_id", "cid.apps"}, {"client_secret", "s3cret"}});
    auto started = send("POST", "/api/youtube/auth/start", {}, shell);
    ASSERT_EQ(started.status, 200) << started.body_text();
    // Google sends the browser back, which knows nothing of the launch's token.
    const std::string back = consent(Json::parse(started.body_text())["url"].get<std::string>());
    const std::string query = back.substr(back.find('?'));
    EXPECT_EQ(back.find("token="), std::string::npos);

    struct Case {
        std::string method, target;
    };
    // Nothing else opens up, not even with the pending state in the address.
    for (const Case& c : std::vector<Case>{{"GET", "/api/youtube/oauth/callback?state=wrong&code=x"},
                                           {"GET", "/api/youtube/oauth/callback"},
                                           {"GET", "/api/youtube/oauth/callback/" + query},
                                           {"POST", "/api/youtube/oauth/callback" + query},
                                           {"GET", "/api/youtube/status" + query},
                                           {"POST", "/api/youtube/signout" + query}}) {
        EXPECT_EQ(send(c.method, c.target).status, 403) << c.method << " " << c.target;
    }
    auto page = send("GET", "/api/youtube/oauth/callback" + query);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body_text().find("Signed in to YouTube as Fake Channel."), std::string::npos) << page.body_text();
    // Used up: the same return again is refused like any other request without the token.
    EXPECT_EQ(send("GET", "/api/youtube/oauth/callback" + query).status, 403);
    auto now = send("GET", "/api/youtube/status", {}, shell);
    EXPECT_TRUE(Json::parse(now.body_text())["signed_in"]);
}

TEST_F(Publish, ACodeExchangeThatCannotReachGoogleAnswersThePageWithASentence) {
    youtube_settings({{"client_id", "cid.apps"}, {"client_secret", "s3cret"}});
    const std::string back = consent(start());
    ::setenv("KELVO_GOOGLE_URL", "http://127.0.0.1:1", 1);
    auto page = send("GET", "/api/youtube/oauth/callback" + back.substr(back.find('?')));
    ::setenv("KELVO_GOOGLE_URL", google_->base_url().c_str(), 1);
    const std::string sentence =
        "Couldn't reach Google to finish the sign-in. Check the internet connection and try again.";
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body_text().find("Couldn&#x27;t reach Google to finish the sign-in."), std::string::npos)
        << page.body_text();
    EXPECT_EQ(status()["error"], sentence);
    EXPECT_FALSE(status()["signed_in"]);
}

TEST_F(Publish, FormDefaultsSaveAndPick) {
    seed_tower();
    Json view = send_json("GET", "/api/youtube/publish/p");
    EXPECT_EQ(view["publish"], Json::object());
    EXPECT_EQ(view["form"]["title"], "Tower Vaduz | Chapters 1-3");
    EXPECT_EQ(view["form"]["tags"], "kelvo, kelvo vaduz, webtoon, Tower");
    EXPECT_EQ(view["form"], view["defaults"]);
    EXPECT_FALSE(view["video_exists"]);
    EXPECT_EQ(view["expected"], "Tower.mp4");
    EXPECT_EQ(view["mode"], "automated");
    std::vector<std::string> keys;
    for (const auto& [k, v] : view.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"publish", "form", "defaults", "placeholders", "video_exists",
                                              "expected", "folder", "enabled", "signed_in", "channel", "mode"}));

    view = send_json("PUT", "/api/youtube/publish/p", R"({"title":"Mine","tags":null})");
    EXPECT_EQ(view["publish"]["form"], Json({{"title", "Mine"}}));
    EXPECT_EQ(view["form"]["title"], "Mine");
    EXPECT_EQ(view["form"]["description"], view["defaults"]["description"]);

    auto missing = send("PUT", "/api/youtube/publish/p", R"({"title":"Other","video":"/no/such.mp4"})");
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(Json::parse(missing.body_text())["detail"], "That video file wasn't found.");
    EXPECT_EQ(record()["form"]["title"], "Mine");
    EXPECT_EQ(send("PUT", "/api/youtube/publish/p", R"({"privacy":"secret"})").status, 422);
    EXPECT_EQ(send("PUT", "/api/youtube/publish/nope", R"({})").status, 404);
    EXPECT_EQ(send("GET", "/api/youtube/publish/nope").status, 404);

    const fs::path video = video_file("Tower.mp4", 1000);
    set_record({{"state", "done"}, {"video_id", "old"}});
    view = send_json("PUT", "/api/youtube/publish/p", Json{{"video", video.string()}}.dump());
    EXPECT_EQ(view["publish"]["state"], "review");
    EXPECT_EQ(view["publish"]["picked"], true);
    EXPECT_EQ(view["publish"]["size"], 1000);
    EXPECT_EQ(view["publish"]["video_id"], "old");
    EXPECT_EQ(view["publish"]["form"]["title"], "Mine");
    EXPECT_TRUE(view["video_exists"]);
    // An empty video text keeps the pick.
    view = send_json("PUT", "/api/youtube/publish/p", R"({"video":""})");
    EXPECT_EQ(view["publish"]["video"], video.string());
}

TEST_F(Publish, UploadEndsDoneWithProgressNotesAndOneSession) {
    seed_tower();
    const fs::path video = picked_video(20u << 20);
    auto refused = send("POST", "/api/youtube/publish/p/upload");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(Json::parse(refused.body_text())["detail"], "Sign in to YouTube in Settings first.");
    sign_in();
    refused = send("POST", "/api/youtube/publish/p/upload");
    EXPECT_EQ(Json::parse(refused.body_text())["detail"], "There's no exported video for this project yet.");

    google_->script(R"({"privacy":"private"})");
    Json view = send_json("POST", "/api/youtube/publish/p/upload",
                          Json{{"video", video.string()}, {"privacy", "public"}}.dump());
    EXPECT_EQ(view["publish"]["state"], "queued");
    EXPECT_EQ(view["publish"]["progress"], 0);
    auto twice = send("POST", "/api/youtube/publish/p/upload", R"({"title":"Kept"})");
    EXPECT_EQ(twice.status, 409);
    EXPECT_EQ(Json::parse(twice.body_text())["detail"], "It's already uploading.");
    EXPECT_EQ(send("POST", "/api/youtube/publish/p/dismiss").status, 409);

    const std::vector<int> seen = finish_upload();
    const Json r = record();
    EXPECT_EQ(r["state"], "done") << r.dump();
    EXPECT_EQ(r["progress"], 100);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_GT(seen.size(), 2u);
    const std::string id = r["video_id"];
    EXPECT_EQ(r["url"], "https://youtu.be/" + id);
    EXPECT_EQ(r["privacy"], "private");
    EXPECT_EQ(r["notes"], Json::array({kAuditNote}));
    EXPECT_EQ(r["form"]["title"], "Kept");  // the form saved by the refused request stays
    EXPECT_EQ(read_file(google_->upload_file(id)), read_file(video));
    EXPECT_EQ(sessions(), 1);
}

TEST_F(Publish, CutChunkResumesAndThumbnailFailuresBecomeNotes) {
    seed_tower();
    const fs::path video = picked_video(9u << 20);
    const fs::path thumb = thumbnail_file();
    std::ofstream(base_ / "broken.png") << "not a picture";
    sign_in();

    // A cut connection, then the thumbnail request dropped: the video is up all the same.
    google_->script(R"({"chunks":[{"cut":1048576}],"thumbnail":"drop"})");
    send_json("POST", "/api/youtube/publish/p/upload",
              Json{{"video", video.string()}, {"thumbnail", "file"}, {"thumbnail_file", thumb.string()}}.dump());
    finish_upload();
    Json r = record();
    EXPECT_EQ(r["state"], "done") << r.dump();
    ASSERT_EQ(r["notes"].size(), 1u);
    EXPECT_TRUE(r["notes"][0].get<std::string>().starts_with("The video is up, but the thumbnail wasn't set: "));
    EXPECT_EQ(read_file(google_->upload_file(r["video_id"])), read_file(video));

    // A picture that can't be opened, on a new upload of the same video: a new session from byte 0.
    send_json("POST", "/api/youtube/publish/p/upload",
              Json{{"thumbnail_file", (base_ / "broken.png").string()}}.dump());
    finish_upload();
    r = record();
    EXPECT_EQ(r["state"], "done");
    EXPECT_EQ(r["notes"].size(), 1u);
    EXPECT_EQ(sessions(), 2);
    EXPECT_EQ(read_file(google_->upload_file(r["video_id"])), read_file(video));

    // YouTube refusing the thumbnail.
    google_->script(R"({"thumbnail":403})");
    send_json("POST", "/api/youtube/publish/p/upload", Json{{"thumbnail_file", thumb.string()}}.dump());
    finish_upload();
    EXPECT_TRUE(record()["notes"][0].get<std::string>().starts_with("The video is up, but the thumbnail wasn't set: "));
}

TEST_F(Publish, RefusedTokenAndRestartEndInError) {
    seed_tower();
    const fs::path video = video_file("Tower.mp4", 1000);
    sign_in();
    // Revoked behind the engine's back: the next token refresh is refused.
    run(youtube::revoke(store_->get_settings()["youtube"]["refresh_token"].get<std::string>()));
    Json form{{"video", video.string()}, {"title", "Mine"}};
    send_json("POST", "/api/youtube/publish/p/upload", form.dump());
    finish_upload();
    Json r = record();
    EXPECT_EQ(r["state"], "error");
    EXPECT_FALSE(r["error"].get<std::string>().empty());
    EXPECT_FALSE(lines_->contains("YouTube upload failed"));

    // An engine stopped mid-upload: the recovery keeps the form, the pick and an earlier video id.
    set_record({{"state", "uploading"}, {"video_id", "old"}});
    run(app().run_startup());
    r = record();
    EXPECT_EQ(r["state"], "error");
    EXPECT_EQ(r["error"], "The app closed during the upload. Upload it again.");
    EXPECT_EQ(r["form"]["title"], "Mine");
    EXPECT_EQ(r["video_id"], "old");
    EXPECT_EQ(r["video"], video.string());
}

TEST_F(Publish, FailedFirstStepEndsInErrorAndLeavesNothingQueued) {
    seed_tower();
    const fs::path video = real_video(base_ / "Tower.mp4");
    sign_in();
    // The request waits for its body's write after it has read the settings; a change that leaves them
    // unusable lands in that wait, so the request's checks pass and its task's first read fails.
    auto answer = begin("/api/youtube/publish/p/upload", Json{{"video", video.string()}}.dump());
    boost::asio::post(io_, [this] { youtube_settings({{"enabled", Json::array()}}); });
    settle();
    EXPECT_EQ(Json::parse(answer.get().body_text())["publish"]["state"], "queued");
    Json r = record();
    EXPECT_EQ(r["state"], "error");
    EXPECT_EQ(r["error"], "The upload failed: The stored settings could not be used: a member holds a value of "
                          "the wrong kind.");
    EXPECT_TRUE(lines_->contains("YouTube upload failed for p"));
    EXPECT_EQ(sessions(), 0);

    // Nothing stays "queued": once the settings are sound again the same upload goes through.
    youtube_settings({{"enabled", false}});
    EXPECT_EQ(send_json("POST", "/api/youtube/publish/p/upload")["publish"]["state"], "queued");
    settle();
    EXPECT_EQ(record()["state"], "done");
}

TEST_F(Publish, QueuedAgainWhileTheLastTaskSavesItsEndStartsAfterIt) {
    seed_tower();
    const fs::path video = real_video(base_ / "Tower.mp4");
    const fs::path thumb = thumbnail_file();
    sign_in();
    HoldSaves saves(config_.data_dir);
    if (!saves.hold()) GTEST_SKIP() << "the file system takes no leases";
    saves.release();
    // The thumbnail is the task's last call: it is answered with the saves held, so the task's "done" is in
    // memory and the task waits for it to reach the disk.
    std::atomic<bool> held = false;
    google_->peer().on("POST", "/upload/youtube/v3/thumbnails/set", [&](const kelvo::testing::RecordedRequest&) {
        if (!held.exchange(true)) {
            EXPECT_TRUE(saves.hold());
        }
        return kelvo::testing::Reply::json(R"({"kind":"youtube#thumbnailSetResponse","items":[{"default":{}}]})");
    });
    send_json("POST", "/api/youtube/publish/p/upload",
              Json{{"video", video.string()}, {"thumbnail", "file"}, {"thumbnail_file", thumb.string()}}.dump());
    pump_until([&] { return record()["state"] == "done"; });
    const std::string first = record()["video_id"];

    // Without a body: a body's save would be held back too, and the request would only look at the record
    // once the task had ended.
    auto again = begin("/api/youtube/publish/p/upload");
    pump_until([&] { return record()["state"] == "queued"; });
    saves.release();
    settle();
    EXPECT_EQ(again.get().status, 200);
    const Json r = record();
    EXPECT_EQ(r["state"], "done") << r.dump();
    EXPECT_NE(r["video_id"], first);
    EXPECT_EQ(sessions(), 2);
}

TEST_F(Publish, WatchFolderPicksForReviewOrUploads) {
    seed_tower();
    seed_tower("q", "Spire");
    sign_in();
    const fs::path folder = watch_folder("supervised");
    youtube_settings({{"enabled", false}});
    const fs::path tower = real_video(folder / "Tower.mp4");

    run(config_.youtube->scan());
    run(config_.youtube->scan());
    EXPECT_EQ(record(), Json::object());  // not enabled: nothing read

    youtube_settings({{"enabled", true}});
    run(config_.youtube->scan());
    EXPECT_EQ(record(), Json::object());  // the first look only remembers
    run(config_.youtube->scan());
    Json r = record();
    EXPECT_EQ(r["state"], "review");
    EXPECT_EQ(r["picked"], false);
    EXPECT_EQ(r["again"], false);
    EXPECT_EQ(r["progress"], 0);
    EXPECT_EQ(r["size"], fs::file_size(tower));
    EXPECT_TRUE(lines_->contains("YouTube: found Tower.mp4 for project p (waiting for review)"));
    run(config_.youtube->scan());
    EXPECT_EQ(record()["found_at"], r["found_at"]);  // already the pick

    // Dismissed: the same file is never offered again.
    Json view = send_json("POST", "/api/youtube/publish/p/dismiss");
    EXPECT_EQ(view["publish"], Json({{"form", Json::object()}, {"dismissed", tower.string()},
                                     {"dismissed_size", fs::file_size(tower)}}));
    run(config_.youtube->scan());
    EXPECT_FALSE(record().contains("state"));
    EXPECT_EQ(send("POST", "/api/youtube/publish/p/upload").status, 400);

    // Automated, for a project never uploaded: queued and uploaded at once.
    store_->update_settings([](Json& doc) { doc["automation"]["mode"] = "automated"; });
    real_video(folder / "Spire.mp4");
    run(config_.youtube->scan());
    run(config_.youtube->scan());
    EXPECT_TRUE(lines_->contains("YouTube: found Spire.mp4 for project q (uploading)"));
    finish_upload("q");
    EXPECT_EQ(record("q")["state"], "done");
    EXPECT_EQ(record("q")["picked"], false);
    EXPECT_EQ(read_file(google_->upload_file(record("q")["video_id"])), read_file(folder / "Spire.mp4"));
}

}  // namespace
}  // namespace kelvo::youtube

namespace kelvo::youtube {
namespace {

constexpr std::string_view kChanged =
    "The video file changed while it was being uploaded, so the upload stopped and nothing was published. Upload "
    "it again once the file is finished.";

// Only regular files that ffprobe reads as videos are matched: not a link, even to a real video, and not a
// file that merely has a video's name.
TEST_F(Publish, WatchFolderTakesOnlyFilesThatAreVideos) {
    seed_tower("p", "Story");
    seed_tower("q", "Tower");
    seed_tower("r", "Spire");
    sign_in();
    const fs::path folder = watch_folder("automated");
    fs::create_symlink(real_video(base_ / "elsewhere.mp4"), folder / "Story.mp4");
    fs::copy_file(video_file("junk.mp4", 5000), folder / "Tower.mp4");
    kelvo::testing::ffmpeg({"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac", (folder / "Spire.mp4").string()});
    for (int pass = 0; pass < 3; ++pass) run(config_.youtube->scan());
    for (const char* pid : {"p", "q", "r"}) EXPECT_EQ(record(pid), Json::object()) << pid;
    EXPECT_EQ(sessions(), 0);

    // The same name holding a video: taken once it has settled.
    fs::remove(folder / "Tower.mp4");
    real_video(folder / "Tower.mp4");
    run(config_.youtube->scan());
    run(config_.youtube->scan());
    finish_upload("q");
    EXPECT_EQ(record("q")["state"], "done");
    EXPECT_EQ(sessions(), 1);
}

// Overwritten in place during its upload (after the first of two chunks): the upload stops and nothing is
// published; once the file has settled again the next passes upload it again, whole, from its start.
TEST_F(Publish, AWatchedVideoChangedDuringItsUploadIsSentAgainWholeNeverMixed) {
    seed_tower();
    sign_in();
    const fs::path folder = watch_folder("automated");
    const fs::path tower = real_video(folder / "Tower.avi", "640x360", 27);  // raw frames: above one chunk
    ASSERT_GT(fs::file_size(tower), static_cast<std::uintmax_t>(youtube::CHUNK));
    std::atomic<bool> changed = false;
    google_->on_chunk([&](const std::string&) {
        if (changed.exchange(true)) return;
        std::fstream f(tower, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(fs::file_size(tower) / 2));
        f << std::string(4096, '\xaa');
    });
    run(config_.youtube->scan());
    run(config_.youtube->scan());
    finish_upload();
    Json r = record();
    EXPECT_EQ(r["state"], "error");
    EXPECT_EQ(r["error"], kChanged);
    EXPECT_FALSE(r.contains("video_id"));
    EXPECT_FALSE(lines_->contains("YouTube upload failed"));

    run(config_.youtube->scan());  // sees the file as it is now
    EXPECT_EQ(record()["state"], "error");
    run(config_.youtube->scan());
    EXPECT_TRUE(lines_->contains("YouTube: found Tower.avi for project p (uploading)"));
    finish_upload();
    r = record();
    ASSERT_EQ(r["state"], "done") << r.dump();
    EXPECT_EQ(read_file(google_->upload_file(r["video_id"])), read_file(tower));
    EXPECT_EQ(sessions(), 2);
}

constexpr std::string_view kSwapped =
    "The video file is no longer the one that was found and checked, so nothing was published. Upload it again "
    "once the watch folder has found it again, or pick the file yourself.";

std::string not_a_video(const fs::path& file) {
    return "The file " + file.string() +
           " is not a video that can be uploaded, so nothing was published. Choose an exported video file.";
}

// Requests that would publish something: upload sessions, chunks and thumbnails.
int publishing_requests(const youtube::testing::FakeGoogle& google) {
    int n = 0;
    for (const auto& r : Json::parse(google.log_json()))
        n += r["target"].get<std::string>().find("/upload/") != std::string::npos;
    return n;
}

// A found video whose name is given to another file, or that is written, after it was found and probed: the
// upload compares the file it opened with the one found, sends nothing and says so.
TEST_F(Publish, AFoundVideoReplacedBeforeItsUploadIsNeverSent) {
    sign_in();
    const fs::path folder = watch_folder("supervised");
    std::ofstream(base_ / "notes.txt") << "not a video at all";
    const fs::path secret = real_video(base_ / "secret.mp4", "96x54");  // a private video elsewhere
    struct Case {
        std::string pid;
        std::function<void(const fs::path&)> change;
    };
    const std::vector<Case> refused = {
        {"Text", [&](const fs::path& found) { fs::rename(base_ / "notes.txt", found); }},
        {"Linked",
         [&](const fs::path& found) {
             fs::create_hard_link(secret, base_ / "link.mp4");
             fs::rename(base_ / "link.mp4", found);
         }},
        {"Grown",
         [](const fs::path& found) { std::ofstream(found, std::ios::app | std::ios::binary) << std::string(64, 'x'); }},
    };
    for (const Case& c : refused) seed_tower(c.pid, c.pid);
    seed_tower("Kept", "Kept");
    for (const char* title : {"Text", "Linked", "Grown", "Kept"}) real_video(folder / (std::string(title) + ".mp4"));
    run(config_.youtube->scan());
    run(config_.youtube->scan());

    for (const Case& c : refused) {
        ASSERT_EQ(record(c.pid)["state"], "review") << c.pid;
        c.change(folder / (c.pid + ".mp4"));
        EXPECT_EQ(send_json("POST", "/api/youtube/publish/" + c.pid + "/upload")["publish"]["state"], "queued");
        finish_upload(c.pid);
        const Json r = record(c.pid);
        EXPECT_EQ(r["state"], "error") << c.pid;
        EXPECT_EQ(r["error"], kSwapped) << c.pid;
        EXPECT_FALSE(r.contains("video_id")) << c.pid;
    }
    EXPECT_EQ(publishing_requests(*google_), 0);
    EXPECT_FALSE(lines_->contains("YouTube upload failed"));

    // The found video as it was found goes out.
    send_json("POST", "/api/youtube/publish/Kept/upload");
    finish_upload("Kept");
    const Json kept = record("Kept");
    ASSERT_EQ(kept["state"], "done") << kept.dump();
    EXPECT_EQ(read_file(google_->upload_file(kept["video_id"])), read_file(folder / "Kept.mp4"));
    EXPECT_EQ(sessions(), 1);
}

// A file the user picks, and a find recorded before finds kept their identity, are probed on the descriptor
// the upload reads: only a video goes out.
TEST_F(Publish, APickedFileOrAnOlderFindIsProbedBeforeItsUpload) {
    sign_in();
    const fs::path junk = video_file("junk.mp4", 5000);
    const fs::path video = real_video(base_ / "Real.mp4");
    struct Case {
        std::string pid;
        fs::path file;
        bool picked;  // through the form route; else an older record of a find
        bool sent;
    };
    const std::vector<Case> cases = {
        {"picked_junk", junk, true, false},
        {"older_find_junk", junk, false, false},
        {"picked_video", video, true, true},
        {"older_find_video", video, false, true},
    };
    for (const Case& c : cases) {
        seed_tower(c.pid);
        if (c.picked) {
            send_json("PUT", "/api/youtube/publish/" + c.pid, Json{{"video", c.file.string()}}.dump());
        } else {
            set_record({{"video", c.file.string()}, {"size", fs::file_size(c.file)}, {"picked", false},
                        {"state", "review"}},
                       c.pid);
        }
        const int before = publishing_requests(*google_);
        send_json("POST", "/api/youtube/publish/" + c.pid + "/upload");
        finish_upload(c.pid);
        const Json r = record(c.pid);
        if (c.sent) {
            ASSERT_EQ(r["state"], "done") << c.pid << r.dump();
            EXPECT_EQ(read_file(google_->upload_file(r["video_id"])), read_file(c.file));
            continue;
        }
        EXPECT_EQ(r["state"], "error") << c.pid;
        EXPECT_EQ(r["error"], not_a_video(c.file)) << c.pid;
        EXPECT_EQ(publishing_requests(*google_), before) << c.pid;
    }
}

// The pass's file work runs on a worker: while ffprobe is held, the loop still answers requests.
TEST_F(Publish, TheWatchFoldersFileWorkLeavesTheLoopFree) {
    const fs::path tools = base_ / "tools", started = tools / "started", release = tools / "release";
    config_.tool_folder = tools;
    seed_tower();
    sign_in();
    const fs::path folder = watch_folder("supervised");
    real_video(folder / "Tower.mp4");
    kelvo::testing::write_tool(tools / "ffprobe", "touch '" + started.string() + "'\nwhile [ ! -e '" +
                                                      release.string() + "' ]; do sleep 0.02; done\nexec '" +
                                                      kelvo::testing::real_tool("ffprobe") + "' \"$@\"\n");

    run(config_.youtube->scan());  // the first look only remembers
    auto pass = boost::asio::co_spawn(io_, config_.youtube->scan(), boost::asio::use_future);
    auto ended = [&pass] { return pass.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
    pump_until([&] { return fs::exists(started) || ended(); });
    ASSERT_TRUE(fs::exists(started)) << "the pass ended without asking ffprobe";
    auto answer = begin("/api/youtube/status", {}, "GET");
    pump_until([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    EXPECT_EQ(answer.get().status, 200);
    EXPECT_FALSE(ended());
    std::ofstream(release).close();
    pump_until(ended);
    pass.get();
    EXPECT_EQ(record()["state"], "review");
}

}  // namespace
}  // namespace kelvo::youtube
