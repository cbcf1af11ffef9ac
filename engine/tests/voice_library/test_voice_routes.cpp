// The voice library routes against the assembled engine: uploads, imports, renames, deletes and playback.

#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "api_fixture.hpp"
#include "media_kit.hpp"
#include "testing/sync_recorder.hpp"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

class VoiceRoutes : public ApiFixture {
protected:
    void SetUp() override {
        ApiFixture::SetUp();
        config_.loop = io_.get_executor();
    }

    fs::path voices() { return config_.data_dir / "voices"; }

    // A multipart form with the file part `filename` (when given) and the field `name` (when given).
    httpd::Response upload(std::optional<std::string> filename, const std::string& content,
                           std::optional<std::string> name = std::nullopt) {
        std::string body;
        if (name) body += "--B\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\n" + *name + "\r\n";
        if (filename)
            body += "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + *filename +
                    "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
        body += "--B--\r\n";
        return httpd::call(io_, app(),
                           httpd::make_request("POST", "/api/voices", std::move(body),
                                               {{"content-type", "multipart/form-data; boundary=B"}}));
    }
    Json settings() { return store_->get_settings(); }
    static std::string detail(const httpd::Response& r) { return Json::parse(r.body_text())["detail"]; }

    // A short real WAV, made once per test.
    const std::string& wav() {
        if (wav_.empty()) wav_ = read_file(make_sound(base_ / "tone.wav", 0.2));
        return wav_;
    }
    std::string wav_;

    fs::path mp3(const std::string& name) {
        const fs::path p = base_ / name;
        ffmpeg({"-f", "lavfi", "-i", "sine=duration=1:sample_rate=24000", p.string()});
        return p;
    }
};

TEST_F(VoiceRoutes, UploadConvertsToWavAndListsLast) {
    EXPECT_EQ(send_json("GET", "/api/voices"), Json::array());
    const auto first = upload("take.wav", wav(), std::string("  "));
    ASSERT_EQ(first.status, 200) << first.body_text();
    const auto answer = upload("Narrator.MP3", read_file(mp3("n.mp3")), std::string(" Narrator one "));
    ASSERT_EQ(answer.status, 200) << answer.body_text();
    const Json voice = Json::parse(answer.body_text());
    std::vector<std::string> keys;
    for (const auto& [k, v] : voice.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "file", "seconds", "created_at", "url", "missing"}));
    const std::string id = voice["id"];
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}")));
    EXPECT_EQ(voice["name"], "Narrator one");
    EXPECT_EQ(voice["file"], (voices() / (id + ".wav")).string());
    EXPECT_GT(voice["seconds"].get<double>(), 0.0);
    EXPECT_EQ(voice["missing"], false);
    EXPECT_EQ(voice["url"], "/api/voices/" + id + "/audio");
    for (const auto& entry : fs::directory_iterator(voices())) EXPECT_NE(entry.path().extension(), ".mp3");
    const Json listed = send_json("GET", "/api/voices");
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["name"], "take");
    EXPECT_EQ(listed[1]["id"], id);
    const auto nameless = Json::parse(upload("", wav()).body_text());
    EXPECT_EQ(nameless["name"], "voice");
    EXPECT_EQ(fs::path(nameless["file"].get<std::string>()).extension(), ".wav");
}

TEST_F(VoiceRoutes, RefusedUploadsSaveNothing) {
    const auto big = upload("big.wav", std::string(52428801, 'x'));
    EXPECT_EQ(big.status, 400);
    EXPECT_EQ(detail(big), "That recording is too large. 10 to 30 seconds of clear speech is plenty.");
    const auto text = upload("notes.txt", "x");
    EXPECT_EQ(detail(text), "Use a WAV, MP3, FLAC, OGG or M4A recording of the voice.");
    EXPECT_EQ(upload(std::nullopt, "", std::string("n")).status, 422);
    const auto empty = upload("empty.wav", "");
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(detail(empty),
              "That file holds no audio that can be played. Use a WAV, MP3, FLAC, OGG or M4A recording of the voice.");
    EXPECT_TRUE(fs::is_empty(voices()));
    fs::remove(voices());
    EXPECT_FALSE(fs::exists(voices()));
    EXPECT_FALSE(settings().contains("voices"));
}

TEST_F(VoiceRoutes, ImportCopiesARegularFileAndRefusesEverythingElse) {
    const fs::path source = mp3("Reader.mp3");
    const fs::path fifo = base_ / "pipe.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {fifo.string(), base_.string(), std::string(), (base_ / "nope.wav").string()}) {
        const auto answer = send("POST", "/api/voices/import", Json{{"name", "x"}, {"path", path}}.dump());
        EXPECT_EQ(answer.status, 400) << path;
        EXPECT_EQ(detail(answer), "File not found: " + path);
    }
    const Json voice = send_json("POST", "/api/voices/import", Json{{"name", " "}, {"path", source.string()}}.dump());
    EXPECT_EQ(voice["name"], "Reader");
    EXPECT_EQ(fs::path(voice["file"].get<std::string>()).extension(), ".wav");
    EXPECT_TRUE(fs::exists(source));
    EXPECT_EQ(send("POST", "/api/voices/import", R"({"name":"x"})").status, 422);
}

// The recording, and the folder entry that names it, are flushed before the library that names it is written,
// and never on the event loop (this thread runs it); the copy it was decoded from is never flushed.
TEST_F(VoiceRoutes, NewRecordingsAreOnDiskBeforeTheLibraryNamesThem) {
    const fs::path source = mp3("Reader.mp3");
    const std::vector<std::pair<std::string, std::function<httpd::Response()>>> cases{
        {"upload", [&] { return upload("take.wav", wav()); }},
        {"import",
         [&] { return send("POST", "/api/voices/import", Json{{"name", "r"}, {"path", source.string()}}.dump()); }},
    };
    for (const auto& [name, request] : cases) {
        SyncRecorder recorder;
        const auto answer = request();
        ASSERT_EQ(answer.status, 200) << name << ": " << answer.body_text();
        const fs::path file = Json::parse(answer.body_text())["file"].get<std::string>();
        const std::size_t flushed = recorder.first(file), folder = recorder.first(voices());
        const std::size_t saved = recorder.first(config_.data_dir / "settings.json.tmp");
        ASSERT_NE(flushed, recorder.npos) << name;
        EXPECT_LT(flushed, folder) << name;
        EXPECT_LT(folder, saved) << name;
        EXPECT_NE(saved, recorder.npos) << name;
        EXPECT_NE(recorder.flushes()[flushed].thread, std::this_thread::get_id()) << name;
        for (const auto& f : recorder.flushes()) EXPECT_FALSE(f.path.filename().string().starts_with(".")) << f.path;
    }
}

TEST_F(VoiceRoutes, RenameAndDeleteKeepTheChatterboxChoiceInStep) {
    const std::string a = Json::parse(upload("a.wav", wav()).body_text())["id"];
    const std::string b = Json::parse(upload("b.wav", wav()).body_text())["id"];
    const std::string file_a = voices() / (a + ".wav");
    run(store_->update_settings([&](Json& doc) {
                  doc["tts_engine_params"] = {
                      {"chatterbox", {{"voice_id", a}, {"voice_name", "a"}, {"reference", file_a}, {"exaggeration", 0.7}}},
                      {"openai", {{"voice_id", a}}}};
                  doc["title_meanwhile"] = "kept";
              })
            .commit.durable());
    EXPECT_EQ(send_json("PATCH", "/api/voices/" + b, R"({"name":"Other"})")["name"], "Other");
    EXPECT_EQ(settings()["tts_engine_params"]["chatterbox"]["voice_name"], "a");
    EXPECT_EQ(send_json("PATCH", "/api/voices/" + a, R"({"name":" Anna "})")["name"], "Anna");
    EXPECT_EQ(send_json("PATCH", "/api/voices/" + a, R"({"name":"   "})")["name"], "Anna");
    EXPECT_EQ(send_json("GET", "/api/settings")["tts_engine_params"]["chatterbox"]["voice_name"], "Anna");
    EXPECT_EQ(send("PATCH", "/api/voices/" + a, R"({})").status, 422);

    EXPECT_EQ(send_json("DELETE", "/api/voices/" + a), (Json{{"ok", true}}));
    const Json params = settings()["tts_engine_params"];
    EXPECT_EQ(params["chatterbox"].dump(),
              R"({"voice_id":"","voice_name":"","reference":"","exaggeration":0.7})");
    EXPECT_EQ(params["openai"]["voice_id"], a);
    EXPECT_EQ(settings()["title_meanwhile"], "kept");
    EXPECT_FALSE(fs::exists(file_a));
    ASSERT_EQ(send_json("GET", "/api/voices").size(), 1u);
    for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"DELETE", "/api/voices/" + a}, {"PATCH", "/api/voices/" + a}, {"GET", "/api/voices/" + a + "/audio"},
             {"GET", "/api/voices/" + upper(b) + "/audio"}}) {
        const auto answer = send(method, target, method == "PATCH" ? R"({"name":"x"})" : "");
        EXPECT_EQ(answer.status, 404) << method << " " << target;
        EXPECT_EQ(detail(answer), "Voice not found.");
    }
}

// A change answers only once it is on disk: when the settings cannot be written, every change of the library
// answers an error, the library stays as it was on disk, and no recording is left that it does not list.
TEST_F(VoiceRoutes, ChangesThatCouldNotBeSavedAnswerAnErrorAndLeaveNothingUnlisted) {
    const fs::path source = base_ / "source.wav";
    std::ofstream(source, std::ios::binary) << wav();
    const Json kept = Json::parse(upload("a.wav", wav(), std::string("Anna")).body_text());
    const std::string a = kept["id"];
    const fs::path blocker = config_.data_dir / "settings.json.tmp" / "blocked";
    fs::create_directories(blocker);  // every settings write fails until it goes

    struct Case {
        const char* name;
        std::function<httpd::Response()> request;
    };
    const std::vector<Case> cases = {
        {"upload", [&] { return upload("b.wav", wav(), std::string("Bob")); }},
        {"import", [&] { return send("POST", "/api/voices/import", Json{{"name", "Cy"}, {"path", source}}.dump()); }},
        {"rename", [&] { return send("PATCH", "/api/voices/" + a, R"({"name":"Other"})"); }},
        {"delete", [&] { return send("DELETE", "/api/voices/" + a); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.request().status, 500);
        const Json listed = send_json("GET", "/api/voices");
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0]["name"], "Anna");
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(voices())) files.push_back(entry.path());
        EXPECT_EQ(files, std::vector<fs::path>{kept["file"].get<std::string>()});
    }

    fs::remove_all(blocker.parent_path());
    EXPECT_EQ(send_json("DELETE", "/api/voices/" + a), (Json{{"ok", true}}));
    EXPECT_TRUE(fs::is_empty(voices()));
}

TEST_F(VoiceRoutes, AudioAnswersRangesAndAGoneFileIsMissing) {
    const Json voice = Json::parse(upload("a.wav", wav()).body_text());
    const std::string id = voice["id"];
    const auto part = send("GET", "/api/voices/" + id + "/audio", {}, {{"Range", "bytes=0-1"}});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body_text(), "RI");
    fs::remove(voice["file"].get<std::string>());
    EXPECT_EQ(send_json("GET", "/api/voices")[0]["missing"], true);
    EXPECT_EQ(send("GET", "/api/voices/" + id + "/audio").status, 404);
    EXPECT_EQ(send_json("DELETE", "/api/voices/" + id)["ok"], true);

    // A record whose file lies outside the voices folder loses the record, not the file.
    const fs::path outside = base_ / "keep.wav";
    std::ofstream(outside) << "x";
    run(store_->update_settings([&](Json& doc) {
                  doc["voices"] = Json::array({Json{{"id", "out"}, {"name", "o"}, {"file", outside.string()}}});
              })
            .commit.durable());
    EXPECT_EQ(send_json("DELETE", "/api/voices/out")["ok"], true);
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_EQ(send_json("GET", "/api/voices"), Json::array());
}

TEST_F(VoiceRoutes, ImportsThatCannotBeReadOrHoldAVideoAreRefusedAndLeaveNothing) {
    const fs::path memory = base_ / "memory.wav";
    fs::create_symlink("/proc/self/mem", memory);
    const fs::path film = base_ / "film.mp3";
    ffmpeg({"-f", "lavfi", "-i", "sine=duration=0.5", "-f", "lavfi", "-i", "color=red:size=16x16:duration=0.5",
            "-f", "matroska", film.string()});
    const std::pair<fs::path, std::string> cases[] = {
        {memory, "That file could not be read. Use a WAV, MP3, FLAC, OGG or M4A recording of the voice."},
        {film, "That file holds a video. Use a WAV, MP3, FLAC, OGG or M4A recording of the voice."},
    };
    for (const auto& [path, sentence] : cases) {
        const auto answer = send("POST", "/api/voices/import", Json{{"name", "x"}, {"path", path.string()}}.dump());
        EXPECT_EQ(answer.status, 400) << path;
        EXPECT_EQ(detail(answer), sentence);
        EXPECT_TRUE(fs::is_empty(voices())) << path;
    }
    EXPECT_EQ(send_json("GET", "/api/voices"), Json::array());
}

// Uploads and imports are read by the tools in the configuration's tool folder, not by those on PATH: there,
// an ffprobe that sees a video in every file.
TEST_F(VoiceRoutes, RecordingsAreReadWithTheConfiguredTools) {
    const fs::path tools = base_ / "tools";
    write_tool(tools / "ffprobe", "printf 'audio,0\\nvideo,0\\n'\n");
    write_tool(tools / "ffmpeg", "exit 1\n");
    config_.tool_folder = tools;
    const fs::path take = base_ / "take.wav";
    std::ofstream(take, std::ios::binary) << wav();
    const std::string video = "That file holds a video. Use a WAV, MP3, FLAC, OGG or M4A recording of the voice.";
    const auto uploaded = upload("take.wav", wav());
    EXPECT_EQ(uploaded.status, 400);
    EXPECT_EQ(detail(uploaded), video);
    const auto imported = send("POST", "/api/voices/import", Json{{"name", "x"}, {"path", take.string()}}.dump());
    EXPECT_EQ(imported.status, 400);
    EXPECT_EQ(detail(imported), video);
    EXPECT_EQ(send_json("GET", "/api/voices"), Json::array());
}

}  // namespace
}  // namespace kelvo::testing
