#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <set>
#include <stdexcept>

#include "chapter_gen.hpp"
#include "jobs_fixture.hpp"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;
using match_jobs::Progress;
using panel_match::ChapterMatch;
using panel_match::PageInfo;
using panel_match::StripMatch;

// A match per panel path: panel i of the call at rows 100·i to 100·i + 50.
ChapterMatch fake_result(const std::vector<std::string>& paths) {
    ChapterMatch result{.strip_width = 800};
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (paths[i].find("unplaced") != std::string::npos) {
            result.matches.emplace_back();
        } else {
            result.matches.push_back(StripMatch{"g1", 100.0 * i, 100.0 * i + 50, 0, 400, 0.9});
        }
    }
    return result;
}

using MatchJobs = JobsFixture;

TEST_F(MatchJobs, ChapterRouteRefusalsChangeNothing) {
    seed(project_doc("p", {{"none", 1, 0, 0}, {"no-pages", 2, 2, 0}, {"no-panels", 3, 0, 1}, {"ready", 4, 1, 1}}));
    struct Case {
        std::string target;
        int status;
        std::string detail;
    };
    const Case cases[] = {
        {"/api/projects/q/chapters/ready/match", 404, "Project not found"},
        {"/api/projects/p/chapters/gone/match", 404, "Chapter not found"},
        {"/api/projects/p/chapters/none/match", 400, "Add the raw chapter first."},
        {"/api/projects/p/chapters/no-pages/match", 400, "Add the raw chapter first."},
        {"/api/projects/p/chapters/no-panels/match", 400, "Add the cut panels first."},
    };
    const Json before = stored("p");
    for (const auto& c : cases) {
        auto answer = send("POST", c.target);
        EXPECT_EQ(answer.status, c.status) << c.target;
        EXPECT_EQ(Json::parse(answer.body_text())["detail"], c.detail) << c.target;
    }
    EXPECT_EQ(stored("p"), before);
}

TEST_F(MatchJobs, RealChapterProgressRisesToDoneAndTheResultIsLogged) {
    panel_match::testkit::TempDir dir;
    auto generated = panel_match::testkit::generate_chapter(dir.path(), {.pages = 2, .variants = false});
    Json doc = project_doc("p", {{"c", 1, 0, 0}});
    Json& c = doc["chapters"][0];
    int order = 0;
    for (const auto& page : generated.pages) {
        c["raw_pages"].push_back({{"id", page.id}, {"order", ++order}, {"filename", "g"}, {"path", "/g"},
                                  {"file_path", page.path}, {"width", page.width}, {"height", page.height}});
    }
    order = 0;
    for (const auto& panel : generated.panels) {
        c["panels"].push_back({{"id", "panel" + std::to_string(order)}, {"order", ++order}, {"filename", "p"},
                               {"path", "/p"}, {"file_path", panel.path}});
    }
    seed(doc);
    EXPECT_EQ(send_json("POST", "/api/projects/p/chapters/c/match")["chapters"][0]["match_state"], "matching");

    std::vector<std::int64_t> seen;
    Json polled;
    do {
        polled = send_json("GET", "/api/projects/p")["chapters"][0];
        const auto progress = polled["match_progress"].get<std::int64_t>();
        if (seen.empty() || seen.back() != progress) seen.push_back(progress);
    } while (polled["match_state"] == "matching");

    EXPECT_EQ(polled["match_state"], "done");
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.back(), 100);
    EXPECT_GT(seen.size(), 2u);
    std::size_t found = 0;
    for (const auto& panel : polled["panels"]) found += panel["match"].is_object();
    EXPECT_GT(found, 0u);
    EXPECT_GT(polled["strip_width"], 0);
    pump_until([&] { return log_->contains("Matched "); });  // logged once the result is on disk
    EXPECT_TRUE(log_->contains("Matched " + std::to_string(found) + " of " + std::to_string(generated.panels.size()) +
                               " panels p ch c"));
}

// The matcher waits inside the job until the test has made its change, so the change lands while it works.
TEST_F(MatchJobs, ChangesMadeWhileTheMatcherWorks) {
    struct Case {
        std::string name;
        std::function<void(Json& project)> change;
        std::string state;
        std::string error;
    };
    const Case cases[] = {
        {"other fields", [](Json& p) { p["title"] = "Renamed"; p["chapters"][0]["title"] = "Kept"; }, "done", ""},
        {"panels reordered",
         [](Json& p) {
             auto& panels = p["chapters"][0]["panels"];
             std::swap(panels[0], panels[2]);
             for (int i = 0; i < 3; ++i) panels[i]["order"] = i + 1;
         },
         "done", ""},
        {"panel added",
         [](Json& p) {
             p["chapters"][0]["panels"].push_back(
                 {{"id", "new"}, {"order", 4}, {"filename", "n"}, {"path", "/n"}, {"file_path", "/n"}});
         },
         "error", "Matching failed: The panels changed while matching. Match again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seed(project_doc("p", {{"c", 1, 3, 1}}));
        std::promise<void> release;
        auto released = release.get_future().share();
        bool entered = false;  // loop only
        workers().match_chapter = [&, released](const std::vector<PageInfo>&, const std::vector<std::string>& paths,
                                                const Progress& report) {
            report(0.5);
            on_loop(config_.loop, [&] { entered = true; });
            released.wait();
            return fake_result(paths);
        };
        app_.reset();
        EXPECT_EQ(send("POST", "/api/projects/p/chapters/c/match").status, 200);
        pump_until([&] { return entered; });

        EXPECT_EQ(chapter("p", "c")["match_progress"], 50);
        EXPECT_EQ(send("POST", "/api/projects/p/chapters/c/match").status, 409);
        Json changed = stored("p");
        c.change(changed);
        run(store_->save_project(changed).durable());
        release.set_value();
        pump_until([&] { return chapter("p", "c")["match_state"] != "matching"; });

        const Json result = chapter("p", "c");
        EXPECT_EQ(result["match_state"], c.state);
        EXPECT_EQ(result["match_error"], c.error);
        EXPECT_EQ(result["match_progress"], c.state == "done" ? 100 : 0);
        EXPECT_EQ(result.value("strip_width", 0), c.state == "done" ? 800 : 0);
        EXPECT_EQ(stored("p")["title"], c.name == "other fields" ? "Renamed" : "Series");
        for (const auto& panel : result["panels"]) {
            if (c.state == "error") {
                EXPECT_FALSE(panel.contains("match") && panel["match"].is_object());
                continue;
            }
            // Panel c-pN was the N-th path handed over, whatever its order now.
            const int n = panel["id"].get<std::string>().back() - '0';
            EXPECT_EQ(panel["match"]["top"], 100.0 * (n - 1));
        }
        if (c.name == "other fields") {
            EXPECT_EQ(result["title"], "Kept");
        }
    }
}

TEST_F(MatchJobs, FailuresEndInErrorAndLeaveTheProjectWritable) {
    struct Case {
        std::string name;
        int panels;
        std::function<ChapterMatch(const std::vector<std::string>&)> matcher;
        std::string error;
    };
    const Case cases[] = {
        {"matcher throws", 2, [](const auto&) -> ChapterMatch { throw std::runtime_error("cannot decode page"); },
         "Matching failed: cannot decode page"},
        {"no panels", 0, [](const auto& paths) { return fake_result(paths); },
         "Matching failed: Add both the raw chapter and its cut panels first."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seed(project_doc("p", {{"c", 1, c.panels, 1}}));
        fs::create_directories(config_.storage_dir / "p" / "c" / "context" / "old");
        run(store_
                ->write_chapter("p", "c", Json{{"match_state", "matching"}, {"match_progress", 7}},
                                kelvo::store::Stamp::keep)
                .durable());
        match_jobs::Workers w;
        w.match_chapter = [&](const auto&, const auto& paths, const Progress&) { return c.matcher(paths); };
        match_jobs::Context ctx{*store_, config_.storage_dir, config_.loop, w, {}};

        EXPECT_FALSE(run(match_jobs::run_match(ctx, "p", "c")));
        const Json result = chapter("p", "c");
        EXPECT_EQ(result["match_state"], "error");
        EXPECT_EQ(result["match_progress"], 0);
        EXPECT_EQ(result["match_error"], c.error);
        EXPECT_TRUE(log_->contains("Matching failed p ch c"));
        EXPECT_EQ(fs::exists(config_.storage_dir / "p" / "c" / "context"), c.panels == 0);
        // Nothing keeps the project busy: a write goes through.
        EXPECT_EQ(send("POST", "/api/projects/p/chapters/c/match").status, c.panels ? 200 : 400);
        pump_until([&] { return chapter("p", "c")["match_state"] != "matching"; });
    }
}

// A write that fails puts memory back to the file, where the chapter is still "matching": the failure must
// be written again rather than leave the chapter busy until the next start.
TEST_F(MatchJobs, TheFailureIsStoredEvenWhenItsFirstWriteFails) {
    seed(project_doc("p", {{"c", 1, 2, 1}}));
    run(store_->write_chapter("p", "c", Json{{"match_state", "matching"}}, kelvo::store::Stamp::keep).durable());
    const FailOneSave fail_once(config_.data_dir);
    match_jobs::Workers w;
    w.match_chapter = [&](const auto&, const auto&, const Progress&) -> ChapterMatch {
        fail_once.block();
        throw std::runtime_error("boom");
    };
    match_jobs::Context ctx{*store_, config_.storage_dir, config_.loop, w, {}};
    EXPECT_FALSE(run(match_jobs::run_match(ctx, "p", "c")));

    EXPECT_EQ(chapter("p", "c")["match_state"], "error");
    const Json on_disk = Json::parse(read_file(config_.data_dir / "projects.json"));
    const Json& disk_chapter = on_disk.is_array() ? on_disk[0]["chapters"][0] : on_disk["p"]["chapters"][0];
    EXPECT_EQ(disk_chapter["match_state"], "error");
    EXPECT_EQ(disk_chapter["match_error"], "Matching failed: boom");
    EXPECT_TRUE(log_->contains("Storing the matching failure failed (attempt 1 of 3)"));
}

TEST_F(MatchJobs, ProjectJobMatchesByNumberWithProgressAfterEachChapter) {
    struct Case {
        std::string name;
        std::string failing;  // chapter whose matcher throws
        std::string status;
        std::string error;
    };
    const Case cases[] = {
        {"all matched", "", "idle", ""},
        {"one fails", "c2", "error", "Chapter 2: Matching failed: boom"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seed(project_doc("p", {{"c3", 3, 1, 1}, {"c1", 1, 2, 1}, {"skipped", 4, 1, 0}, {"c2", 2, 1, 1}}));
        std::vector<std::pair<std::string, Json>> calls;  // chapter, project progress when its matcher ran
        workers().match_chapter = [&](const std::vector<PageInfo>& pages, const std::vector<std::string>& paths,
                                      const Progress&) {
            const std::string cid = pages[0].id.substr(0, 2);
            calls.emplace_back(cid, read_on_loop(config_.loop, *store_, "p", "production_progress"));
            if (cid == c.failing) throw std::runtime_error("boom");
            return fake_result(paths);
        };
        app_.reset();
        const Json answer = send_json("POST", "/api/projects/p/match", R"({"chapter_ids":["c3","skipped","c1","c2","c2","x"]})");
        EXPECT_EQ(answer["production_status"], "matching");
        EXPECT_EQ(send("POST", "/api/projects/p/chapters/c1/match").status, 409);
        pump_until([&] { return stored("p")["production_status"] != "matching"; });

        using Call = std::pair<std::string, Json>;
        EXPECT_EQ(calls, (std::vector<Call>{{"c1", 0}, {"c2", 33}, {"c3", 67}}));
        const Json project = stored("p");
        EXPECT_EQ(project["production_status"], c.status);
        EXPECT_EQ(project["production_progress"], 100);
        EXPECT_EQ(project["production_error"], c.error);
        EXPECT_EQ(chapter("p", "c3")["match_state"], "done");
        EXPECT_EQ(chapter("p", "skipped")["match_state"], "idle");
    }
}

TEST_F(MatchJobs, ProjectRouteRefusals) {
    seed(project_doc("p", {{"a", 1, 0, 1}, {"b", 2, 1, 0}}));
    struct Case {
        std::string body;
        int status;
    };
    for (const auto& c : {Case{"", 400}, Case{R"({"chapter_ids":["zzz"]})", 400}, Case{R"({"chapter_ids":"a"})", 422}}) {
        auto answer = send("POST", "/api/projects/p/match", c.body);
        EXPECT_EQ(answer.status, c.status) << c.body;
        if (c.status == 400) {
            EXPECT_EQ(Json::parse(answer.body_text())["detail"], "No chapter has both its raw chapter and cut panels yet.");
        }
    }
    EXPECT_EQ(send("POST", "/api/projects/q/match").status, 404);
    EXPECT_EQ(stored("p")["production_status"], "idle");
}

}  // namespace
}  // namespace kelvo::testing
