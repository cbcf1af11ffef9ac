#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "chapter_gen.hpp"
#include "jobs_fixture.hpp"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;
using match_jobs::Progress;
using panel_match::Distribution;
using panel_match::PageInfo;
using panel_match::StripMatch;

class Distribute : public JobsFixture {
protected:
    void SetUp() override {
        JobsFixture::SetUp();
        folder_ = base_ / "folder";
        fs::create_directories(folder_);
        for (int i = 1; i <= 3; ++i) {
            paths_.push_back((folder_ / ("cut" + std::to_string(i) + ".png")).string());
            panel_match::testkit::write_png(panel_match::testkit::textured_page(40, 30, i), paths_.back());
        }
    }

    std::string body(const std::vector<std::string>& paths, const Json& extra = Json::object()) {
        Json b{{"paths", paths}};
        b.update(extra);
        return b.dump();
    }

    std::string write_script(const std::string& text) {
        const fs::path file = base_ / "script.txt";
        std::ofstream(file, std::ios::binary) << text;
        return file.string();
    }

    fs::path folder_;
    std::vector<std::string> paths_;
};

TEST_F(Distribute, RouteRefusalsInOrder) {
    seed(project_doc("p", {{"c5", 5, 0, 0}, {"c1", 1, 0, 1}, {"c3", 3, 0, 0}}));
    const std::string missing_a = (folder_ / "nope.png").string();
    const std::string one_line = write_script("Chapter 1\n\nOnly line\n");
    struct Case {
        std::string body;
        int status;
        std::string detail;
    };
    const Case cases[] = {
        {R"({"chapter_ids":["x"]})", 422, ""},
        {body({}, {{"chapter_ids", {"x", "y"}}}), 400, "No chapters selected."},
        {body(paths_), 400, "Add the raw chapter to chapter(s) 3, 5 first."},
        {body({}, {{"chapter_ids", {"c1"}}}), 400, "No panels to add."},
        {body({paths_[0], missing_a, folder_.string()}, {{"chapter_ids", {"c1"}}}), 400,
         "2 file(s) not found, e.g. " + missing_a},
        {body(paths_, {{"chapter_ids", {"c1"}}, {"script_path", "/no/script.txt"}}), 400,
         "Script file not found: /no/script.txt"},
        {body(paths_, {{"chapter_ids", {"c1"}}, {"script_path", one_line}}), 400,
         "The script has 1 line but the folder has 3 panels. It needs exactly one line per panel, in reading order."},
    };
    for (const auto& c : cases) {
        auto answer = send("POST", "/api/projects/p/panels/distribute", c.body);
        EXPECT_EQ(answer.status, c.status) << c.body;
        if (!c.detail.empty()) {
            EXPECT_EQ(Json::parse(answer.body_text())["detail"], c.detail) << c.body;
        }
    }
    EXPECT_EQ(send("POST", "/api/projects/q/panels/distribute", body(paths_)).status, 404);
    EXPECT_EQ(stored("p")["production_status"], "idle");
}

TEST_F(Distribute, PanelsMatchesAndLinesGoToTheirChapters) {
    Json doc = project_doc("p", {{"c2", 2, 1, 1}, {"c1", 1, 1, 1}, {"other", 3, 1, 1}});
    doc["chapters"][1]["status"] = "voiced";
    doc["chapters"][1]["analysis"] = {{"story_summary", "s"}};
    seed(doc);
    std::vector<std::vector<std::string>> handed;  // chapters' page ids as the matcher got them
    std::vector<Json> progress_at_import;
    workers().distribute = [&](const std::vector<std::vector<PageInfo>>& chapters, const std::vector<std::string>& paths,
                               const Progress& report) {
        for (const auto& pages : chapters) handed.push_back({pages.at(0).id});
        report(0.5);
        return Distribution{.strip_widths = {700, 900},
                            .chapter_of = {0, 1, 0},
                            .matches = {StripMatch{"c1-g1", 1, 2, 3, 4, 0.5}, std::nullopt, std::nullopt}};
    };
    auto real_import = workers().import_panel;
    workers().import_panel = [&, real_import](const fs::path& storage, std::string_view pid, std::string_view cid,
                                              const fs::path& src, std::string_view idx) {
        progress_at_import.push_back(read_on_loop(config_.loop, *store_, "p", "production_progress"));
        // Another writer changes the project while the job works.
        on_loop(config_.loop, [&] { store_->patch_project("p", Json{{"title", "Renamed"}}); });
        return real_import(storage, pid, cid, src, idx);
    };
    const std::string script = write_script("Ch. 1\nline one\n\n  line two \nline three\n");

    const Json answer = send_json("POST", "/api/projects/p/panels/distribute",
                                  body(paths_, {{"chapter_ids", {"c2", "c1"}}, {"script_path", script}}));
    EXPECT_EQ(answer["production_status"], "matching");
    EXPECT_EQ(send("POST", "/api/projects/p/panels/distribute", body(paths_)).status, 409);
    pump_until([&] { return stored("p")["production_status"] != "matching"; });

    EXPECT_EQ(handed, (std::vector<std::vector<std::string>>{{"c1-g1"}, {"c2-g1"}}));
    EXPECT_EQ(progress_at_import, (std::vector<Json>{40, 86, 93}));
    const Json project = stored("p");
    EXPECT_EQ(project["production_status"], "idle");
    EXPECT_EQ(project["production_progress"], 100);
    EXPECT_EQ(project["production_error"], "");
    EXPECT_EQ(project["title"], "Renamed");
    EXPECT_EQ(project["full_script"], (Json{"line one", "line two", "line three"}));

    struct Want {
        std::string cid;
        std::vector<std::string> lines;
        int strip_width;
        std::string status;
    };
    for (const auto& w : {Want{"c1", {"line one", "line three"}, 700, "analyzed"}, Want{"c2", {"line two"}, 900, "draft"}}) {
        SCOPED_TRACE(w.cid);
        const Json c = chapter("p", w.cid);
        ASSERT_EQ(c["panels"].size(), w.lines.size());
        EXPECT_EQ(c["strip_width"], w.strip_width);
        EXPECT_EQ(c["match_state"], "done");
        EXPECT_EQ(c["match_progress"], 100);
        EXPECT_EQ(c["status"], w.status);
        for (std::size_t i = 0; i < w.lines.size(); ++i) {
            const Json& panel = c["panels"][i];
            EXPECT_EQ(panel["order"], i + 1);
            EXPECT_TRUE(panel["filename"].get<std::string>().starts_with("panel_" + std::to_string(i + 1) + "_"));
            EXPECT_TRUE(fs::is_regular_file(panel["file_path"].get<std::string>()));
            EXPECT_EQ(c["segments"][i]["text"], w.lines[i]);
            EXPECT_EQ(c["segments"][i]["panel_order"], i + 1);
            EXPECT_EQ(c["segments"][i]["origin"], "imported");
        }
    }
    EXPECT_EQ(chapter("p", "c1")["panels"][0]["match"]["page_id"], "c1-g1");
    EXPECT_TRUE(chapter("p", "c1")["panels"][1]["match"].is_null());
    EXPECT_EQ(chapter("p", "other")["panels"].size(), 1u);
    pump_until([&] { return log_->contains("Split "); });  // logged once the result is on disk
    EXPECT_TRUE(log_->contains("Split 3 panels across 2 chapters p"));
}

TEST_F(Distribute, AFailedImportLeavesTheChaptersAsTheyWere) {
    seed(project_doc("p", {{"c1", 1, 2, 1}}));
    const Json before = chapter("p", "c1");
    workers().distribute = [](const auto&, const std::vector<std::string>& paths, const Progress&) {
        return Distribution{.strip_widths = {700}, .chapter_of = std::vector<std::size_t>(paths.size(), 0),
                            .matches = std::vector<std::optional<StripMatch>>(paths.size())};
    };
    int imports = 0;
    auto real_import = workers().import_panel;
    workers().import_panel = [&, real_import](const fs::path& storage, std::string_view pid, std::string_view cid,
                                              const fs::path& src, std::string_view idx) {
        if (++imports == 2) throw std::runtime_error("cannot identify image file");
        return real_import(storage, pid, cid, src, idx);
    };
    EXPECT_EQ(send("POST", "/api/projects/p/panels/distribute", body(paths_)).status, 200);
    pump_until([&] { return stored("p")["production_status"] != "matching"; });

    const Json project = stored("p");
    EXPECT_EQ(project["production_status"], "error");
    EXPECT_EQ(project["production_error"], "Splitting the panels failed: cannot identify image file");
    EXPECT_EQ(project["production_progress"], 86);
    EXPECT_EQ(chapter("p", "c1"), before);
    EXPECT_TRUE(log_->contains("Splitting panels failed p"));
    // The project is free again.
    EXPECT_NE(send("POST", "/api/projects/p/panels/distribute", body({})).status, 409);
}

}  // namespace
}  // namespace kelvo::testing
