// The analysis and script routes and jobs against a fake cloud service on 127.0.0.1, with real panel files.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "imaging/codec.hpp"
#include "jobs_fixture.hpp"
#include "story_jobs/failures.hpp"
#include "story_jobs/story_jobs.hpp"
#include "testing/fake_peer.hpp"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSignIn = "Sign in with a verified Firebase account to use cloud chapters.";
constexpr const char* kNoModel = "Choose a model and save its API key in Settings first.";
constexpr const char* kUnexpected = "The cloud service sent a reply in an unexpected form.";
constexpr const char* kToken = "Bearer tok-77";

// An analysis reply for panels 1..n in the given beat order.
Json analysis_reply(const std::vector<int>& beats, const std::string& summary = "Hero wakes.",
                    const std::string& receipt = "r-new") {
    Json reply{{"analysis",
                {{"genre_detected", "action"},
                 {"story_summary", summary},
                 {"characters", Json::array({{{"name", "Aki"}, {"role", "hero"}}})},
                 {"beats", Json::array()}}},
               {"receipt_id", receipt},
               {"cast", Json::array({{{"name", "Aki"}, {"aliases", {"A"}}}, {{"name", "Bo"}}})},
               {"panel_keys", Json::array()}};
    for (int order : beats) {
        reply["analysis"]["beats"].push_back({{"panel_order", order}, {"description", "beat " + std::to_string(order)}});
        reply["panel_keys"].push_back("k" + std::to_string(order));
    }
    return reply;
}

class StoryJobs : public JobsFixture {
protected:
    void SetUp() override {
        JobsFixture::SetUp();
        ::setenv("VARAVEDA_EMULATORS", "1", 1);
        ::setenv("VARAVEDA_CLOUD_API_URL", cloud.base_url().c_str(), 1);
        cloud.on("GET", "/account", Reply::json(R"({"uid":"u1"})"));
        save_settings(Json{{"llm_provider", "gemini"}, {"llm_model", "m"}, {"gemini_api_key", "key-55"}});
        const imaging::Image picture(8, 12, 3, 120);
        const auto png = imaging::encode_png(picture);
        panel_file = base_ / "panel.png";
        std::ofstream(panel_file, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), png.size());
    }
    void TearDown() override {
        ::unsetenv("VARAVEDA_EMULATORS");
        ::unsetenv("VARAVEDA_CLOUD_API_URL");
        JobsFixture::TearDown();
    }

    void save_settings(const Json& doc) { run(store_->save_settings(doc).durable()); }

    // A chapter with `orders` panels (all showing the same picture); with `analysed`, an earlier analysis,
    // cloud keys, two voiced lines and a video.
    Json chapter_doc(const std::string& cid, int number, const std::vector<int>& orders, bool analysed = false) {
        Json c{{"id", cid}, {"number", number}, {"status", analysed ? "voiced" : "draft"}, {"panels", Json::array()}};
        int k = 0;
        for (int order : orders) {
            c["panels"].push_back({{"id", cid + "-p" + std::to_string(++k)}, {"order", order}, {"filename", "p.png"},
                                   {"path", "/api/static/p.png"}, {"file_path", panel_file.string()}});
        }
        if (analysed) {
            c["analysis"] = {{"story_summary", "Old story."}, {"beats", Json::array({{{"panel_order", 1}}})}};
            c["analysis_source"] = "r-old-" + cid;
            c["cloud_panel_keys"] = {"old-key"};
            c["segments"] = Json::array({{{"id", "s1"}, {"panel_order", 1}, {"text", "old one"}, {"audio_filename", "a1.wav"}, {"duration", 1.5}},
                                         {{"id", "s2"}, {"panel_order", 2}, {"text", "old two"}, {"audio_filename", "a2.wav"}, {"duration", 2.0}}});
            c["video"] = {{"filename", "v.mp4"}, {"path", "/api/static/v.mp4"}, {"duration", 3.5}};
            c["export_path"] = "/exports/v.mp4";
        }
        return c;
    }
    void seed_project(const std::vector<Json>& chapters) {
        Json doc{{"id", "p"}, {"title", "Series"}, {"chapters", chapters}};
        seed(doc);
    }

    httpd::Response post(const std::string& target, const std::string& authorization = kToken) {
        std::vector<std::pair<std::string, std::string>> headers;
        if (!authorization.empty()) headers.emplace_back("Authorization", authorization);
        return send("POST", target, {}, headers);
    }
    void wait_while(const std::string& cid, const std::string& status) {
        pump_until([&] { return chapter("p", cid)["status"] != status; });
    }
    // Runs one job ("analyze" or "script") on chapter c through its route, the service answering `reply`;
    // the chapter before and after.
    std::pair<Json, Json> through_route(const std::string& job, const Reply& reply) {
        const Json before = chapter("p", "c");
        const bool analysis = job == "analyze";
        cloud.on("POST", analysis ? "/analysis" : "/script", reply);
        EXPECT_EQ(post("/api/projects/p/chapters/c/" + job).status, 200);
        wait_while("c", analysis ? "analyzing" : "scripting");
        return {before, chapter("p", "c")};
    }

    FakePeer cloud;
    fs::path panel_file;
};

TEST_F(StoryJobs, RefusalsComeInOrderAndChangeNothing) {
    seed_project({chapter_doc("empty", 1, {}), chapter_doc("c", 2, {1, 2}), chapter_doc("done", 3, {1, 2}, true)});
    struct Case {
        std::string target;
        std::string authorization;
        Json settings;  // null keeps the good settings
        int status;
        std::string detail;
    };
    const Json good{{"llm_provider", "gemini"}, {"llm_model", "m"}, {"gemini_api_key", "key-55"}};
    const Json no_model{{"llm_provider", "gemini"}, {"llm_model", ""}};
    const std::vector<Case> cases = {
        {"/api/projects/q/chapters/c/analyze", kToken, good, 404, "Project not found"},
        {"/api/projects/p/chapters/x/analyze", kToken, good, 404, "Chapter not found"},
        // The chapter is looked at before the model, the model before the sign-in.
        {"/api/projects/p/chapters/empty/analyze", "", no_model, 400, "Upload panels first"},
        {"/api/projects/p/chapters/c/script", "", no_model, 400, "Run analysis first"},
        {"/api/projects/p/chapters/c/analyze", "", Json{{"llm_provider", "gemini"}, {"llm_model", "m"}, {"gemini_api_key", "  "}}, 400, kNoModel},
        {"/api/projects/p/chapters/c/analyze", kToken, Json{{"llm_provider", "claude_code"}, {"llm_model", "sonnet"}}, 400, kNoModel},
        {"/api/projects/p/chapters/done/script", kToken, Json{{"llm_provider", "codex"}, {"llm_model", "default"}, {"openai_api_key", "sk"}}, 400, kNoModel},
        {"/api/projects/p/chapters/c/analyze", "", good, 401, kSignIn},
        {"/api/projects/p/chapters/c/analyze", "Bearer", good, 401, kSignIn},
        {"/api/projects/p/chapters/done/script", "token", good, 401, kSignIn},
    };
    const Json before = stored("p");
    for (const auto& c : cases) {
        save_settings(c.settings);
        auto answer = post(c.target, c.authorization);
        EXPECT_EQ(answer.status, c.status) << c.target << " " << c.authorization;
        EXPECT_EQ(Json::parse(answer.body_text())["detail"], c.detail) << c.target << " " << c.authorization;
    }
    EXPECT_EQ(stored("p"), before);
    EXPECT_TRUE(cloud.requests().empty());

    // The service's own refusal of the account, and an unreachable service, end the request the same way.
    save_settings(good);
    cloud.on("GET", "/account", Reply::json(R"({"detail":"Verify your e-mail address first."})", 403));
    auto refused = post("/api/projects/p/chapters/c/analyze");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(Json::parse(refused.body_text())["detail"], "Verify your e-mail address first.");
    ::setenv("VARAVEDA_CLOUD_API_URL", "http://127.0.0.1:1", 1);
    auto unreachable = post("/api/projects/p/chapters/done/script");
    EXPECT_EQ(unreachable.status, 503);
    EXPECT_EQ(Json::parse(unreachable.body_text())["detail"], "The cloud service could not be reached. Please retry.");
    EXPECT_EQ(stored("p"), before);
    EXPECT_TRUE(cloud.requests_to("/analysis").empty());
}

TEST_F(StoryJobs, AnalysisStoresTheReplyCastAndStorySoFar) {
    seed_project({chapter_doc("c", 1, {1, 2, 3}), chapter_doc("later", 2, {1}, true)});
    cloud.on("POST", "/analysis", Reply::json(analysis_reply({3, 1, 2}).dump()));

    const Json answered = Json::parse(post("/api/projects/p/chapters/c/analyze").body_text());
    const Json& marked = answered["chapters"][0];
    EXPECT_EQ(marked["status"], "analyzing");
    EXPECT_EQ(marked["progress"], 0);
    EXPECT_EQ(marked["error"], "");
    wait_while("c", "analyzing");

    const auto sent = cloud.requests_to("/analysis");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Authorization"), kToken);
    EXPECT_TRUE(sent[0].body.starts_with(R"({"provider":"gemini","model":"m","api_key":"key-55","panels":[")"));
    EXPECT_TRUE(sent[0].body.ends_with(R"("],"previous_receipt":"","regenerate":false})"));
    EXPECT_EQ(Json::parse(sent[0].body)["panels"].size(), 3u);

    const Json c = chapter("p", "c");
    EXPECT_EQ(c["status"], "analyzed");
    EXPECT_EQ(c["progress"], 100);
    EXPECT_EQ(c["error"], nullptr);
    EXPECT_EQ(c["analysis_source"], "r-new");
    EXPECT_EQ(c["cloud_panel_keys"], Json::array({"k3", "k1", "k2"}));
    EXPECT_EQ(c["analysis"]["beats"][0]["panel_order"], 3);  // stored in the order received
    EXPECT_EQ(c["analysis"]["characters"][0]["name"], "Aki");
    const Json project = stored("p");
    EXPECT_EQ(project["cast"].size(), 2u);
    EXPECT_EQ(project["cast"][1]["name"], "Bo");
    // Every analysed chapter is in the digest, the later one too.
    EXPECT_EQ(project["story_so_far"], "Chapter 1: Hero wakes.\nChapter 2: Old story.");
    EXPECT_EQ(chapter("p", "later")["analysis_source"], "r-old-later");
    // Logged once the result is on disk.
    pump_until([&] { return log_->contains("Analysis complete p ch c"); });
}

TEST_F(StoryJobs, ReanalysisClearsLinesVideoAndExportAndRenumbersFirst) {
    seed_project({chapter_doc("c", 1, {3, 5, 5, 9}, true)});
    // The renumbering is on disk before the service is asked.
    Json stored_orders;
    cloud.on("POST", "/analysis", [&](const RecordedRequest&) {
        stored_orders = on_loop(io_.get_executor(), [&] {
            Json orders = Json::array();
            const Json stored_chapter = chapter("p", "c");
            for (const auto& panel : stored_chapter["panels"]) orders.push_back(panel["order"]);
            return orders;
        });
        return Reply::json(analysis_reply({1, 2, 3, 4}).dump());
    });
    ASSERT_EQ(post("/api/projects/p/chapters/c/analyze").status, 200);
    wait_while("c", "analyzing");

    EXPECT_EQ(stored_orders, Json::array({1, 2, 3, 4}));
    const Json c = chapter("p", "c");
    EXPECT_EQ(c["status"], "analyzed");
    // The two former fives keep their list order.
    EXPECT_EQ(c["panels"][1]["id"], "c-p2");
    EXPECT_EQ(c["panels"][2]["id"], "c-p3");
    EXPECT_EQ(c["segments"], Json::array());
    EXPECT_EQ(c["video"], nullptr);
    EXPECT_EQ(c["export_path"], "");
    EXPECT_TRUE(Json::parse(cloud.requests_to("/analysis").at(0).body)["regenerate"].get<bool>());
}

TEST_F(StoryJobs, PreviousReceiptIsTheNearestLowerChapterAnalysedInTheCloud) {
    Json ch2 = chapter_doc("c2", 2, {1}, true);
    ch2["cloud_panel_keys"] = Json::array();  // analysed, but not in the cloud
    seed_project({chapter_doc("c5", 5, {1}, true), chapter_doc("c3", 3, {1}, true), ch2,
                  chapter_doc("c1", 1, {1}, true), chapter_doc("c4", 4, {1})});
    cloud.on("POST", "/analysis", Reply::json(analysis_reply({1}).dump()));
    struct Case {
        std::string cid;
        std::string previous;
        bool regenerate;
    };
    const Case cases[] = {{"c4", "r-old-c3", false}, {"c3", "r-old-c1", true}, {"c2", "r-old-c1", false}, {"c1", "", true}};
    for (const auto& c : cases) {
        cloud.clear_requests();
        ASSERT_EQ(post("/api/projects/p/chapters/" + c.cid + "/analyze").status, 200) << c.cid;
        wait_while(c.cid, "analyzing");
        const Json body = Json::parse(cloud.requests_to("/analysis").at(0).body);
        EXPECT_EQ(body["previous_receipt"], c.previous) << c.cid;
        EXPECT_EQ(body["regenerate"], c.regenerate) << c.cid;
        // Put the earlier receipts back for the next case.
        run(store_->write_chapter("p", c.cid, Json{{"analysis_source", "r-old-" + c.cid}}, kelvo::store::Stamp::keep)
                .durable());
    }
}

TEST_F(StoryJobs, FailedAnalysisKeepsTheEarlierResultAndNamesTheReason) {
    struct Case {
        std::string name;
        Reply reply;
        std::string error;
    };
    Json no_receipt = analysis_reply({1, 2, 3});
    no_receipt.erase("receipt_id");
    Json nameless = analysis_reply({1, 2, 3});
    nameless["cast"].push_back({{"role", "ghost"}});
    Json blank_summary = analysis_reply({1, 2, 3}, " \t");
    Json beat_without_order = analysis_reply({1, 2});
    beat_without_order["analysis"]["beats"].push_back({{"description", "?"}});
    Json keys_not_text = analysis_reply({1, 2, 3});
    keys_not_text["panel_keys"] = Json::array({1, 2, 3});
    const std::vector<Case> cases = {
        {"repeated beat", Reply::json(analysis_reply({1, 2, 2}).dump()),
         "Analysis failed: The model returned incomplete story analysis. Retry with a vision-capable model."},
        {"blank summary", Reply::json(blank_summary.dump()),
         "Analysis failed: The model returned incomplete story analysis. Retry with a vision-capable model."},
        {"beat without order", Reply::json(beat_without_order.dump()),
         "Analysis failed: The model returned incomplete story analysis. Retry with a vision-capable model."},
        {"quota", Reply::json(R"({"detail":"Quota"})", 429), "Analysis failed: 429: Quota"},
        {"no receipt", Reply::json(no_receipt.dump()), std::string("Analysis failed: ") + kUnexpected},
        {"nameless character", Reply::json(nameless.dump()), std::string("Analysis failed: ") + kUnexpected},
        {"keys not text", Reply::json(keys_not_text.dump()), std::string("Analysis failed: ") + kUnexpected},
        {"list reply", Reply::json("[]"), std::string("Analysis failed: ") + kUnexpected},
        {"echoed secrets", Reply::json(R"({"detail":"Provider refused key-55 for tok-77"})", 400),
         "Analysis failed: 400: Provider refused [redacted] for [redacted]"},
    };
    for (const auto& c : cases) {
        seed(Json{{"id", "p"}, {"title", "Series"}, {"cast", Json::array({{{"name", "Old"}}})}, {"story_so_far", "kept"},
                  {"chapters", Json::array({chapter_doc("c", 1, {1, 2, 3}, true)})}});
        const auto [before, after] = through_route("analyze", c.reply);
        EXPECT_EQ(after["status"], "error") << c.name;
        EXPECT_EQ(after["error"], c.error) << c.name;
        EXPECT_EQ(after["progress"], 0) << c.name;
        for (const char* kept : {"analysis", "analysis_source", "cloud_panel_keys", "segments", "video", "export_path"})
            EXPECT_EQ(after[kept], before[kept]) << c.name << " " << kept;
        EXPECT_EQ(stored("p")["cast"], Json::parse(R"([{"name":"Old"}])")) << c.name;
        EXPECT_EQ(stored("p")["story_so_far"], "kept") << c.name;
    }
    for (const auto& line : log_->lines()) {
        EXPECT_EQ(line.find("tok-77"), std::string::npos) << line;
        EXPECT_EQ(line.find("key-55"), std::string::npos) << line;
    }
    EXPECT_TRUE(log_->contains("Analysis failed p ch c: 429: Quota"));
}

TEST_F(StoryJobs, JobsRunDirectlyEndWithTheirOwnSentences) {
    seed_project({chapter_doc("empty", 1, {}), chapter_doc("c", 2, {1}), chapter_doc("local", 3, {1, 2}, true)});
    run(store_->write_chapter("p", "local", Json{{"cloud_panel_keys", Json::array()}}, kelvo::store::Stamp::keep)
            .durable());
    story_jobs::Context ctx{*store_, io_.get_executor()};
    struct Case {
        std::string cid;
        bool script;
        std::string error;
    };
    const Case cases[] = {
        {"empty", false, "No panels to analyze"},
        {"c", true, "Run analysis first"},
        // Without a token the panels are prepared, then the sign-in rule refuses: nothing is sent.
        {"c", false, std::string("Analysis failed: 401: ") + kSignIn},
        {"local", true, "Script generation failed: 400: Analyze this chapter with your cloud account before generating narration."},
    };
    for (const auto& c : cases) {
        run(c.script ? story_jobs::run_script(ctx, "p", c.cid) : story_jobs::run_analysis(ctx, "p", c.cid));
        EXPECT_EQ(chapter("p", c.cid)["status"], "error") << c.cid;
        EXPECT_EQ(chapter("p", c.cid)["error"], c.error) << c.cid;
    }
    EXPECT_TRUE(cloud.requests().empty());
    EXPECT_FALSE(log_->contains("failed p ch empty"));

    // A project deleted while the job runs: the final write finds nothing and changes nothing.
    run(story_jobs::run_analysis(ctx, "gone", "c", kToken));
    EXPECT_FALSE(store_->get_project("gone"));
    EXPECT_TRUE(log_->contains("Analysis failed gone ch c: 404: Project not found"));
}

TEST_F(StoryJobs, ScriptReplacesTheLinesInReplyOrder) {
    seed_project({chapter_doc("c", 4, {1, 2, 3}, true)});
    cloud.on("POST", "/script", Reply::json(R"({"segments":[{"panel_order":3,"text":"Three."},
        {"panel_order":1,"text":""},{"panel_order":2,"text":"Two.","extra":true}],"usage":{}})"));

    const Json marked = Json::parse(post("/api/projects/p/chapters/c/script").body_text())["chapters"][0];
    EXPECT_EQ(marked["status"], "scripting");
    EXPECT_EQ(marked["editorial_stage"], "Reading story beats");
    wait_while("c", "scripting");

    const auto sent = cloud.requests_to("/script");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body,
              R"({"provider":"gemini","model":"m","api_key":"key-55","receipt_id":"r-old-c","panel_keys":["old-key"],"chapter_number":4})");
    EXPECT_EQ(sent[0].header("Authorization"), kToken);
    const Json c = chapter("p", "c");
    EXPECT_EQ(c["status"], "scripted");
    EXPECT_EQ(c["error"], nullptr);
    EXPECT_EQ(c["progress"], 0);
    EXPECT_EQ(c["editorial_stage"], "Reading story beats");
    EXPECT_EQ(c["video"], nullptr);
    EXPECT_EQ(c["export_path"], "");
    ASSERT_EQ(c["segments"].size(), 3u);
    const int orders[] = {3, 1, 2};
    const char* texts[] = {"Three.", "", "Two."};
    for (int i = 0; i < 3; ++i) {
        const Json& line = c["segments"][i];
        EXPECT_EQ(line["panel_order"], orders[i]);
        EXPECT_EQ(line["text"], texts[i]);
        EXPECT_EQ(line["origin"], "generated");
        EXPECT_EQ(line["audio_filename"], nullptr);
        EXPECT_EQ(line["duration"], 0);
        EXPECT_NE(line["id"], "s1");
        EXPECT_EQ(line["id"].get<std::string>().size(), 36u);
    }
    pump_until([&] { return log_->contains("Script complete p ch c (3 segs)"); });
}

TEST_F(StoryJobs, FailedScriptKeepsTheOldLinesAndAudio) {
    struct Case {
        std::string name;
        Reply reply;
        std::string error;
    };
    const std::string per_panel =
        "Script generation failed: The model did not return one narration line per panel. Generate the narration again.";
    const std::string unexpected = std::string("Script generation failed: ") + kUnexpected;
    const std::vector<Case> cases = {
        {"two lines for panel 1", Reply::json(R"({"segments":[{"panel_order":1,"text":"a"},{"panel_order":1,"text":"b"}]})"), per_panel},
        {"foreign panel", Reply::json(R"({"segments":[{"panel_order":1,"text":"a"},{"panel_order":7,"text":"b"}]})"), per_panel},
        {"missing panel", Reply::json(R"({"segments":[{"panel_order":2,"text":"b"}]})"), per_panel},
        {"segments not a list", Reply::json(R"({"segments":{"panel_order":1}})"), unexpected},
        {"no segments", Reply::json(R"({"lines":[]})"), unexpected},
        {"line without text", Reply::json(R"({"segments":[{"panel_order":1},{"panel_order":2,"text":"b"}]})"), unexpected},
        {"order as text", Reply::json(R"({"segments":[{"panel_order":"1","text":"a"},{"panel_order":2,"text":"b"}]})"), unexpected},
        {"service error", Reply::json(R"({"detail":"Model overloaded"})", 502), "Script generation failed: 502: Model overloaded"},
    };
    for (const auto& c : cases) {
        seed_project({chapter_doc("c", 1, {1, 2}, true)});
        const auto [before, after] = through_route("script", c.reply);
        EXPECT_EQ(after["status"], "error") << c.name;
        EXPECT_EQ(after["error"], c.error) << c.name;
        EXPECT_EQ(after["segments"], before["segments"]) << c.name;
        EXPECT_EQ(after["video"], before["video"]) << c.name;
    }
}

TEST_F(StoryJobs, AChapterWithoutCloudKeysIsAnsweredScriptingThenEndsInError) {
    Json c = chapter_doc("c", 1, {1, 2}, true);
    c["cloud_panel_keys"] = Json::array();
    seed_project({c});
    const Json marked = Json::parse(post("/api/projects/p/chapters/c/script").body_text())["chapters"][0];
    EXPECT_EQ(marked["status"], "scripting");
    EXPECT_EQ(marked["error"], "");
    wait_while("c", "scripting");
    const Json after = chapter("p", "c");
    EXPECT_EQ(after["status"], "error");
    EXPECT_EQ(after["error"],
              "Script generation failed: 400: Analyze this chapter with your cloud account before generating narration.");
    EXPECT_TRUE(cloud.requests_to("/script").empty());
}

TEST_F(StoryJobs, ASecondRequestWhileAJobRunsIsRefused) {
    seed_project({chapter_doc("c", 1, {1}), chapter_doc("d", 2, {1})});
    // The cloud holds its answer until the second request has been answered, so the first job is surely
    // still running then.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    const std::string reply = analysis_reply({1}).dump();
    cloud.on("POST", "/analysis", [released, reply](const RecordedRequest&) {
        released.wait();
        return Reply::json(reply);
    });
    EXPECT_EQ(post("/api/projects/p/chapters/c/analyze").status, 200);
    auto second = post("/api/projects/p/chapters/d/analyze");
    release.set_value();
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(Json::parse(second.body_text())["detail"],
              "This project is processing. Wait for the current job to finish before changing it.");
    wait_while("c", "analyzing");
    EXPECT_EQ(chapter("p", "d")["status"], "draft");
}

TEST(StorySoFar, OneLinePerSummarisedChapterByNumber) {
    models::Project project;
    auto add = [&](std::int64_t number, std::optional<std::string> summary) {
        models::Chapter chapter;
        chapter.number = number;
        if (summary) {
            chapter.analysis.emplace();
            chapter.analysis->story_summary = *summary;
        }
        project.chapters.push_back(chapter);
    };
    EXPECT_EQ(story_jobs::_rebuild_story_so_far(project), "");
    add(2, "Two.");
    add(1, "One\nline.");
    add(3, std::nullopt);
    add(0, " ");
    add(2, "Again two.");
    add(4, "");
    EXPECT_EQ(story_jobs::_rebuild_story_so_far(project),
              "Chapter 0:  \nChapter 1: One\nline.\nChapter 2: Two.\nChapter 2: Again two.");
}

TEST(Secrets, RedactsKeyAndTokenButNotShortValues) {
    const story_jobs::Secrets secrets{.token = "Bearer tok-77", .key = "key-55"};
    EXPECT_EQ(secrets.redact("a key-55 b tok-77 c Bearer tok-77 key-55"),
              "a [redacted] b [redacted] c [redacted] [redacted]");
    const story_jobs::Secrets tiny{.token = "Bearer x", .key = "k"};
    EXPECT_EQ(tiny.redact("keep x and k"), "keep x and k");
}

}  // namespace
}  // namespace kelvo::testing
