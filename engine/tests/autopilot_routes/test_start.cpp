// Starting runs through the engine's routes and the distribution's hand-over, with scripted jobs.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "autopilot_routes/routes.hpp"
#include "imaging/codec.hpp"
#include "story_jobs/story_jobs.hpp"
#include "testing/fake_peer.hpp"
#include "autopilot/sim.hpp"
#include "jobs_fixture.hpp"
#include "httpd/json.hpp"
#include "models/record.hpp"

namespace kelvo::testing {
namespace {

namespace asio = boost::asio;
namespace ap = autopilot;

constexpr const char* kBusyGuard = "This project is processing. Wait for the current job to finish before changing it.";
constexpr const char* kAlreadyRunning = "A project job is already running.";
constexpr const char* kSignIn = "Sign in with a verified Firebase account to use cloud chapters.";

class AutopilotStart : public JobsFixture {
protected:
    void SetUp() override {
        JobsFixture::SetUp();
        config_.seams.starter_setup = [this](ap::Starter& s) {
            s.checks = ap::fake_checks();
            s.services = ap::fake_services(*store_, scenario_, result_, {});
            if (adjust_) adjust_(s);
            starter_ = &s;
        };
        settings(Json{{"llm_provider", "gemini"}, {"llm_model", "m"}, {"gemini_api_key", "key-55"}});
    }
    void TearDown() override {
        // Runs still registered are stopped and let end, so no task outlives the store.
        for (auto& [pid, run] : runs_) std::dynamic_pointer_cast<ap::Run>(run)->stop().set();
        pump_until([&] { return runs_.empty(); });
        JobsFixture::TearDown();
    }

    void settings(Json doc, const std::string& mode = "automated", bool build = true) {
        doc["automation"] = {{"mode", mode}, {"build_timeline", build}, {"overlap_voice", true}};
        run(store_->save_settings(doc).durable());
    }

    /// A project "p" of `n` chapters, each with two panels and a raw page.
    void seed_chapters(int n, const Json& extra = Json::object()) {
        std::vector<std::tuple<std::string, int, int, int>> chapters;
        for (int i = 1; i <= n; ++i) chapters.emplace_back("c" + std::to_string(i), i, 2, 1);
        Json doc = project_doc("p", chapters);
        doc.update(extra);
        seed(doc);
    }

    httpd::Response post(const std::string& target, const std::string& body = {},
                         const std::string& authorization = "Bearer tk1") {
        std::vector<std::pair<std::string, std::string>> headers;
        if (!authorization.empty()) headers.emplace_back("Authorization", authorization);
        return send("POST", target, body, headers);
    }
    static std::string detail(const httpd::Response& r) { return Json::parse(r.body_text())["detail"].get<std::string>(); }

    /// Sends a request without waiting for its answer.
    std::future<httpd::Response> send_later(std::string method, std::string target,
                                            std::vector<std::pair<std::string, std::string>> headers = {}) {
        auto request = std::make_shared<httpd::Request>(httpd::make_request(std::move(method), std::move(target), {}, std::move(headers)));
        auto& application = app();
        return asio::co_spawn(
            io_, [request, &application]() -> asio::awaitable<httpd::Response> { co_return co_await application.handle(*request); },
            asio::use_future);
    }

    void wait_for_end(const std::string& pid = "p") {
        pump_until([&] { return !runs_.contains(pid); });
        pump_until([&] {
            const auto state = stored(pid)["autopilot"]["state"];
            return state != "running" && state != "stopping";
        });
    }
    Json last_log(const std::string& pid = "p") { return stored(pid)["autopilot"]["log"].back(); }

    /// Makes every plan wait until `gate` is cancelled; `planning` counts the plans begun.
    void gate_plans(std::shared_ptr<asio::steady_timer> gate, int& planning) {
        adjust_ = [gate, &planning](ap::Starter& s) {
            s.plan = [gate, &planning, &s](models::Project project, models::Settings settings,
                                           ap::CheckOptions options) -> asio::awaitable<ap::Json> {
                ++planning;
                boost::system::error_code ignored;
                co_await gate->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
                co_return ap::check(project, settings, options, s.checks);
            };
        };
    }

    ap::Scenario scenario_;
    ap::SimResult result_;
    std::function<void(ap::Starter&)> adjust_;
    ap::Starter* starter_ = nullptr;
};

TEST_F(AutopilotStart, StartWritesTheOpeningRecordAndTheRunGoesToItsEnd) {
    Json old_log = Json::array();
    for (int i = 0; i < 250; ++i) old_log.push_back({{"at", "t"}, {"chapter", nullptr}, {"stage", "run"}, {"level", "info"}, {"text", std::to_string(i)}});
    seed_chapters(3, {{"export_path", "/old"}, {"autopilot", {{"state", "done"}, {"log", old_log}}}});

    auto answer = post("/api/projects/p/autopilot");
    ASSERT_EQ(answer.status, 200) << answer.body_text();
    const Json project = Json::parse(answer.body_text());
    EXPECT_EQ(project["production_status"], "running");
    EXPECT_EQ(project["production_progress"], 0);
    EXPECT_EQ(project["production_error"], "");
    EXPECT_EQ(project["export_path"], "");
    const Json& record = project["autopilot"];
    EXPECT_EQ(record["state"], "running");
    EXPECT_EQ(record["total"], 13);
    EXPECT_EQ(record["chapter_ids"], (Json{"c1", "c2", "c3"}));
    EXPECT_EQ(record["steps"], (Json{"match", "analyze", "script", "voice", "build"}));
    EXPECT_EQ(record["build"], true);
    EXPECT_EQ(record["mode"], "automated");
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"state", "started_at", "finished_at", "chapter_ids", "steps", "plan", "build",
                                              "redo", "lanes", "mode", "waiting", "done", "total", "error", "log"}));
    ASSERT_EQ(record["log"].size(), 200u);
    EXPECT_EQ(record["log"][0]["text"], "51");
    EXPECT_EQ(record["log"].back()["text"],
              "Started on 3 chapters: 3 to match, 3 to analyze, 3 to script, 3 to voice, then the timeline.");
    EXPECT_LE(record["log"].back()["at"].get<std::string>(), record["started_at"].get<std::string>());
    EXPECT_TRUE(runs_.contains("p"));

    // A second start meets the busy guard; the start itself refuses a busy project on its own.
    auto again = post("/api/projects/p/autopilot");
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(detail(again), kBusyGuard);

    wait_for_end();
    const Json end = stored("p");
    EXPECT_EQ(end["autopilot"]["state"], "done");
    EXPECT_EQ(end["production_status"], "complete");
    EXPECT_EQ(last_log()["text"], "Finished. The timeline is ready.");
    EXPECT_EQ(result_.authorizations, (std::vector<std::string>(6, "Bearer tk1")));
}

TEST_F(AutopilotStart, RefusalsWriteNothing) {
    seed_chapters(2, {{"export_path", "/old"}});
    Json busy_doc = stored("p");
    busy_doc["id"] = "busy";
    busy_doc["chapters"][1]["status"] = "voicing";
    seed(busy_doc);
    Json matching = stored("p");
    matching["id"] = "matching";
    matching["production_status"] = "matching";
    seed(matching);
    seed(Json{{"id", "empty"}, {"title", "Empty"}, {"chapters", Json::array()}});
    app();
    ASSERT_NE(starter_, nullptr);

    struct Case {
        std::string pid;
        std::string authorization;
        std::vector<std::string> steps;
        int status;
        std::string detail;
    };
    const std::vector<std::string> all(ap::ALL_STEPS.begin(), ap::ALL_STEPS.end());
    const Case cases[] = {
        {"nope", "Bearer tk1", all, 404, "Project not found"},
        {"busy", "Bearer tk1", all, 409, kAlreadyRunning},
        {"matching", "Bearer tk1", all, 409, kAlreadyRunning},
        {"empty", "Bearer tk1", all, 400, "Add a chapter first."},
        // Without a sign-in, only a run that never asks the cloud service may start.
        {"p", "", all, 401, kSignIn},
        {"p", "Basic x", {"match", "analyze"}, 401, kSignIn},
    };
    const Json before = store_->all_projects();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pid + " " + c.authorization);
        try {
            run(ap::start_autopilot(*starter_, c.pid, {}, c.steps, c.authorization));
            ADD_FAILURE() << "started";
        } catch (const HttpError& e) {
            EXPECT_EQ(e.status(), c.status);
            EXPECT_EQ(e.detail(), c.detail);
        }
    }
    EXPECT_EQ(store_->all_projects(), before);
    EXPECT_TRUE(runs_.empty());

    // Matching alone needs no sign-in, and leaves the finished export alone.
    auto project = run(ap::start_autopilot(*starter_, "p", {}, {"match"}, ""));
    EXPECT_EQ(project.autopilot.log.back()["text"], "Started on 2 chapters: 2 to match.");
    EXPECT_EQ(project.autopilot.log.size(), 1u);
    EXPECT_EQ(project.export_path, "/old");
    wait_for_end();

    // A plan with two problems answers them as one text, a blank between them.
    seed(project_doc("two", {{"a", 1, 0, 0}, {"b", 2, 0, 0}}));
    const Json plan = Json::parse(send("GET", "/api/projects/two/autopilot/plan").body_text());
    ASSERT_EQ(plan["problems"].size(), 2u);
    auto refused = post("/api/projects/two/autopilot", R"({"redo":true})");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(detail(refused), plan["problems"][0].get<std::string>() + " " + plan["problems"][1].get<std::string>());
    EXPECT_EQ(stored("two")["production_status"], "idle");
}

TEST_F(AutopilotStart, StopEndsTheRunAfterItsStep) {
    settings(Json{{"llm_provider", "gemini"}, {"llm_model", "m"}, {"gemini_api_key", "k"}}, "supervised");
    seed_chapters(2, {{"production_status", "running"}});
    // A record that says "running" with no run behind it is left alone.
    auto none = post("/api/projects/p/autopilot/stop");
    EXPECT_EQ(none.status, 409);
    EXPECT_EQ(detail(none), "The autopilot isn't running.");
    EXPECT_EQ(post("/api/projects/q/autopilot/stop").status, 409);
    run(store_->patch_project("p", Json{{"production_status", "idle"}}).durable());

    ASSERT_EQ(post("/api/projects/p/autopilot").status, 200);
    pump_until([&] { return !stored("p")["autopilot"]["waiting"].empty(); });
    auto stopped = post("/api/projects/p/autopilot/stop");
    ASSERT_EQ(stopped.status, 200) << stopped.body_text();
    const Json answer = Json::parse(stopped.body_text());
    EXPECT_EQ(answer["autopilot"]["state"], "stopping");
    const Json& entry = answer["autopilot"]["log"].back();
    EXPECT_EQ(entry["stage"], "run");
    EXPECT_EQ(entry["level"], "warn");
    EXPECT_EQ(entry["chapter"], nullptr);
    EXPECT_EQ(entry["text"], "Stopping after the current step\u2026");
    wait_for_end();
    EXPECT_EQ(stored("p")["autopilot"]["state"], "stopped");
    EXPECT_EQ(stored("p")["production_status"], "idle");
    // Once the run is gone a stop changes nothing, so a finished record is never made "stopping".
    const Json finished = stored("p");
    EXPECT_EQ(post("/api/projects/p/autopilot/stop").status, 409);
    EXPECT_EQ(stored("p"), finished);
}

TEST_F(AutopilotStart, ReviewAnswers) {
    settings(Json{{"llm_provider", "gemini"}, {"llm_model", "m"}, {"gemini_api_key", "k"}}, "supervised", false);
    seed_chapters(2);
    auto none = post("/api/projects/p/autopilot/review", R"({"action":"continue"})");
    EXPECT_EQ(none.status, 409);
    EXPECT_EQ(detail(none), "Nothing is waiting for a review.");

    ASSERT_EQ(post("/api/projects/p/autopilot").status, 200);
    EXPECT_EQ(post("/api/projects/p/autopilot/review", R"({"action":"skip"})").status, 422);
    EXPECT_EQ(post("/api/projects/p/autopilot/review", R"({"action":3})").status, 422);
    pump_until([&] { return !stored("p")["autopilot"]["waiting"].empty(); });
    // Without a body the answer is "continue", and the route itself writes nothing.
    const Json waiting = stored("p");
    auto next = post("/api/projects/p/autopilot/review");
    ASSERT_EQ(next.status, 200);
    EXPECT_EQ(Json::parse(next.body_text())["autopilot"], waiting["autopilot"]);
    pump_until([&] { return stored("p")["autopilot"]["waiting"].value("stage", "") == "script"; });
    auto all = post("/api/projects/p/autopilot/review", R"({"action":"continue_all"})");
    ASSERT_EQ(all.status, 200);
    const Json answer = Json::parse(all.body_text());
    EXPECT_EQ(answer["autopilot"]["mode"], "automated");
    EXPECT_EQ(answer["autopilot"]["log"].back()["text"], "Carrying on without stopping for reviews.");
    EXPECT_EQ(answer["autopilot"]["log"].back()["level"], "info");
    wait_for_end();
    const Json end = stored("p");
    EXPECT_EQ(end["autopilot"]["state"], "done");
    int reviews = 0;
    for (const auto& e : end["autopilot"]["log"])
        reviews += e["text"].get<std::string>().starts_with("Waiting for your review") ? 1 : 0;
    EXPECT_EQ(reviews, 2);  // the story, then the script of chapter 1; none after "continue_all"
    auto late = post("/api/projects/p/autopilot/review", R"({"action":"continue"})");
    EXPECT_EQ(late.status, 409);
}

TEST_F(AutopilotStart, RunOfChosenSteps) {
    seed_chapters(2);
    struct Case {
        std::string pid;
        std::string body;
        int status;
        std::string detail;
    };
    const Case refusals[] = {
        {"p", "", 422, ""},
        {"p", R"({"analyze":"x"})", 422, ""},
        {"nope", R"({"analyze":false,"script":false,"voice":false})", 400, "Pick at least one step to run."},
        {"p", R"({"analyze":false,"script":false,"voice":false})", 400, "Pick at least one step to run."},
    };
    for (const auto& c : refusals) {
        auto r = post("/api/projects/" + c.pid + "/run", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        if (!c.detail.empty()) {
            EXPECT_EQ(detail(r), c.detail);
        }
    }
    auto started = post("/api/projects/p/run", R"({"analyze":true,"script":false,"voice":false})");
    ASSERT_EQ(started.status, 200) << started.body_text();
    const Json record = Json::parse(started.body_text())["autopilot"];
    EXPECT_EQ(record["steps"], (Json{"match", "analyze"}));
    EXPECT_EQ(record["build"], false);
    EXPECT_EQ(record["log"].back()["text"], "Started on 2 chapters: 2 to match, 2 to analyze.");
    wait_for_end();
    auto voice = post("/api/projects/p/run", R"({"analyze":false,"script":true,"voice":true,"chapter_ids":["c2"]})");
    ASSERT_EQ(voice.status, 200) << voice.body_text();
    EXPECT_EQ(Json::parse(voice.body_text())["autopilot"]["steps"], (Json{"script", "voice"}));
    EXPECT_EQ(Json::parse(voice.body_text())["autopilot"]["chapter_ids"], (Json{"c2"}));
}

TEST_F(AutopilotStart, SeriesScriptIsAppliedBeforeThePlan) {
    settings(Json{{"llm_provider", "gemini"}, {"llm_model", "m"}, {"gemini_api_key", "k"}, {"narration_mode", "rewrite"}});
    seed_chapters(3, {{"full_script", {"one", "two", "three", "four"}}});
    // Chapters 1 and 2 take the series script's lines, as the script module would give them.
    adjust_ = [](ap::Starter& s) {
        s.apply_full_script = [](models::Project& project) {
            std::vector<std::int64_t> applied;
            for (auto& c : project.chapters) {
                if (c.number > 2) continue;
                for (const auto& p : c.panels) {
                    models::ScriptSegment line;
                    line.id = c.id + "-" + std::to_string(p.order);
                    line.panel_order = p.order;
                    line.text = "line";
                    line.source_text = "line";
                    line.origin = "imported";
                    c.segments.push_back(line);
                }
                applied.push_back(c.number);
            }
            project.export_path = "";
            return applied;
        };
    };
    const Json before = stored("p");
    auto plan = send("GET", "/api/projects/p/autopilot/plan?redo=true");
    ASSERT_EQ(plan.status, 200) << plan.body_text();
    const Json shown = Json::parse(plan.body_text());
    EXPECT_EQ(shown["redo"], true);
    EXPECT_EQ(shown["chapters"][0]["stages"]["script"], "run");
    EXPECT_EQ(shown["chapters"][1]["stages"]["script"], "run");
    EXPECT_EQ(shown["chapters"][2]["stages"]["script"], "blocked");
    EXPECT_EQ(stored("p"), before);
    EXPECT_EQ(send("GET", "/api/projects/p/autopilot/plan?redo=maybe").status, 422);
    EXPECT_EQ(send("GET", "/api/projects/q/autopilot/plan").status, 404);

    // A plan that is not ready keeps the lines saved before it.
    auto refused = post("/api/projects/p/autopilot");
    ASSERT_EQ(refused.status, 400) << refused.body_text();
    EXPECT_EQ(detail(refused), "Chapter 3 needs its old script imported (rewrite mode), one line per panel.");
    EXPECT_EQ(stored("p")["chapters"][0]["segments"].size(), 2u);
    EXPECT_EQ(stored("p")["production_status"], "idle");

    seed(before);
    auto started = post("/api/projects/p/autopilot", R"({"chapter_ids":["c1","c2"]})");
    ASSERT_EQ(started.status, 200) << started.body_text();
    const std::string opening = Json::parse(started.body_text())["autopilot"]["log"].back()["text"];
    EXPECT_TRUE(opening.ends_with(". Chapter(s) 1, 2 got their lines from the series script.")) << opening;
}

TEST_F(AutopilotStart, TwoStartsAtOnceRegisterOneRun) {
    seed_chapters(2);
    // A plan that waits until it is let go, so the second start plans while the first is still planning.
    auto gate = std::make_shared<asio::steady_timer>(io_, asio::steady_timer::time_point::max());
    int planning = 0;
    gate_plans(gate, planning);
    app();
    std::vector<std::future<models::Project>> starts;
    for (int i = 0; i < 2; ++i)
        starts.push_back(asio::co_spawn(io_, ap::start_autopilot(*starter_, "p", {}, {"match"}, ""), asio::use_future));
    pump_until([&] { return planning == 2; });
    gate->cancel();
    int started = 0, refused = 0;
    for (auto& f : starts) {
        pump_until([&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        try {
            f.get();
            ++started;
        } catch (const HttpError& e) {
            EXPECT_EQ(e.detail(), kAlreadyRunning);
            ++refused;
        }
    }
    EXPECT_EQ(started, 1);
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(runs_.size(), 1u);
}

TEST_F(AutopilotStart, TheAnswerIsTheStoredProjectWithItsOpeningRecord) {
    // A document as the engine writes it (every field present), with text that needs escaping, so that the
    // answer can be compared byte for byte with the project answer of the stored document.
    Json old_log = Json::array({{{"at", "t"}, {"chapter", nullptr}, {"stage", "run"}, {"level", "info"}, {"text", "old"}}});
    seed_chapters(3, {{"title", "Tôme \"1\"\n\u00e9"}, {"export_path", "/old"}, {"autopilot", {{"log", old_log}}}});
    Json before = models::model_dump(models::model_validate<models::Project>(stored("p")));
    before["chapters"][1]["segments"] = Json::array({{{"id", "s1"}, {"text", "Ligne \u2026 \"quoted\""}, {"duration", 1.25}}});
    before["chapters"][1] = models::model_dump(models::model_validate<models::Chapter>(before["chapters"][1]));
    seed(before);

    auto answer = post("/api/projects/p/autopilot");
    ASSERT_EQ(answer.status, 200) << answer.body_text();
    const Json got = Json::parse(answer.body_text());
    EXPECT_EQ(got["autopilot"]["log"].size(), 2u);
    Json expected = before;
    for (const char* key : {"production_status", "production_progress", "production_error", "autopilot", "export_path"})
        expected[key] = got[key];
    EXPECT_EQ(answer.body_text(), httpd::json_text(models::model_dump(models::model_validate<models::Project>(expected))));
}

TEST_F(AutopilotStart, AChangeMadeWhileThePlanIsWorkedOutIsInTheAnswer) {
    seed_chapters(2);
    auto gate = std::make_shared<asio::steady_timer>(io_, asio::steady_timer::time_point::max());
    int planning = 0;
    gate_plans(gate, planning);
    auto start = send_later("POST", "/api/projects/p/autopilot", {{"Authorization", "Bearer tk1"}});
    pump_until([&] { return planning == 1; });
    run(store_->write_chapter("p", "c2", Json{{"title", "Renamed meanwhile"}}, kelvo::store::Stamp::keep).durable());
    gate->cancel();
    pump_until([&] { return start.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    const auto answer = start.get();
    ASSERT_EQ(answer.status, 200) << answer.body_text();
    const Json got = Json::parse(answer.body_text());
    EXPECT_EQ(got["chapters"][1]["title"], "Renamed meanwhile");
    EXPECT_EQ(got["production_status"], "running");
    EXPECT_EQ(stored("p")["chapters"][1]["title"], "Renamed meanwhile");
}

class HandOver : public AutopilotStart {
protected:
    void SetUp() override {
        AutopilotStart::SetUp();
        workers().distribute = [](const std::vector<std::vector<panel_match::PageInfo>>& chapters,
                                  const std::vector<std::string>& paths, const match_jobs::Progress&) {
            panel_match::Distribution d;
            for (std::size_t i = 0; i < chapters.size(); ++i) d.strip_widths.push_back(700);
            for (std::size_t i = 0; i < paths.size(); ++i) {
                d.chapter_of.push_back(i % chapters.size());
                d.matches.push_back(std::nullopt);
            }
            return d;
        };
        workers().import_panel = [](const std::filesystem::path&, std::string_view, std::string_view cid,
                                    const std::filesystem::path& src, std::string_view idx) {
            return panels::PanelFile{"panel_" + std::string(idx) + ".png", "/api/static/" + std::string(cid),
                                     src.string()};
        };
        panel_ = base_ / "cut.png";
        std::ofstream(panel_) << "x";
    }

    httpd::Response distribute(const std::string& authorization, const Json& chapters = Json{"c1", "c2"}) {
        const Json body{{"paths", {panel_.string(), panel_.string()}}, {"chapter_ids", chapters}, {"then_run", true}};
        return post("/api/projects/p/panels/distribute", body.dump(), authorization);
    }

    std::filesystem::path panel_;
};

TEST_F(HandOver, ADistributionRunsOnWithItsRequestsSignIn) {
    seed_chapters(3);
    ASSERT_EQ(distribute("Bearer tk1").status, 200);
    pump_until([&] { return runs_.contains("p"); });
    EXPECT_EQ(stored("p")["production_status"], "running");
    const Json record = stored("p")["autopilot"];
    EXPECT_EQ(record["state"], "running");
    // The whole project, not only the chapters just filled; their matching counts as done.
    EXPECT_EQ(record["chapter_ids"], (Json{"c1", "c2", "c3"}));
    EXPECT_EQ(record["plan"]["c1"]["match"], "done");
    EXPECT_EQ(record["plan"]["c3"]["match"], "run");
    wait_for_end();
    EXPECT_EQ(stored("p")["autopilot"]["state"], "done");
    for (const auto& a : result_.authorizations) EXPECT_EQ(a, "Bearer tk1");
    EXPECT_EQ(result_.authorizations.size(), 6u);
}

TEST_F(HandOver, ARefusedStartIsTheProjectsError) {
    seed_chapters(3);
    ASSERT_EQ(distribute("").status, 200);
    pump_until([&] { return stored("p")["production_status"] == "error"; });
    const Json project = stored("p");
    EXPECT_EQ(project["production_error"], std::string("The autopilot didn't start: ") + kSignIn);
    EXPECT_EQ(project["production_progress"], 100);
    EXPECT_EQ(models::model_validate<models::Project>(project).autopilot.state, "idle");
    EXPECT_TRUE(runs_.empty());
}

TEST_F(HandOver, ARouteStartDuringTheHandOverWaitsAndIsRefused) {
    seed_chapters(3);
    auto gate = std::make_shared<asio::steady_timer>(io_, asio::steady_timer::time_point::max());
    int planning = 0;
    gate_plans(gate, planning);
    ASSERT_EQ(distribute("Bearer tk1").status, 200);
    pump_until([&] { return planning == 1; });
    // The distribution is done and planning its run: the project is idle, yet a start must not pass.
    EXPECT_EQ(stored("p")["production_status"], "idle");
    auto route = send_later("POST", "/api/projects/p/autopilot", {{"Authorization", "Bearer tk2"}});
    for (int i = 0; i < 50; ++i) {
        if (io_.stopped()) io_.restart();
        io_.poll_one();
    }
    EXPECT_EQ(planning, 1);
    gate->cancel();
    pump_until([&] { return route.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    const auto answer = route.get();
    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(detail(answer), kBusyGuard);
    EXPECT_EQ(runs_.size(), 1u);
    EXPECT_EQ(stored("p")["production_status"], "running");
    EXPECT_EQ(stored("p")["production_error"], "");
}

// The sign-in reaches the cloud service from the request that started the run, then from the newest
// request to the project; it is written nowhere.
TEST_F(AutopilotStart, LaterSignInsReachTheCloudJobs) {
    FakePeer cloud;
    ::setenv("VARAVEDA_EMULATORS", "1", 1);
    ::setenv("VARAVEDA_CLOUD_API_URL", cloud.base_url().c_str(), 1);
    cloud.on("GET", "/account", Reply::json(R"({"uid":"u1"})"));
    cloud.on("POST", "/analysis", Reply::json(R"({"analysis":{"story_summary":"Hero wakes.","characters":[{"name":"Aki"}],
        "beats":[{"panel_order":1,"description":"a"},{"panel_order":2,"description":"b"}]},"receipt_id":"r1",
        "cast":[{"name":"Aki"}],"panel_keys":["k1","k2"]})"));
    cloud.on("POST", "/script", Reply::json(R"({"segments":[{"panel_order":1,"text":"One."},{"panel_order":2,"text":"Two."}]})"));
    auto lines = std::make_shared<LogLines>();
    for (const char* name : {"server", "autopilot", "story_jobs", "store", "cloud_client"}) log::get(name)->sinks().push_back(lines);

    const imaging::Image picture(8, 12, 3, 120);
    const auto png = imaging::encode_png(picture);
    const auto file = base_ / "panel.png";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), png.size());
    seed_chapters(1);
    Json doc = stored("p");
    for (auto& panel : doc["chapters"][0]["panels"]) panel["file_path"] = file.string();
    seed(doc);
    settings(Json{{"llm_provider", "gemini"}, {"llm_model", "m"}, {"gemini_api_key", "key-55"}}, "supervised", false);
    story_jobs::Context stories{*store_, io_.get_executor()};
    adjust_ = [&stories](ap::Starter& s) {
        s.services.run_analysis = [&stories](std::string pid, std::string cid, std::string authorization) {
            return story_jobs::run_analysis(stories, std::move(pid), std::move(cid), std::move(authorization));
        };
        s.services.run_script = [&stories](std::string pid, std::string cid, std::string authorization) {
            return story_jobs::run_script(stories, std::move(pid), std::move(cid), std::move(authorization));
        };
    };

    ASSERT_EQ(post("/api/projects/p/autopilot", {}, "Bearer tk1").status, 200);
    pump_until([&] { return !stored("p")["autopilot"]["waiting"].empty(); });
    EXPECT_EQ(send("GET", "/api/projects/p", {}, {{"Authorization", "Bearer tk2"}}).status, 200);
    // Other projects' requests and tokens that are no bearer tokens change nothing.
    EXPECT_EQ(send("GET", "/api/projects/other", {}, {{"Authorization", "Bearer tk3"}}).status, 404);
    EXPECT_EQ(send("GET", "/api/projects/p", {}, {{"Authorization", "tk4"}}).status, 200);
    ASSERT_EQ(post("/api/projects/p/autopilot/review", R"({"action":"continue_all"})", "").status, 200);
    wait_for_end();
    EXPECT_EQ(stored("p")["autopilot"]["state"], "done") << stored("p")["autopilot"]["log"].dump();

    const auto analysis = cloud.requests_to("/analysis");
    const auto script = cloud.requests_to("/script");
    ASSERT_EQ(analysis.size(), 1u);
    ASSERT_EQ(script.size(), 1u);
    EXPECT_EQ(analysis[0].header("Authorization"), "Bearer tk1");
    EXPECT_EQ(script[0].header("Authorization"), "Bearer tk2");
    app_.reset();
    const std::string written = read_file(config_.data_dir / "projects.json");
    for (const char* token : {"tk1", "tk2"}) {
        EXPECT_EQ(written.find(token), std::string::npos);
        for (const auto& line : lines->lines()) EXPECT_EQ(line.find(token), std::string::npos) << line;
    }
    for (const char* name : {"server", "autopilot", "story_jobs", "store", "cloud_client"}) std::erase(log::get(name)->sinks(), lines);
    ::unsetenv("VARAVEDA_EMULATORS");
    ::unsetenv("VARAVEDA_CLOUD_API_URL");
}

}  // namespace
}  // namespace kelvo::testing
