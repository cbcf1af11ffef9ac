#include <openssl/evp.h>
#include <sys/time.h>

#include <deque>
#include <functional>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "fake_google.hpp"
#include "support.hpp"
#include "testing/temp_dir.hpp"
#include "youtube/youtube.hpp"

namespace fs = std::filesystem;
namespace yt = kelvo::youtube;
using json = yt::json;
using kelvo::testing::FakePeer;
using kelvo::testing::RecordedRequest;
using kelvo::testing::Reply;
using yt::testing::error_of;
using yt::testing::GoogleAt;
using yt::testing::run;

namespace {

constexpr const char* KEPT_FAILING = "The upload kept failing. Check the internet connection and try again.";
constexpr const char* CHANGED =
    "The video file changed while it was being uploaded, so the upload stopped and nothing was published. Upload "
    "it again once the file is finished.";
constexpr const char* SESSION_PATH = "/session";

std::string sha256_hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    std::string out;
    for (unsigned i = 0; i < length; ++i) out += "0123456789abcdef"[digest[i] >> 4], out += "0123456789abcdef"[digest[i] & 15];
    return out;
}

std::string pattern_bytes(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return s;
}

Reply resumed(std::int64_t held) {
    Reply r;
    r.status = 308;
    if (held > 0) r.headers.emplace_back("Range", "bytes=0-" + std::to_string(held - 1));
    return r;
}

// A refusal in the shape of Google's JSON errors.
Reply with_status(int status, const std::string& reason = "backendError") {
    json entry = {{"message", "scripted"}, {"domain", "global"}, {"reason", reason}};
    return Reply::json(json{{"error", {{"code", status}, {"message", "scripted"}, {"errors", json::array({entry})}}}}.dump(),
                       status);
}

Reply drop() {
    Reply r;
    r.close_unanswered = true;
    return r;
}

// An upload server whose chunk answers and status answers are scripted separately.
class ScriptedSession {
public:
    ScriptedSession() {
        peer.on("POST", "/upload/youtube/v3/videos", [this](const RecordedRequest&) {
            std::lock_guard lock(mutex);
            if (!starts.empty()) {
                Reply next = starts.front();
                starts.pop_front();
                return next;
            }
            Reply start = Reply::json("", 200);
            start.headers.emplace_back("Location", peer.base_url() + SESSION_PATH + "?upload_id=1");
            return start;
        });
        peer.on("PUT", SESSION_PATH, [this](const RecordedRequest& r) {
            std::lock_guard lock(mutex);
            bool status = r.header("Content-Range").value_or("").starts_with("bytes */");
            auto& queue = status ? statuses : chunks;
            if (queue.empty()) return Reply::json(R"({"id":"unscripted"})", 500);
            Reply next = queue.front();
            queue.pop_front();
            return next;
        });
    }

    std::vector<std::string> ranges() const {
        std::vector<std::string> out;
        for (const auto& r : peer.requests_to(SESSION_PATH)) out.push_back(r.header("Content-Range").value_or(""));
        return out;
    }

    std::size_t sessions_started() const { return peer.requests_to("/upload/youtube/v3/videos").size(); }

    std::mutex mutex;
    std::deque<Reply> starts;  // answers to the session starts before the usual one
    std::deque<Reply> chunks;
    std::deque<Reply> statuses;
    FakePeer peer;
};

struct Outcome {
    std::string result;  // the resource's dump, or the error sentence
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    std::vector<long long> waits_ms;
};

class YouTubeUpload : public ::testing::Test {
protected:
    fs::path video(std::size_t size) {
        fs::path p = dir_.path() / ("video-" + std::to_string(size) + ".mp4");
        std::ofstream(p, std::ios::binary) << pattern_bytes(size);
        return p;
    }

    // `after_progress` runs after each progress call, as the upload waits for it.
    Outcome upload(const fs::path& file, std::int64_t chunk = yt::CHUNK,
                   std::function<void(std::int64_t)> after_progress = {}) {
        Outcome out;
        yt::UploadOptions options;
        options.chunk = chunk;
        options.sleep = [&out](std::chrono::milliseconds wait) -> boost::asio::awaitable<void> {
            out.waits_ms.push_back(wait.count());
            co_return;
        };
        auto progress = [&out, &after_progress](std::int64_t sent, std::int64_t size) -> boost::asio::awaitable<void> {
            out.progress.emplace_back(sent, size);
            if (after_progress) after_progress(sent);
            co_return;
        };
        json body = {{"snippet", {{"title", "T"}}}, {"status", {{"privacyStatus", "private"}}}};
        try {
            out.result = run([&] { return yt::upload_video("tok", file, body, progress, options); }).dump();
        } catch (const std::exception& e) {
            out.result = e.what();
        }
        return out;
    }

    kelvo::testing::TempDir dir_;
};

TEST_F(YouTubeUpload, OutcomeOfEachChunkAnswer) {
    using Progress = std::vector<std::pair<std::int64_t, std::int64_t>>;
    const std::string done = R"({"id":"v1"})";
    std::vector<Reply> six_failures = {with_status(500), with_status(502), with_status(503),
                                       with_status(504), with_status(429), drop()};
    struct Case {
        const char* name;
        std::vector<Reply> chunks;
        std::vector<Reply> statuses;
        std::string result;
        std::vector<std::string> ranges;  // Content-Range of every request to the session
        Progress progress;
        std::vector<long long> waits;
        std::size_t sessions = 1;
        std::vector<Reply> starts = {};
    };
    // A file of 2500 bytes in chunks of 1000.
    const std::vector<Case> cases = {
        {"200 returns the resource", {Reply::json(done, 201)}, {}, done, {"bytes 0-999/2500"}, {{2500, 2500}}, {}},
        {"308 moves on from its range",
         {resumed(1000), resumed(2000), Reply::json(done)},
         {},
         done,
         {"bytes 0-999/2500", "bytes 1000-1999/2500", "bytes 2000-2499/2500"},
         {{1000, 2500}, {2000, 2500}, {2500, 2500}},
         {}},
        {"308 without range starts again", {resumed(0), Reply::json(done)}, {}, done,
         {"bytes 0-999/2500", "bytes 0-999/2500"}, {{0, 2500}, {2500, 2500}}, {}},
        {"403 ends at once", {with_status(403, "forbidden")}, {}, "YouTube refused the upload for this account.",
         {"bytes 0-999/2500"}, {}, {}},
        {"an expired session (404) is started again once, from byte 0",
         {resumed(1000), with_status(404, "notFound"), Reply::json(done)},
         {},
         done,
         {"bytes 0-999/2500", "bytes 1000-1999/2500", "bytes 0-999/2500"},
         {{1000, 2500}, {0, 2500}, {2500, 2500}},
         {},
         2},
        {"a second expiry (410) ends the upload", {with_status(404), with_status(410)}, {},
         "YouTube refused the upload (410): scripted", {"bytes 0-999/2500", "bytes 0-999/2500"}, {{0, 2500}}, {}, 2},
        {"a status query finding the session expired starts it again",
         {drop(), Reply::json(done)},
         {with_status(410)},
         done,
         {"bytes 0-999/2500", "bytes */2500", "bytes 0-999/2500"},
         {{0, 2500}, {2500, 2500}},
         {2000},
         2},
        {"the session start is asked again after server errors, with the chunks' waits",
         {Reply::json(done)},
         {},
         done,
         {"bytes 0-999/2500"},
         {{2500, 2500}},
         {2000, 4000, 8000},
         4,
         {with_status(503), drop(), with_status(429)}},
        {"a session start failing six times ends the upload", {}, {}, KEPT_FAILING, {}, {},
         {2000, 4000, 8000, 16000, 30000}, 6, std::vector<Reply>(6, with_status(500))},
        {"a session start refused below 500 ends at once", {}, {}, "YouTube refused the upload (400): scripted", {},
         {}, {}, 1, {with_status(400, "badRequest")}},
        {"503, then the status query resumes without a progress call",
         {with_status(503), Reply::json(done)},
         {resumed(1000)},
         done,
         {"bytes 0-999/2500", "bytes */2500", "bytes 1000-1999/2500"},
         {{2500, 2500}},
         {2000}},
        {"status query answered 200 returns its resource", {drop()}, {Reply::json(done)}, done,
         {"bytes 0-999/2500", "bytes */2500"}, {}, {2000}},
        {"status query unanswered or failing is asked again after the next wait",
         {with_status(500), Reply::json(done)},
         {drop(), with_status(503), with_status(429), resumed(1000)},
         done,
         {"bytes 0-999/2500", "bytes */2500", "bytes */2500", "bytes */2500", "bytes */2500", "bytes 1000-1999/2500"},
         {{2500, 2500}},
         {2000, 4000, 8000, 16000}},
        {"status query failures count toward the same limit", {drop()}, std::vector<Reply>(5, drop()), KEPT_FAILING,
         {"bytes 0-999/2500", "bytes */2500", "bytes */2500", "bytes */2500", "bytes */2500", "bytes */2500"},
         {},
         {2000, 4000, 8000, 16000, 30000}},
        {"status query refused ends at once", {with_status(500)}, {with_status(400)},
         "YouTube refused the upload (400): scripted", {"bytes 0-999/2500", "bytes */2500"}, {}, {2000}},
        {"six failures in a row", six_failures, std::vector<Reply>(5, resumed(0)), KEPT_FAILING,
         {"bytes 0-999/2500", "bytes */2500", "bytes 0-999/2500", "bytes */2500", "bytes 0-999/2500", "bytes */2500",
          "bytes 0-999/2500", "bytes */2500", "bytes 0-999/2500", "bytes */2500", "bytes 0-999/2500"},
         {},
         {2000, 4000, 8000, 16000, 30000}},
    };
    const fs::path file = video(2500);
    for (const Case& c : cases) {
        ScriptedSession server;
        server.starts.assign(c.starts.begin(), c.starts.end());
        server.chunks.assign(c.chunks.begin(), c.chunks.end());
        server.statuses.assign(c.statuses.begin(), c.statuses.end());
        GoogleAt at(server.peer.base_url());
        Outcome out = upload(file, 1000);
        EXPECT_EQ(out.result, c.result) << c.name;
        EXPECT_EQ(server.ranges(), c.ranges) << c.name;
        EXPECT_EQ(out.progress, c.progress) << c.name;
        EXPECT_EQ(out.waits_ms, c.waits) << c.name;
        EXPECT_EQ(server.sessions_started(), c.sessions) << c.name;
    }
}

// The file written or replaced between two chunks: the upload stops before the rest is sent, whatever the
// change, and the server never holds the whole of a file made of two.
TEST_F(YouTubeUpload, AFileThatChangesWhileItIsSentStopsTheUpload) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
    };
    const std::vector<Case> cases = {
        {"rewritten in place, same size",
         [](const fs::path& p) {
             std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(2000);
             f << "changed";
         }},
        {"grown", [](const fs::path& p) { std::ofstream(p, std::ios::app | std::ios::binary) << "more"; }},
        {"cut short", [](const fs::path& p) { fs::resize_file(p, 1500); }},
        {"replaced under its name",
         [](const fs::path& p) {
             std::ofstream(p.string() + ".new", std::ios::binary) << pattern_bytes(2500);
             fs::rename(p.string() + ".new", p);
         }},
        {"removed", [](const fs::path& p) { fs::remove(p); }},
    };
    for (const Case& c : cases) {
        const fs::path file = video(2500);
        // An old modification time, as a finished file has: any write gives it a new one.
        struct timeval old[2] = {{1000, 0}, {1000, 0}};
        ASSERT_EQ(::utimes(file.c_str(), old), 0);
        ScriptedSession server;
        server.chunks = {resumed(1000), resumed(2000), Reply::json(R"({"id":"v"})")};
        GoogleAt at(server.peer.base_url());
        bool changed = false;
        Outcome out = upload(file, 1000, [&](std::int64_t sent) {
            if (sent == 1000 && !std::exchange(changed, true)) c.change(file);
        });
        EXPECT_EQ(out.result, CHANGED) << c.name;
        EXPECT_EQ(server.ranges(), std::vector<std::string>{"bytes 0-999/2500"}) << c.name;
        fs::remove(file);
    }
}

// Against the fake Google and its error bodies: a session start refused with 503 is asked again after the
// first wait, and a session that expires (forgotten at its next chunk, 404 from then on) is replaced by a new
// one that takes the whole file.
TEST_F(YouTubeUpload, AnExpiredSessionAtGoogleIsReplacedAndTheFileSentWhole) {
    const fs::path landed = dir_.path() / "landed";
    fs::create_directories(landed);
    yt::testing::FakeGoogle google(landed);
    GoogleAt at(google.base_url());
    google.script(R"({"accept_token":"tok","starts":[503],"expire":1})");
    const std::size_t size = 10 * 1024 * 1024;
    Outcome out = upload(video(size));
    const json resource = json::parse(out.result);
    using Progress = std::vector<std::pair<std::int64_t, std::int64_t>>;
    const std::int64_t total = size;
    EXPECT_EQ(out.progress, (Progress{{0, total}, {yt::CHUNK, total}, {total, total}}));
    std::vector<std::string> requests;
    for (const json& r : json::parse(google.log_json()))
        requests.push_back(r["method"].get<std::string>() + " " + r["content_range"].get<std::string>());
    const std::string first = "PUT bytes 0-8388607/10485760", rest = "PUT bytes 8388608-10485759/10485760";
    EXPECT_EQ(requests, (std::vector<std::string>{"POST ", "POST ", first, "POST ", first, rest}));
    EXPECT_EQ(out.waits_ms, std::vector<long long>{2000});
    std::ifstream in(google.upload_file(resource["id"]), std::ios::binary);
    const std::string held((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(sha256_hex(held), sha256_hex(pattern_bytes(size)));
}

TEST_F(YouTubeUpload, A308BetweenFailuresStartsTheCountAgain) {
    ScriptedSession server;
    for (int i = 0; i < 5; ++i) server.chunks.push_back(with_status(503));
    server.chunks.push_back(resumed(1000));
    for (int i = 0; i < 5; ++i) server.chunks.push_back(with_status(503));
    server.chunks.push_back(Reply::json(R"({"id":"v"})"));
    server.statuses.assign(10, resumed(0));
    GoogleAt at(server.peer.base_url());
    Outcome out = upload(video(2500), 1000);
    EXPECT_EQ(out.result, R"({"id":"v"})");
    EXPECT_EQ(out.waits_ms.size(), 10u);
}

TEST_F(YouTubeUpload, SessionStartAndChunkRequestsCarryTheProtocol) {
    ScriptedSession server;
    server.chunks.push_back(Reply::json(R"({"id":"v"})"));
    GoogleAt at(server.peer.base_url());
    EXPECT_EQ(upload(video(1)).result, R"({"id":"v"})");
    auto start = server.peer.requests_to("/upload/youtube/v3/videos").at(0);
    EXPECT_EQ(start.query, "uploadType=resumable&part=snippet%2Cstatus");
    EXPECT_EQ(start.header("Authorization"), "Bearer tok");
    EXPECT_EQ(start.header("X-Upload-Content-Type"), "video/*");
    EXPECT_EQ(start.header("X-Upload-Content-Length"), "1");
    EXPECT_EQ(json::parse(start.body)["snippet"]["title"], "T");
    auto chunk = server.peer.requests_to(SESSION_PATH).at(0);
    EXPECT_EQ(chunk.header("Content-Range"), "bytes 0-0/1");
    EXPECT_EQ(chunk.body, pattern_bytes(1));
    EXPECT_EQ(chunk.header("Authorization"), "Bearer tok");

    // A file of exactly one chunk goes in one request.
    ScriptedSession exact;
    exact.chunks.push_back(Reply::json(R"({"id":"v"})"));
    GoogleAt at2(exact.peer.base_url());
    EXPECT_EQ(upload(video(4096), 4096).result, R"({"id":"v"})");
    EXPECT_EQ(exact.ranges(), std::vector<std::string>{"bytes 0-4095/4096"});
}

TEST_F(YouTubeUpload, RefusedBeforeOrAtTheSessionStart) {
    ScriptedSession server;
    GoogleAt at(server.peer.base_url());
    EXPECT_EQ(upload(video(0)).result, "The video file was empty.");
    const fs::path missing = dir_.path() / "missing.mp4";
    EXPECT_EQ(upload(missing).result,
              "Could not read the video file " + missing.string() + ": No such file or directory.");
    EXPECT_TRUE(server.peer.requests().empty());

    server.peer.on("POST", "/upload/youtube/v3/videos", Reply::json("{}", 201));
    EXPECT_EQ(upload(video(10)).result, "YouTube refused the upload (201): {}");
    server.peer.on("POST", "/upload/youtube/v3/videos", Reply::json(R"({"error":{"errors":[{"reason":"forbidden"}]}})", 200));
    EXPECT_EQ(upload(video(10)).result, "YouTube refused the upload for this account.");
}

TEST_F(YouTubeUpload, ASessionOnAnotherServerGetsNothing) {
    FakePeer elsewhere;
    elsewhere.on("PUT", SESSION_PATH, Reply::json(R"({"id":"stolen"})"));
    for (const std::string& location :
         {elsewhere.base_url() + SESSION_PATH, std::string("https://127.0.0.1:1/session"), std::string("/relative")}) {
        FakePeer google;
        Reply start = Reply::json("", 200);
        start.headers.emplace_back("Location", location);
        google.on("POST", "/upload/youtube/v3/videos", start);
        GoogleAt at(google.base_url());
        EXPECT_EQ(upload(video(10)).result,
                  "The upload was stopped: YouTube answered with an upload address on another server.");
        EXPECT_EQ(google.requests().size(), 1u);
    }
    EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(YouTubeUpload, EveryByteHeldWithoutAnAnswerAsksAndThenGivesUp) {
    ScriptedSession server;
    // The chunk answers "all held" but never 200: the client asks with the status query, never an empty chunk.
    server.chunks = {resumed(2500), resumed(2500), resumed(3000)};
    server.statuses = {resumed(2500), resumed(2500), resumed(2500)};
    GoogleAt at(server.peer.base_url());
    Outcome out = upload(video(2500), 2500);
    EXPECT_EQ(out.result, KEPT_FAILING);
    EXPECT_EQ(server.ranges(), (std::vector<std::string>{"bytes 0-2499/2500", "bytes */2500", "bytes */2500"}));
    auto query = server.peer.requests_to(SESSION_PATH).at(1);
    EXPECT_EQ(query.header("Content-Length"), "0");
    EXPECT_EQ(query.body_length, 0u);

    ScriptedSession finishing;
    finishing.chunks = {resumed(2500)};
    finishing.statuses = {Reply::json(R"({"id":"v"})")};
    GoogleAt at2(finishing.peer.base_url());
    EXPECT_EQ(upload(video(2500), 2500).result, R"({"id":"v"})");
    EXPECT_EQ(finishing.ranges(), (std::vector<std::string>{"bytes 0-2499/2500", "bytes */2500"}));
}

// A chunk cut mid-way: the upload asks where the server stands (through a network that may stay down for a
// few queries, each one waited for like a failed chunk) and resumes from the Range it reports.
TEST_F(YouTubeUpload, ACutConnectionResumesFromWhatTheServerHeld) {
    const std::string first = "bytes 0-8388607/20971520", second = "bytes 8388608-16777215/20971520",
                      query = "bytes */20971520", resumed = "bytes 11534336-19922943/20971520",
                      last = "bytes 19922944-20971519/20971520";
    struct Case {
        const char* script;
        std::vector<long long> waits_ms;
        std::vector<std::string> ranges;
    };
    const std::vector<Case> cases{
        {R"({"accept_token":"tok","privacy":"unlisted","chunks":["ok",{"cut":3145728}]})",
         {2000},
         {first, second, query, resumed, last}},
        // the network stays down for the next three status queries
        {R"({"accept_token":"tok","privacy":"unlisted","chunks":["ok",{"cut":3145728}],"statuses":["drop","drop",503]})",
         {2000, 4000, 8000, 16000},
         {first, second, query, query, query, query, resumed, last}},
    };
    const std::size_t size = 20 * 1024 * 1024;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        const fs::path landed = dir_.path() / "landed";
        fs::remove_all(landed);
        fs::create_directories(landed);
        yt::testing::FakeGoogle google(landed);
        GoogleAt at(google.base_url());
        google.script(c.script);
        Outcome out = upload(video(size));
        json resource = json::parse(out.result);
        EXPECT_EQ(resource["status"]["privacyStatus"], "unlisted");
        EXPECT_EQ(out.progress.back(), std::make_pair(std::int64_t(size), std::int64_t(size)));
        EXPECT_EQ(out.waits_ms, c.waits_ms);
        std::vector<std::string> ranges;
        for (const json& r : json::parse(google.log_json()))
            if (r["method"] == "PUT") ranges.push_back(r["content_range"]);
        EXPECT_EQ(ranges, c.ranges);
        std::ifstream in(google.upload_file(resource["id"]), std::ios::binary);
        std::string landed_bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(landed_bytes.size(), size);
        EXPECT_EQ(sha256_hex(landed_bytes), sha256_hex(pattern_bytes(size)));
    }
}

// Each refusal says what it is; the verified-channel sentence only for the reason that means it.
TEST_F(YouTubeUpload, ThumbnailAnswers) {
    const fs::path landed = dir_.path() / "landed";
    fs::create_directories(landed);
    yt::testing::FakeGoogle google(landed);
    GoogleAt at(google.base_url());
    google.script(R"({"accept_token":"tok"})");
    struct Case {
        std::string script;
        std::string error;
    };
    const Case cases[] = {
        {"{}", ""},
        {R"({"thumbnail":{"status":403,"reason":"forbidden"}})",
         "Custom thumbnails need a verified channel (www.youtube.com/verify)."},
        {R"({"thumbnail":{"status":403,"reason":"quotaExceeded"}})",
         "The Google Cloud project's YouTube quota for today is used up. Uploads work again after midnight Pacific "
         "time."},
        {R"({"thumbnail":{"status":403,"reason":"insufficientPermissions"}})",
         "YouTube refused the thumbnail (403): Scripted refusal."},
        {R"({"thumbnail":{"status":429,"reason":"uploadRateLimitExceeded"}})",
         "YouTube refused the thumbnail (429): The channel has uploaded too many thumbnails recently. Please try the "
         "request later."},
        {R"({"thumbnail":{"status":403,"body":{}}})", "YouTube refused the thumbnail (403): {}"},
        {R"({"thumbnail":{"status":400,"body":{"error":{"errors":[],"message":"Bad image"}}}})",
         "YouTube refused the thumbnail (400): Bad image"},
    };
    for (const Case& c : cases) {
        google.script(c.script);
        EXPECT_EQ(error_of([] { run([] { return yt::set_thumbnail("tok", "vid 1", {0xff, 0xd8, 0xff}); }); }), c.error)
            << c.script;
    }
    const std::string path = "/upload/youtube/v3/thumbnails/set";
    auto sent = google.peer().requests_to(path).at(0);
    EXPECT_EQ(sent.query, "videoId=vid+1");
    EXPECT_EQ(sent.header("Authorization"), "Bearer tok");
    EXPECT_EQ(sent.header("Content-Type"), "image/jpeg");
    EXPECT_EQ(sent.body, "\xff\xd8\xff");
}

}  // namespace
