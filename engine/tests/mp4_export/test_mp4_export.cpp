#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <string>

#include "errors/errors.hpp"
#include "jobs_fixture.hpp"
#include "media_kit.hpp"
#include "mp4_export/mp4_export.hpp"
#include "mp4_service/mp4_service.hpp"
#include "testing/temp_dir.hpp"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;
using mp4_service::Scene;

struct Line {
    std::optional<int> panel_order;
    std::string text = "A line.";
    std::string audio = "";  // "" makes a file named after the line; "-" stores null
    double duration = 1.5;
    std::optional<int> sequence = std::nullopt;
};

// A stored project whose chapters are ready to export, with real (empty) panel and audio files, and a tool
// folder with both tools (fakes: only the renderer would run them, and it is replaced).
class Mp4Export : public JobsFixture {
protected:
    void SetUp() override {
        JobsFixture::SetUp();
        write_tool(tools_.path() / "ffmpeg", "exit 1\n");
        write_tool(tools_.path() / "ffprobe", "exit 1\n");
        config_.tool_folder = tools_.path();
        mp4_log_ = std::make_shared<LogLines>();
        log::get("varaveda")->sinks().push_back(mp4_log_);
    }
    void TearDown() override {
        std::erase(log::get("varaveda")->sinks(), mp4_log_);
        JobsFixture::TearDown();
    }

    mp4_export::Mp4Renderer& renderer() { return config_.seams.mp4_render; }

    fs::path panel_file(const std::string& cid, int order) {
        const fs::path path = config_.storage_dir / "p" / cid / "panels" / ("panel_" + std::to_string(order) + ".png");
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "png";
        return path;
    }
    fs::path audio_file(const std::string& cid, const std::string& name) {
        return config_.storage_dir / "p" / cid / "audio" / name;
    }

    // Chapter `cid` numbered `number` with `panels` panels (orders 1..n) and the narration `lines`.
    Json chapter_doc(const std::string& cid, int number, int panels, const std::vector<Line>& lines) {
        Json c{{"id", cid}, {"number", number}, {"status", "voiced"}, {"analysis", Json::object()},
               {"analysis_source", "cloud"}, {"panels", Json::array()}, {"segments", Json::array()}};
        for (int order = 1; order <= panels; ++order) {
            c["panels"].push_back({{"id", cid + "-p" + std::to_string(order)}, {"order", order}, {"filename", "p.png"},
                                   {"path", "/p"}, {"file_path", panel_file(cid, order).string()}});
        }
        int k = 0;
        for (const Line& line : lines) {
            const std::string id = cid + "-s" + std::to_string(++k);
            Json audio = line.audio == "-" ? Json(nullptr) : Json(line.audio.empty() ? id + ".mp3" : line.audio);
            if (line.audio.empty()) {
                fs::create_directories(audio_file(cid, "").parent_path());
                std::ofstream(audio_file(cid, audio.get<std::string>())) << "mp3";
            }
            c["segments"].push_back({{"id", id},
                                     {"panel_order", line.panel_order ? Json(*line.panel_order) : Json(nullptr)},
                                     {"panel_orders", line.panel_order ? Json::array() : Json::array({1})},
                                     {"text", line.text},
                                     {"duration", line.duration},
                                     {"audio_filename", audio},
                                     {"sequence", line.sequence ? Json(*line.sequence) : Json(nullptr)}});
        }
        return c;
    }

    Json project_with(std::vector<Json> chapters) {
        Json doc{{"id", "p"}, {"title", "Series"}, {"production_status", "idle"}, {"chapters", Json::array()}};
        for (auto& c : chapters) doc["chapters"].push_back(std::move(c));
        return doc;
    }

    void wait_until_not_exporting() {
        pump_until([&] { return stored("p")["production_status"] != "exporting"; });
    }

    std::shared_ptr<LogLines> mp4_log_;
    TempDir tools_;
};

TEST_F(Mp4Export, StatusNamesTheMissingTools) {
    auto status = [&] { return send("GET", "/api/mp4/status").body_text(); };
    EXPECT_EQ(status(), R"({"ready":true,"missing":[]})");
    PathVariable path("/nonexistent");
    fs::remove(tools_.path() / "ffprobe");
    EXPECT_EQ(status(), R"({"ready":false,"missing":["ffprobe"]})");
    fs::remove(tools_.path() / "ffmpeg");
    EXPECT_EQ(status(), R"({"ready":false,"missing":["ffmpeg","ffprobe"]})");
}

TEST_F(Mp4Export, RefusalsChangeNothing) {
    const std::string missing = " has missing panels or narration. Finish the Voice step first.";
    struct Case {
        std::string name;
        std::function<Json()> project;
        std::string target;
        std::string body;
        int status;
        std::string detail;  // empty for 422
    };
    auto one_line = [&](Line line) { return project_with({chapter_doc("c1", 1, 2, {line})}); };
    auto good = [&] { return project_with({chapter_doc("c1", 1, 1, {{1}})}); };
    const Case cases[] = {
        {"fps outside its set", good, "/api/projects/p/mp4", R"({"fps":25})", 422, ""},
        {"one extra key", good, "/api/projects/p/mp4", R"({"fps":30,"speed":2})", 422, ""},
        {"no body", good, "/api/projects/p/mp4", "", 422, ""},
        {"no project", good, "/api/projects/q/mp4", "{}", 404, "Project not found"},
        {"no chapter", good, "/api/projects/p/chapters/zz/mp4", "{}", 404, "Chapter not found"},
        {"no chapters", [&] { return project_with({}); }, "/api/projects/p/mp4", "{}", 400,
         "Add a chapter before exporting."},
        {"no analysis",
         [&] {
             Json doc = good();
             doc["chapters"][0]["analysis"] = nullptr;
             return doc;
         },
         "/api/projects/p/mp4", "{}", 400, "Complete story analysis and narration for chapter 1 first."},
        {"no analysis source",
         [&] {
             Json doc = good();
             doc["chapters"][0]["analysis_source"] = "";
             return doc;
         },
         "/api/projects/p/chapters/c1/mp4", "{}", 400, "Complete story analysis and narration for chapter 1 first."},
        {"no lines", [&] { return project_with({chapter_doc("c1", 4, 1, {})}); }, "/api/projects/p/mp4", "{}", 400,
         "Complete story analysis and narration for chapter 4 first."},
        {"blank text", [&] { return one_line({1, " \t\u3000"}); }, "/api/projects/p/mp4", "{}", 400, "Chapter 1" + missing},
        {"no panel order", [&] { return one_line({std::nullopt}); }, "/api/projects/p/mp4", "{}", 400,
         "Chapter 1" + missing},
        {"no such panel", [&] { return one_line({7}); }, "/api/projects/p/mp4", "{}", 400, "Chapter 1" + missing},
        {"panel file gone",
         [&] {
             Json doc = one_line({2});
             fs::remove(doc["chapters"][0]["panels"][1]["file_path"].get<std::string>());
             return doc;
         },
         "/api/projects/p/mp4", "{}", 400, "Chapter 1" + missing},
        {"panel path is a folder",
         [&] {
             Json doc = one_line({2});
             doc["chapters"][0]["panels"][1]["file_path"] = config_.storage_dir.string();
             return doc;
         },
         "/api/projects/p/mp4", "{}", 400, "Chapter 1" + missing},
        {"audio name null", [&] { return one_line({1, "x", "-"}); }, "/api/projects/p/mp4", "{}", 400, "Chapter 1" + missing},
        {"audio file gone", [&] { return one_line({1, "x", "gone.mp3"}); }, "/api/projects/p/mp4", "{}", 400,
         "Chapter 1" + missing},
        {"no duration", [&] { return one_line({1, "x", "", 0.0}); }, "/api/projects/p/mp4", "{}", 400,
         "Chapter 1" + missing},
        {"the first failing chapter decides",
         [&] {
             Json no_analysis = chapter_doc("c2", 2, 1, {{1}});
             no_analysis["analysis"] = nullptr;
             return project_with({no_analysis, chapter_doc("c1", 1, 1, {{1, "x", "gone.mp3"}})});
         },
         "/api/projects/p/mp4", "{}", 400, "Chapter 1" + missing},
    };
    bool rendered = false;
    renderer() = [&](const auto&, const auto&, const auto&, const auto&) {
        rendered = true;
        return 1.0;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seed(c.project());
        const Json before = stored("p");
        const auto answer = send("POST", c.target, c.body);
        EXPECT_EQ(answer.status, c.status) << answer.body_text();
        if (!c.detail.empty()) {
            EXPECT_EQ(Json::parse(answer.body_text())["detail"], c.detail);
        }
        EXPECT_EQ(stored("p"), before);
    }
    // Without the tools the tools' sentence comes first, even for a chapter that does not exist.
    seed(good());
    PathVariable path("/nonexistent");
    fs::remove(tools_.path() / "ffmpeg");
    for (const char* target : {"/api/projects/p/chapters/zz/mp4", "/api/projects/p/mp4"}) {
        const auto answer = send("POST", target, "{}");
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(Json::parse(answer.body_text())["detail"], "Install FFmpeg and FFprobe before exporting an MP4.");
    }
    EXPECT_FALSE(rendered);
}

TEST_F(Mp4Export, ScenesFollowChapterNumbersAndNarrationOrder) {
    // Chapter 1: lines point at panels 2, 1, 2 but are narrated by their sequence; panel 3 is shown by no line.
    seed(project_with({chapter_doc("c3", 3, 1, {{1}}),
                       chapter_doc("c1", 1, 3, {{2, "b", "", 1.0, 2}, {1, "a", "", 1.0, 1}, {2, "c", "", 1.0, 3}}),
                       chapter_doc("c2", 2, 1, {{1}})}));
    std::vector<std::vector<Scene>> seen;
    renderer() = [&](const std::vector<Scene>& scenes, const auto&, const auto&, const auto&) {
        seen.push_back(scenes);
        return 1.0;
    };
    auto scene = [&](const std::string& cid, int panel, int line) {
        return std::make_pair((config_.storage_dir / "p" / cid / "panels" / ("panel_" + std::to_string(panel) + ".png")).string(),
                              audio_file(cid, cid + "-s" + std::to_string(line) + ".mp3").string());
    };
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    auto pairs = [](const std::vector<Scene>& scenes) {
        Pairs out;
        for (const auto& s : scenes) out.emplace_back(s.image, s.audio);
        return out;
    };
    EXPECT_EQ(send("POST", "/api/projects/p/mp4", "{}").status, 200);
    wait_until_not_exporting();
    EXPECT_EQ(send("POST", "/api/projects/p/chapters/c1/mp4", "{}").status, 200);
    wait_until_not_exporting();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(pairs(seen[0]), (Pairs{scene("c1", 1, 2), scene("c1", 2, 1), scene("c1", 2, 3), scene("c2", 1, 1),
                                     scene("c3", 1, 1)}));
    EXPECT_EQ(pairs(seen[1]), (Pairs{scene("c1", 1, 2), scene("c1", 2, 1), scene("c1", 2, 3)}));
}

TEST_F(Mp4Export, SuccessRecordsTheVideoAndEveryProgressReport) {
    Json doc = project_with({chapter_doc("c1", 1, 1, {{1}})});
    doc["production_error"] = "an earlier failure";
    doc["export_options"] = {{"c1", {{"target", "capcut"}}}};
    doc["export_chapter_ids"] = {"c1"};
    seed(doc);
    std::vector<Json> progress_seen;
    std::vector<std::int64_t> fps_seen;
    fs::path written;
    renderer() = [&](const auto&, const fs::path& output, const models::ExportOptions& options,
                     const mp4_service::Progress& progress) {
        fps_seen.push_back(options.fps);
        progress(10);
        progress_seen.push_back(read_on_loop(config_.loop, *store_, "p", "production_progress"));
        // A repeated value is written again: the sentinel must not survive it.
        on_loop(config_.loop, [&] { store_->patch_project("p", Json{{"production_progress", -1}}); });
        progress(10);
        progress_seen.push_back(read_on_loop(config_.loop, *store_, "p", "production_progress"));
        progress(100);
        fs::create_directories(output.parent_path());
        std::ofstream(output) << "mp4";
        written = output;
        return 12.5;
    };
    const Json answer = send_json("POST", "/api/projects/p/mp4", R"({"fps":24})");
    EXPECT_EQ(answer["production_status"], "exporting");
    EXPECT_EQ(answer["production_progress"], 0);
    EXPECT_EQ(answer["production_error"], "");
    EXPECT_EQ(answer["export_video"], nullptr);
    wait_until_not_exporting();

    EXPECT_EQ(progress_seen, (std::vector<Json>{10, 10}));
    EXPECT_EQ(fps_seen, std::vector<std::int64_t>{24});
    const Json project = stored("p");
    EXPECT_EQ(project["production_status"], "complete");
    EXPECT_EQ(project["production_progress"], 100);
    EXPECT_EQ(project["production_error"], "");
    EXPECT_EQ(project["export_target"], "mp4");
    const std::string path = project["export_path"];
    EXPECT_EQ(fs::path(path), written);
    EXPECT_EQ(fs::path(path).parent_path(), config_.storage_dir / "p" / "exports");
    const std::string name = project["export_video"]["filename"];
    EXPECT_TRUE(std::regex_match(name, std::regex("vaduz_[0-9a-f]{12}\\.mp4"))) << name;
    EXPECT_EQ(fs::path(path).filename(), name);
    EXPECT_EQ(project["export_video"]["path"], "/api/static/p/exports/" + name);
    EXPECT_EQ(project["export_video"]["duration"], 12.5);
    EXPECT_EQ(project["export_options"],
              Json::parse(R"({"aspect_ratio":"16:9","resolution":1080,"fps":24,"motion":"alternate","background":"blur"})"));
    EXPECT_EQ(project["export_chapter_ids"], Json::array({"c1"}));
    EXPECT_EQ(send("GET", "/api/static/p/exports/" + name).body_text(), "mp4");

    // A second export makes a second file; the first stays.
    EXPECT_EQ(send("POST", "/api/projects/p/mp4", "{}").status, 200);
    wait_until_not_exporting();
    EXPECT_NE(stored("p")["export_video"]["filename"], name);
    EXPECT_TRUE(fs::exists(written));
    EXPECT_TRUE(fs::exists(config_.storage_dir / "p" / "exports" / name));
    EXPECT_EQ(fps_seen, (std::vector<std::int64_t>{24, 30}));
}

TEST_F(Mp4Export, FailureKeepsProgressAndTheEarlierExportSettings) {
    Json doc = project_with({chapter_doc("c1", 1, 1, {{1}})});
    doc["export_target"] = "capcut";
    doc["export_options"] = {{"c1", {{"target", "capcut"}}}};
    doc["export_path"] = "/old/file.mp4";
    seed(doc);
    renderer() = [&](const auto&, const auto&, const auto&, const mp4_service::Progress& progress) -> double {
        progress(30);
        throw UserError("FFmpeg could not finish the video: Error while encoding\nclip broke");
    };
    EXPECT_EQ(send("POST", "/api/projects/p/mp4", "{}").status, 200);
    wait_until_not_exporting();
    const Json project = stored("p");
    EXPECT_EQ(project["production_status"], "error");
    EXPECT_EQ(project["production_progress"], 30);
    EXPECT_EQ(project["production_error"], "FFmpeg could not finish the video: Error while encoding\nclip broke");
    EXPECT_EQ(project["export_path"], "");
    EXPECT_EQ(project["export_video"], nullptr);
    EXPECT_EQ(project["export_target"], "capcut");
    EXPECT_EQ(project["export_options"], doc["export_options"]);
    pump_until([&] { return mp4_log_->contains("MP4 export failed"); });
    EXPECT_TRUE(mp4_log_->contains("MP4 export failed: FFmpeg could not finish the video: Error while encoding"));
}

TEST_F(Mp4Export, ARunningExportRefusesChangesUntilItEnds) {
    seed(project_with({chapter_doc("c1", 1, 1, {{1}})}));
    std::promise<void> release;
    auto released = release.get_future().share();
    bool entered = false;  // loop only
    renderer() = [&, released](const auto&, const auto&, const auto&, const mp4_service::Progress& progress) {
        progress(45);
        on_loop(config_.loop, [&] { entered = true; });
        released.wait();
        return 2.0;
    };
    EXPECT_EQ(send("POST", "/api/projects/p/mp4", "{}").status, 200);
    pump_until([&] { return entered; });
    EXPECT_EQ(stored("p")["production_progress"], 45);
    for (const char* target : {"/api/projects/p/mp4", "/api/projects/p/chapters/c1/mp4"}) {
        const auto answer = send("POST", target, "{}");
        EXPECT_EQ(answer.status, 409);
        EXPECT_EQ(Json::parse(answer.body_text())["detail"],
                  "This project is processing. Wait for the current job to finish before changing it.");
    }
    release.set_value();
    wait_until_not_exporting();
    EXPECT_EQ(stored("p")["production_status"], "complete");
}

// A write that fails puts memory back to the file, where the project is still "exporting": the failure must
// be written again rather than leave the project busy until the next start.
TEST_F(Mp4Export, TheFailureIsStoredEvenWhenItsFirstWriteFails) {
    seed(project_with({chapter_doc("c1", 1, 1, {{1}})}));
    const FailOneSave fail_once(config_.data_dir);
    renderer() = [&](const auto&, const auto&, const auto&, const auto&) -> double {
        fail_once.block();
        throw UserError("boom");
    };
    EXPECT_EQ(send("POST", "/api/projects/p/mp4", "{}").status, 200);
    auto disk = [&] {
        const Json on_disk = Json::parse(read_file(config_.data_dir / "projects.json"));
        return on_disk.is_array() ? on_disk[0] : on_disk["p"];
    };
    pump_until([&] { return disk()["production_status"] == "error"; });

    EXPECT_EQ(disk()["production_error"], "boom");
    EXPECT_TRUE(log_->contains("Storing the MP4 export failure failed (attempt 1 of 3)"));
}

TEST_F(Mp4Export, RealToolsEndToEnd) {
    config_.tool_folder = tools_.path() / "none";
    Json doc = project_with({chapter_doc("c1", 1, 1, {{1, "A line.", "line.wav"}})});
    const fs::path panel = doc["chapters"][0]["panels"][0]["file_path"].get<std::string>();
    make_picture(panel, "testsrc2=size=200x300");
    fs::create_directories(audio_file("c1", "").parent_path());
    make_sound(audio_file("c1", "line.wav"), 0.2);
    seed(doc);
    const Json answer =
        send_json("POST", "/api/projects/p/mp4", R"({"aspect_ratio":"1:1","resolution":720,"fps":24,"motion":"zoom_in"})");
    EXPECT_EQ(answer["production_status"], "exporting");
    wait_until_not_exporting();
    const Json project = stored("p");
    ASSERT_EQ(project["production_status"], "complete") << project["production_error"];
    EXPECT_NEAR(project["export_video"]["duration"].get<double>(), 5.0 / 24, 0.05);
    const auto part = send("GET", project["export_video"]["path"].get<std::string>(), "", {{"range", "bytes=0-99"}});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body_text().size(), 100u);
    EXPECT_EQ(part.body_text().substr(4, 4), "ftyp");
}

}  // namespace
}  // namespace kelvo::testing
