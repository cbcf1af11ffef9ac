#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <spdlog/sinks/base_sink.h>

#include "autopilot/sim.hpp"
#include "log/log.hpp"
#include "testing/temp_dir.hpp"

using namespace kelvo;
using namespace kelvo::autopilot;

namespace {

std::vector<std::string> log_texts(const Json& project) {
    std::vector<std::string> out;
    for (const auto& e : project["autopilot"]["log"]) out.push_back(e["text"].get<std::string>());
    return out;
}

bool logged(const Json& project, const std::string& text) {
    const auto texts = log_texts(project);
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

std::ptrdiff_t position(const SimResult& r, const std::string& event) {
    auto it = std::find(r.events.begin(), r.events.end(), event);
    EXPECT_NE(it, r.events.end()) << event;
    return it - r.events.begin();
}

std::string status(const SimResult& r, int n) { return r.project["chapters"][n - 1].value("status", "draft"); }

struct RunCase {
    const char* name;
    Scenario scenario;
    const char* state;
    const char* production;
    const char* error;
    const char* last_log;
};

Scenario with(std::function<void(Scenario&)> f) {
    Scenario s;
    f(s);
    return s;
}

TEST(Run, EndsAsItsLanesDecide) {
    const RunCase cases[] = {
        {"all done", with([](Scenario&) {}), "done", "idle", "",
         "Finished. Review the motion and build the timeline on the Timeline page."},
        {"analysis fails", with([](Scenario& s) { s.chapters = 5; s.fail["analyze"] = 3; }), "error", "error",
         "Chapter 3: Analysis failed: timeout", "Stopped by a problem. Fix it, then run again to carry on."},
        {"script fails with no text", with([](Scenario& s) { s.fail["script"] = 2; }), "error", "error",
         "Chapter 2: Script generation failed: timeout", "Stopped by a problem. Fix it, then run again to carry on."},
        {"nothing to voice is a failure", with([](Scenario& s) { s.no_lines.insert(2); }), "error", "error",
         "Chapter 2: No script lines to voice", "Stopped by a problem. Fix it, then run again to carry on."},
        {"voicing fails", with([](Scenario& s) { s.fail["voice"] = 1; }), "error", "error",
         "Chapter 1: Voice generation failed: timeout", "Stopped by a problem. Fix it, then run again to carry on."},
        {"failed match is a warning", with([](Scenario& s) { s.fail["match"] = 2; }), "done", "idle", "",
         "Finished. Review the motion and build the timeline on the Timeline page."},
        {"stopped at a review", with([](Scenario& s) { s.mode = "supervised"; s.stop_at = "review"; }), "stopped", "idle",
         "", "Stopped. Run again to carry on from here."},
        {"built", with([](Scenario& s) { s.build = true; }), "done", "complete", "", "Finished. The timeline is ready."},
    };
    for (const auto& c : cases) {
        const auto r = simulate(c.scenario);
        const Json& ap = r->project["autopilot"];
        EXPECT_EQ(ap["state"], c.state) << c.name;
        EXPECT_EQ(r->project["production_status"], c.production) << c.name;
        EXPECT_EQ(r->project["production_error"], c.error) << c.name;
        EXPECT_EQ(ap["error"], c.error) << c.name;
        EXPECT_EQ(log_texts(r->project).back(), c.last_log) << c.name;
        EXPECT_EQ(ap["lanes"], Json::object()) << c.name;
        EXPECT_EQ(ap["waiting"], Json::object()) << c.name;
        EXPECT_FALSE(r->registered) << c.name;
        if (std::string(c.state) == "done") EXPECT_EQ(r->project["production_progress"], 100) << c.name;
        else EXPECT_LT(r->project["production_progress"].get<int>(), 100) << c.name;
    }
}

TEST(Run, FailedAnalysisStopsLaterChaptersButNotMatching) {
    const auto r = simulate(with([](Scenario& s) { s.chapters = 5; s.fail["analyze"] = 3; }));
    EXPECT_EQ(status(*r, 1), "voiced");
    EXPECT_EQ(status(*r, 2), "voiced");
    EXPECT_EQ(status(*r, 3), "error");
    for (int n : {4, 5}) {
        EXPECT_EQ(status(*r, n), "draft");
        EXPECT_EQ(r->project["chapters"][n - 1]["match_state"], "done");
    }
}

TEST(Run, RedoAtAReviewDoesTheStepAgain) {
    const auto r = simulate(with([](Scenario& s) {
        s.mode = "supervised";
        s.answers = {"redo", "continue", "continue"};
    }));
    const Json& ap = r->project["autopilot"];
    EXPECT_EQ(ap["state"], "done");
    EXPECT_EQ(ap["total"], 13);  // 3 chapters x 4 stages, plus the redo
    EXPECT_EQ(ap["done"], 13);
    EXPECT_TRUE(logged(r->project, "Waiting for your review of the story."));
    EXPECT_TRUE(logged(r->project, "Waiting for your review of the script."));
    EXPECT_TRUE(logged(r->project, "Doing it again, as asked."));
    EXPECT_EQ(std::count(r->events.begin(), r->events.end(), "start analyze 1"), 2);
}

TEST(Run, ContinueAllStopsAsking) {
    const auto r = simulate(with([](Scenario& s) {
        s.mode = "supervised";
        s.answers = {"continue_all"};
    }));
    const auto texts = log_texts(r->project);
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(), [](const std::string& t) { return t.starts_with("Waiting"); }), 1);
    EXPECT_EQ(r->project["autopilot"]["state"], "done");
}

TEST(Run, OverlapDecidesWhenTheNextChapterIsWritten) {
    const auto overlapped = simulate(with([](Scenario&) {}));
    EXPECT_LT(position(*overlapped, "start analyze 2"), position(*overlapped, "end voice 1"));
    const auto serial = simulate(with([](Scenario& s) { s.overlap = false; }));
    EXPECT_GT(position(*serial, "start analyze 2"), position(*serial, "end voice 1"));
}

TEST(Run, BuildRecordsTheTimeline) {
    const auto r = simulate(with([](Scenario& s) { s.build = true; }));
    const auto path = (r->data_dir / "exports" / "Sim").string();
    EXPECT_TRUE(logged(r->project, "Timeline saved to " + path + " in 0s"));
    EXPECT_EQ(r->project["export_path"], path);
    EXPECT_EQ(r->project["export_options"]["project"],
              (Json{{"target", "capcut"}, {"aspect_ratio", "16:9"}, {"project_name", "Sim"}}));
    EXPECT_EQ(r->project["export_chapter_ids"], (Json{"c1", "c2", "c3"}));
}

TEST(Run, TokenReachesTheJobsOnly) {
    const auto r = simulate(with([](Scenario& s) { s.fail["script"] = 2; }));
    ASSERT_FALSE(r->authorizations.empty());
    for (const auto& a : r->authorizations) EXPECT_EQ(a, "Bearer tk1");
    std::ifstream in(r->data_dir / "projects.json");
    std::stringstream buf;
    buf << in.rdbuf();
    EXPECT_EQ(buf.str().find("tk1"), std::string::npos);
    EXPECT_EQ(r->project.dump().find("tk1"), std::string::npos);
}

TEST(Run, ProjectDeletedMidRunEndsEverything) {
    const auto r = simulate(with([](Scenario& s) {
        s.chapters = 4;
        s.delete_at = "analyze:2";
    }));
    EXPECT_TRUE(r->project.is_null());
    EXPECT_FALSE(r->registered);
    EXPECT_EQ(std::count(r->events.begin(), r->events.end(), "start analyze 3"), 0);
}

// Memory goes back to the file when a write fails, and there the run is still going: its end is written
// again, so the project is not left busy until the next start.
TEST(Run, TheEndIsStoredEvenWhenItsFirstWriteFails) {
    struct Unblock : spdlog::sinks::base_sink<std::mutex> {
        std::filesystem::path blocker;
        void sink_it_(const spdlog::details::log_msg& msg) override {
            if (std::string_view(msg.payload.data(), msg.payload.size()).find("was not saved") != std::string_view::npos)
                std::filesystem::remove_all(blocker);
        }
        void flush_() override {}
    };
    auto unblock = std::make_shared<Unblock>();
    log::get("store")->sinks().push_back(unblock);
    const auto r = simulate(with([&](Scenario& s) {
        s.chapters = 1;
        s.before_end_write = [unblock](const std::filesystem::path& dir) {
            unblock->blocker = dir / "projects.json.tmp";
            std::filesystem::create_directories(unblock->blocker / "x");  // no write succeeds while this stands
        };
    }));
    std::erase(log::get("store")->sinks(), unblock);
    std::ifstream in(r->data_dir / "projects.json");
    const Json on_disk = Json::parse(in);
    const Json& project = on_disk.is_array() ? on_disk[0] : on_disk["sim"];
    EXPECT_EQ(project["production_status"], "idle");
    EXPECT_EQ(project["autopilot"]["state"], "done");
}

TEST(Plan, AutopilotPlanLooksForAudioInTheProjectsFolder) {
    kelvo::testing::TempDir dir;
    auto project = models::model_validate<models::Project>(Json{
        {"id", "p"}, {"title", "T"},
        {"chapters", {{{"id", "c"}, {"number", 1}, {"analysis", Json::object()},
                       {"panels", {{{"order", 1}, {"filename", "a"}, {"path", "a"}, {"file_path", "a"}}}},
                       {"segments", {{{"text", "Hi"}, {"audio_filename", "a.mp3"}, {"duration", 1.0}}}}}}}});
    PlanServices services;
    services.provider_label = [](std::string_view) { return std::optional<std::string>(); };
    services.is_cli_provider = [](std::string_view) { return false; };
    services.engine_info = [](std::string_view) { return Json{{"name", "V"}}; };
    services.check_engine = [](std::string_view) { return Json{{"ready", true}}; };
    services.default_output_folder = [](std::string_view) { return std::string(); };
    auto plan_of = [&] {
        boost::asio::io_context io;
        Json plan;
        CheckOptions options;
        options.steps = Steps{"voice"};
        boost::asio::co_spawn(io, autopilot_plan(project, models::Settings{}, options, services, dir.path()),
                              [&](std::exception_ptr e, Json p) {
                                  if (e) std::rethrow_exception(e);
                                  plan = std::move(p);
                              });
        io.run();
        return plan["chapters"][0]["stages"]["voice"].get<std::string>();
    };
    EXPECT_EQ(plan_of(), "run");  // recorded, but the file is not there
    std::filesystem::create_directories(dir.path() / "p" / "c" / "audio");
    std::ofstream(dir.path() / "p" / "c" / "audio" / "a.mp3") << "x";
    EXPECT_EQ(plan_of(), "done");
}

// The build's own refusals, before anything is stored.
TEST(Build, RefusesWhatCannotBeBuilt) {
    struct Case {
        const char* name;
        Json preview;
        std::string watermark;
        const char* error;
    };
    const Json scenes = Json::array({"s1"});
    const Case cases[] = {
        {"issues", {{"scenes", scenes}, {"issues", {"Panel 2 is missing.", "Line 3 is empty."}}}, "",
         "Panel 2 is missing. Line 3 is empty."},
        {"nothing", {{"scenes", Json::array()}, {"issues", Json::array()}}, "", "Nothing to build yet."},
        {"no audio", {{"scenes", scenes}, {"issues", Json::array()}, {"missingAudio", 3}}, "",
         "3 scenes have no narration."},
        {"watermark", {{"scenes", scenes}, {"issues", Json::array()}, {"missingAudio", 0}}, "/nonexistent/w.png",
         "The watermark image does not exist."},
    };
    for (const auto& c : cases) {
        kelvo::testing::TempDir dir;
        boost::asio::io_context io;
        store::Store store(dir.path(), io.get_executor());
        store.save_project(Json{{"id", "p"}, {"title", "T"}});
        Scenario scenario;
        SimResult result;
        auto services = fake_services(store, scenario, result, {});
        services.scene_preview = [&](const models::Project&) { return c.preview; };
        models::Settings settings;
        settings.export_defaults.watermark = c.watermark;
        std::string error;
        boost::asio::co_spawn(
            io, build_project_timeline(store, services, "p", settings, [](std::int64_t) -> boost::asio::awaitable<void> { co_return; }),
            [&](std::exception_ptr e, Json) {
                try {
                    if (e) std::rethrow_exception(e);
                } catch (const std::exception& ex) {
                    error = ex.what();
                }
            });
        io.run();
        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_TRUE(result.events.empty()) << c.name;  // the writer never started
    }
}

}  // namespace
