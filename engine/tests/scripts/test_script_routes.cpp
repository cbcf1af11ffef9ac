#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "api/route_table.hpp"
#include "api_fixture.hpp"
#include "script_downloads/script_downloads.hpp"
#include "scripts/scripts.hpp"
#include "testing/temp_dir.hpp"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

Json panels(int n) {
    Json list = Json::array();
    for (int i = 1; i <= n; ++i) {
        const std::string name = "p" + std::to_string(i) + ".png";
        list.push_back({{"order", i}, {"filename", name}, {"path", "/api/static/" + name}, {"file_path", "/x/" + name}});
    }
    return list;
}

Json voiced_line(const std::string& id, int panel, const std::string& text) {
    return {{"id", id}, {"panel_order", panel}, {"text", text}, {"duration", 2.5}, {"audio_filename", id + ".mp3"}};
}

Json chapter(const std::string& id, int number, int panel_count, Json segments = Json::array()) {
    return {{"id", id}, {"number", number}, {"status", "voiced"}, {"panels", panels(panel_count)},
            {"segments", std::move(segments)}, {"export_path", "/e/c.mp4"},
            {"video", {{"filename", "v.mp4"}, {"path", "/api/static/v.mp4"}}}};
}

class ScriptRoutesTest : public testing::ApiFixture {
protected:
    void seed_project(Json chapters, std::string title = "Series") {
        seed({{"id", pid_}, {"title", std::move(title)}, {"chapters", std::move(chapters)},
              {"export_path", "/e/all.mp4"}, {"production_status", "complete"},
              {"updated_at", "2026-01-01T00:00:00+00:00"}});
    }
    std::string url(const std::string& rest) const { return "/api/projects/" + pid_ + rest; }
    static std::string detail(const httpd::Response& r) { return Json::parse(r.body_text())["detail"].get<std::string>(); }
    // Sends and expects a refusal with `status` and `text` that stores nothing.
    void expect_refused(const std::string& method, const std::string& target, const std::string& body, int status,
                        const std::string& text) {
        const Json before = stored(pid_);
        const auto r = send(method, target, body);
        EXPECT_EQ(r.status, status) << target << " " << body << " " << r.body_text();
        if (r.status == status) {
            EXPECT_EQ(detail(r), text) << body;
        }
        EXPECT_EQ(stored(pid_), before) << body;
    }

    std::string pid_ = "proj-1";
};

TEST_F(ScriptRoutesTest, EditingOneLineDropsOnlyItsAudio) {
    seed_project(Json::array({chapter("c1", 1, 3, {voiced_line("a", 1, "One."), voiced_line("b", 2, "Two."),
                                                   voiced_line("c", 3, "Three.")})}));
    const std::string target = url("/chapters/c1/script");
    expect_refused("PUT", target, R"({"segments":[{"id":"a","text":"One."},{"id":"b","text":"   "},{"id":"c","text":"x"}]})",
                   422, "Narration lines cannot be empty.");
    expect_refused("PUT", target, R"({"segments":[{"id":"a","text":"1"},{"id":"a","text":"2"},{"id":"c","text":"3"}]})",
                   422, "Include every narration line exactly once.");
    expect_refused("PUT", target, R"({"segments":[{"id":"a","text":"1"},{"id":"b","text":"2"}]})", 422,
                   "Include every narration line exactly once.");
    expect_refused("PUT", target, R"({"segments":[{"id":"a","text":"1"},{"id":"b","text":"2"},{"id":"z","text":"3"}]})",
                   422, "Include every narration line exactly once.");

    // Sent in another order, the second line changed only by a trailing space.
    const Json project = send_json(
        "PUT", target, R"({"segments":[{"id":"c","text":"Three."},{"id":"b","text":"Two. "},{"id":"a","text":"One."}]})");
    const Json& ch = project["chapters"][0];
    EXPECT_EQ(ch["status"], "scripted");
    EXPECT_TRUE(ch["video"].is_null());
    EXPECT_EQ(ch["export_path"], "");
    EXPECT_EQ(project["export_path"], "");
    EXPECT_EQ(project["production_status"], "idle");
    const Json& lines = ch["segments"];
    EXPECT_EQ(lines[0]["id"], "a");
    EXPECT_EQ(lines[1]["text"], "Two. ");
    EXPECT_TRUE(lines[1]["audio_filename"].is_null());
    EXPECT_EQ(lines[1]["duration"], 0.0);
    for (int i : {0, 2}) {
        EXPECT_EQ(lines[i]["audio_filename"], lines[i]["id"].get<std::string>() + ".mp3");
        EXPECT_EQ(lines[i]["duration"], 2.5);
    }
    EXPECT_NE(project["updated_at"], "2026-01-01T00:00:00+00:00");
}

TEST_F(ScriptRoutesTest, UnchangedLinesKeepTheChapterAndRunningProductionStays) {
    // An autopilot run waits for the user to review this chapter's script.
    seed({{"id", pid_}, {"title", "S"}, {"production_status", "running"}, {"export_path", "/e.mp4"},
          {"autopilot", {{"state", "running"}, {"waiting", {{"stage", "script"}, {"chapter_id", "c1"}}}}},
          {"chapters", Json::array({chapter("c1", 1, 1, {voiced_line("a", 1, "One.")})})}});
    const Json same = send_json("PUT", url("/chapters/c1/script"), R"({"segments":[{"id":"a","text":"One."}]})");
    EXPECT_EQ(same["chapters"][0]["status"], "voiced");
    EXPECT_EQ(same["chapters"][0]["segments"][0]["audio_filename"], "a.mp3");
    const Json edited = send_json("PUT", url("/chapters/c1/script"), R"({"segments":[{"id":"a","text":"New."}]})");
    EXPECT_EQ(edited["chapters"][0]["status"], "scripted");
    EXPECT_EQ(edited["export_path"], "");
    EXPECT_EQ(edited["production_status"], "running");
}

TEST_F(ScriptRoutesTest, EditorialChaptersFollowTheSentOrderAndChosenPictures) {
    Json editorial = chapter("c1", 1, 3, {voiced_line("a", 1, "One."), voiced_line("b", 2, "Two."),
                                          voiced_line("c", 3, "Three.")});
    editorial["script_mode"] = "editorial";
    seed_project(Json::array({editorial, chapter("c2", 2, 1, {voiced_line("d", 1, "Four.")})}));
    const std::string target = url("/chapters/c1/script");
    expect_refused("PUT", target,
                   R"({"segments":[{"id":"a","text":"One."},{"id":"b","text":"Two.","panel_order":9},{"id":"c","text":"Three."}]})",
                   400, "A selected image is not in this chapter.");
    // A standard chapter never reads the picture.
    EXPECT_EQ(send("PUT", url("/chapters/c2/script"), R"({"segments":[{"id":"d","text":"Four.","panel_order":9}]})").status,
              200);

    const Json project = send_json(
        "PUT", target,
        R"({"segments":[{"id":"c","text":"Three."},{"id":"a","text":"One.","panel_order":2},{"id":"b","text":"Two."}]})");
    const Json& ch = project["chapters"][0];
    EXPECT_EQ(ch["status"], "scripted");
    EXPECT_EQ(ch["editorial_report"]["manually_edited"], true);
    const struct {
        const char* id;
        int sequence;
        int panel;
    } expected[] = {{"c", 1, 3}, {"a", 2, 2}, {"b", 3, 2}};
    for (int i = 0; i < 3; ++i) {
        const Json& line = ch["segments"][i];
        EXPECT_EQ(line["id"], expected[i].id);
        EXPECT_EQ(line["sequence"], expected[i].sequence) << expected[i].id;
        EXPECT_EQ(line["panel_order"], expected[i].panel) << expected[i].id;
        EXPECT_EQ(line["audio_filename"], std::string(expected[i].id) + ".mp3");  // the words did not change
    }
    // Sent again as stored: nothing to renumber, nothing changes.
    Json again = project["chapters"][0];
    again["status"] = "voiced";
    again["editorial_report"] = Json::object();
    seed_project(Json::array({again}));
    const Json same = send_json(
        "PUT", target, R"({"segments":[{"id":"c","text":"Three."},{"id":"a","text":"One."},{"id":"b","text":"Two."}]})");
    EXPECT_EQ(same["chapters"][0]["status"], "voiced");
    EXPECT_EQ(same["chapters"][0]["editorial_report"], Json::object());
}

TEST_F(ScriptRoutesTest, EditorialFlagResetsExportStateOnlyWhenItChanges) {
    seed({{"id", pid_}, {"title", "S"}, {"chapters", Json::array()}, {"production_status", "complete"}, {"export_path", "/e.mp4"},
          {"resolve_script", "r.lua"}, {"motion", {{"project", {{"a", 1}}}}}, {"updated_at", "2026-01-01T00:00:00+00:00"}});
    const Json same = send_json("PUT", url("/editorial"), R"({"enabled":false})");
    EXPECT_EQ(same["updated_at"], "2026-01-01T00:00:00+00:00");
    EXPECT_EQ(same["export_path"], "/e.mp4");
    const Json flipped = send_json("PUT", url("/editorial"), R"({"enabled":true})");
    EXPECT_EQ(flipped["editorial_enabled"], true);
    EXPECT_EQ(flipped["export_path"], "");
    EXPECT_EQ(flipped["resolve_script"], "");
    EXPECT_EQ(flipped["production_status"], "idle");
    EXPECT_EQ(flipped["motion"], Json::object());
    EXPECT_EQ(stored(pid_)["editorial_enabled"], true);
}

TEST_F(ScriptRoutesTest, ImportFromLinesChecksBeforeChanging) {
    seed_project(Json::array({chapter("c1", 1, 1), chapter("c0", 2, 0)}));
    const std::string target = url("/chapters/c1/script/import");
    struct Case {
        std::string chapter, body, detail;
    };
    const Case cases[] = {
        {"c1", R"({"lines":["a","b","c"]})",
         "The script has 3 lines but the chapter has 1 panel. It needs exactly one line per panel, in reading order."},
        {"c1", R"({"lines":["  "]})", "Every line needs text. Remove blank lines from the script."},
        {"c1", R"({"lines":[]})", "Every line needs text. Remove blank lines from the script."},
        {"c0", R"({"lines":[]})", "Add the cut panels first: the script's lines are matched to them in order."},
    };
    for (const auto& c : cases) expect_refused("PUT", url("/chapters/" + c.chapter + "/script/import"), c.body, 400, c.detail);

    const Json project = send_json("PUT", target, R"({"lines":["  Only line. "]})");
    const Json& line = project["chapters"][0]["segments"][0];
    EXPECT_EQ(line["text"], "Only line.");
    EXPECT_EQ(line["source_text"], "Only line.");
    EXPECT_EQ(line["origin"], "imported");
    EXPECT_TRUE(line["audio_filename"].is_null());
    EXPECT_EQ(project["chapters"][0]["status"], "draft");
    EXPECT_EQ(project["production_status"], "idle");
}

TEST_F(ScriptRoutesTest, ImportFileReadsUtf16AndDropsHeadings) {
    Json ch = chapter("c1", 1, 2, {voiced_line("a", 1, "Old.")});
    ch["analysis"] = {{"story_summary", "s"}};
    seed_project(Json::array({ch}));
    const testing::TempDir dir;
    const fs::path file = dir.path() / "script.txt";
    std::u16string text = u"Chapter 1\r\n\r\nFirst line.\r\nSecond line.\r\n";
    std::string bytes = "\xFF\xFE";
    for (char16_t u : text) bytes += {static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)};
    std::ofstream(file, std::ios::binary) << bytes;

    const Json project = send_json("PUT", url("/chapters/c1/script/import-file"), Json{{"path", file.string()}}.dump());
    const Json& chapter = project["chapters"][0];
    ASSERT_EQ(chapter["segments"].size(), 2u);
    EXPECT_EQ(chapter["segments"][0]["text"], "First line.");
    EXPECT_EQ(chapter["segments"][1]["text"], "Second line.");
    for (const auto& line : chapter["segments"]) EXPECT_EQ(line["origin"], "imported");
    EXPECT_EQ(chapter["status"], "analyzed");
}

TEST_F(ScriptRoutesTest, ImportFileRefusesWhatIsNoScriptFileAndStoresNothing) {
    seed_project(Json::array({chapter("c1", 1, 1, {voiced_line("a", 1, "Old.")})}));
    const testing::TempDir dir;
    const fs::path fifo = dir.path() / "s.fifo", odd = dir.path() / "odd.txt";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::ofstream(odd, std::ios::binary) << std::string("\xFF\xFE" "a", 3);
    const std::string target = url("/chapters/c1/script/import-file");
    const auto body = [](const fs::path& p) { return Json{{"path", p.string()}}.dump(); };
    expect_refused("PUT", target, body(fifo), 400, "Script file not found: " + fifo.string());
    expect_refused("PUT", target, body(dir.path()), 400, "Script file not found: " + dir.path().string());
    expect_refused("PUT", target, body(odd), 400, "The script file is not valid UTF-16: it has an odd number of bytes.");
    // The file is read first: a missing one answers so even for a project that does not exist.
    const auto r = send("PUT", "/api/projects/none/chapters/c1/script/import-file", body(dir.path() / "gone.txt"));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(detail(r), "Script file not found: " + (dir.path() / "gone.txt").string());
}

TEST_F(ScriptRoutesTest, FullScriptSpreadsOverChaptersByNumber) {
    seed_project(Json::array({chapter("second", 2, 4), chapter("first", 1, 4)}));
    std::string text;
    for (int i = 1; i <= 10; ++i) text += "Line " + std::to_string(i) + "\n\n";
    const Json reply = send_json("POST", url("/scripts/full"), Json{{"text", "Chapter 1\n" + text}}.dump());
    std::vector<std::string> keys;
    for (const auto& [key, value] : reply.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"project", "lines", "headings_dropped", "applied", "leftover", "short",
                                               "stopped_at"}));
    EXPECT_EQ(reply["lines"], 10);
    EXPECT_EQ(reply["headings_dropped"], 1);
    EXPECT_EQ(reply["applied"], Json::array({1, 2}));
    EXPECT_EQ(reply["leftover"], 2);
    EXPECT_TRUE(reply["short"].is_null());
    EXPECT_TRUE(reply["stopped_at"].is_null());
    const Json& chapters = reply["project"]["chapters"];
    EXPECT_EQ(chapters[1]["segments"][0]["text"], "Line 1");
    EXPECT_EQ(chapters[0]["segments"][3]["text"], "Line 8");
    EXPECT_EQ(reply["project"]["full_script"].size(), 10u);
    EXPECT_EQ(reply["project"], stored(pid_));
}

TEST_F(ScriptRoutesTest, FullScriptFromFileWinsOverText) {
    seed_project(Json::array({chapter("first", 1, 4), chapter("second", 2, 4)}));
    const testing::TempDir dir;
    const fs::path file = dir.path() / "s.txt";
    std::ofstream(file) << "a\nb\nc\nd\ne\nf\n";
    const Json reply = send_json("POST", url("/scripts/full"), Json{{"path", file.string()}, {"text", "x"}}.dump());
    EXPECT_EQ(reply["lines"], 6);
    EXPECT_EQ(reply["applied"], Json::array({1}));
    EXPECT_EQ(reply["short"], (Json{{"chapter", 2}, {"needed", 4}, {"had", 2}}));
    EXPECT_EQ(reply["project"]["export_path"], "");

    expect_refused("POST", url("/scripts/full"), R"({"text":"Chapter 1\n\n  \nEp. 2:"})", 400, "The script is empty.");
    expect_refused("POST", url("/scripts/full"), Json{{"path", (dir.path() / "no.txt").string()}}.dump(), 400,
                   "Script file not found: " + (dir.path() / "no.txt").string());
}

// The script's own layer reads and cleans it before the project lock's layer (the next) ever sees the
// request, so a long script never holds other changes to the project up.
TEST_F(ScriptRoutesTest, AScriptIsReadAndCleanedBeforeTheProjectLockLayer) {
    httpd::App app;
    api::RouteTable routes;
    api::Guards guards;
    Json schemas;
    api::Assembly assembly{config_, app, routes, guards, schemas};
    scripts::register_routes(assembly);
    ASSERT_TRUE(guards.read_ahead);

    const testing::TempDir dir;
    const fs::path file = dir.path() / "s.txt";
    std::ofstream(file) << "Chapter 1\nOne.\nTwo.\n";
    for (const std::string& body : {Json{{"text", "Chapter 1\nOne.\nTwo."}}.dump(), Json{{"path", file.string()}}.dump()}) {
        SCOPED_TRACE(body);
        auto request = httpd::make_request("POST", url("/scripts/full"), body, {{"content-type", "application/json"}});
        bool read_before = false;
        const httpd::Next lock_layer = [&](httpd::Request& r) -> boost::asio::awaitable<httpd::Response> {
            read_before = r.prepared != nullptr;
            co_return httpd::Response{};
        };
        run(guards.read_ahead(request, lock_layer));
        EXPECT_TRUE(read_before);
    }
}

class ScriptDownloadsTest : public ScriptRoutesTest {
protected:
    void SetUp() override {
        ScriptRoutesTest::SetUp();
        Json four = chapter("c4", 4, 2, {voiced_line("b", 2, "Second."), voiced_line("a", 1, " First.")});
        four["title"] = "Chapter 4";
        seed_project(Json::array({four, chapter("c1", 1, 1)}), "My Series: Part 2/3?");
    }
    fs::path exports() const { return config_.storage_dir / pid_ / "exports"; }
    httpd::Response get(const std::string& name) { return send("GET", url("/script-downloads/" + name)); }
};

TEST_F(ScriptDownloadsTest, PreparedChapterScriptDownloadsAsAttachment) {
    const Json prepared = send_json("POST", url("/script-downloads"), R"({"chapter_id":"c4","format":"txt"})");
    EXPECT_EQ(prepared["suggested_name"], "My Series_ Part 2_3__chapter_4_script.txt");
    const std::string name = prepared["filename"];
    EXPECT_TRUE(std::regex_match(name, std::regex("^script_[a-f0-9]{12}\\.txt$"))) << name;
    struct stat st {};
    ASSERT_EQ(::stat((exports() / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const auto r = get(name);
    ASSERT_EQ(r.status, 200) << r.body_text();
    EXPECT_EQ(r.headers.get("content-type").value_or(""), "text/plain; charset=utf-8");
    EXPECT_EQ(r.headers.get("content-disposition").value_or(""), "attachment; filename=\"" + name + "\"");
    EXPECT_EQ(r.body_text(), "First.\nSecond.\n");  // no byte-order mark, one final line feed

    const Json whole = send_json("POST", url("/script-downloads"), R"({"chapter_id":"","format":"txt"})");
    EXPECT_EQ(whole["suggested_name"], "My Series_ Part 2_3__entire_project_script.txt");
    EXPECT_NE(whole["filename"], prepared["filename"]);
    EXPECT_EQ(get(whole["filename"]).body_text(),
              "My Series: Part 2/3?\n\nChapter 1\n[No saved narration yet]\n\nChapter 4\nFirst.\nSecond.\n");
    EXPECT_EQ(get(name).status, 200);  // an earlier preparation stays readable
}

TEST_F(ScriptDownloadsTest, PreparationRefusals) {
    struct Case {
        std::string pid, body;
        int status;
        std::string detail;  // empty for a 422 problem list
    };
    const Case cases[] = {
        {pid_, R"({"format":"pdf"})", 422, ""},
        {pid_, R"({"chapter_id":"c4"})", 422, ""},
        {pid_, R"({"format":"txt","extra":1})", 422, ""},
        {"bad.id", R"({"format":"txt"})", 400, "Invalid project."},
        {"unknown", R"({"format":"txt"})", 404, "Project not found"},
        {pid_, R"({"chapter_id":"elsewhere","format":"txt"})", 404, "Chapter not found"},
        {pid_, R"({"chapter_id":"c1","format":"txt"})", 400, "Save some narration before downloading a script."},
    };
    for (const auto& c : cases) {
        const auto r = send("POST", "/api/projects/" + c.pid + "/script-downloads", c.body);
        EXPECT_EQ(r.status, c.status) << c.body << " " << r.body_text();
        if (!c.detail.empty()) {
            EXPECT_EQ(detail(r), c.detail) << c.body;
        }
    }
    EXPECT_FALSE(fs::exists(exports()));
}

TEST_F(ScriptDownloadsTest, DownloadOnlyServesPreparedFilesInTheFolder) {
    const testing::TempDir outside;
    std::ofstream(outside.path() / "secret.txt") << "secret";
    fs::create_directories(exports());
    fs::create_symlink(outside.path() / "secret.txt", exports() / "script_0123456789ab.txt");
    fs::create_directory(exports() / "script_aaaaaaaaaaaa.txt");
    struct Case {
        std::string name;
        int status;
        std::string detail;
    };
    const Case cases[] = {
        {"script_0123456789ab.txt", 404, "Script download no longer exists. Prepare it again."},
        {"script_aaaaaaaaaaaa.txt", 404, "Script download no longer exists. Prepare it again."},
        {"script_bbbbbbbbbbbb.txt", 404, "Script download no longer exists. Prepare it again."},
        {"script_0123456789AB.txt", 400, "Invalid script download."},
        {"script_0123456789a.txt", 400, "Invalid script download."},
        {"script_0123456789abc.txt", 400, "Invalid script download."},
        {"x_script_0123456789ab.txt", 400, "Invalid script download."},
    };
    for (const auto& c : cases) {
        const auto r = get(c.name);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(detail(r), c.detail) << c.name;
    }
    EXPECT_EQ(send("GET", "/api/projects/nope/script-downloads/script_0123456789ab.txt").status, 404);
}

TEST_F(ScriptDownloadsTest, ExportsFolderResolvingElsewhereIsRefused) {
    const testing::TempDir outside;
    fs::create_directories(config_.storage_dir / pid_);
    fs::create_directory_symlink(outside.path(), exports());
    expect_refused("POST", url("/script-downloads"), R"({"format":"txt"})", 400, "Invalid export directory.");
    EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST(SuggestedName, KeepsWordCharactersOfAnyScript) {
    struct Case {
        std::string title, want;
    };
    const Case cases[] = {
        {"My Series: Part 2/3?", "My Series_ Part 2_3_"},
        {" . . ", "Veltrane"},
        {"Caf\u00e9 \u6f2b\u753b \u0663\u00bd", "Caf\u00e9 \u6f2b\u753b \u0663\u00bd"},
        {"e\u0301", "e_"},  // a combining mark is no word character
        {"..a.b-c..", "a.b-c"},
        {std::string(79, 'x') + " y", std::string(79, 'x') + " "},
        {"tab\there", "tab_here"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(script_downloads::suggested_name(c.title, "entire_project", "txt"), c.want + "_entire_project_script.txt")
            << c.title;
}

}  // namespace
}  // namespace kelvo
