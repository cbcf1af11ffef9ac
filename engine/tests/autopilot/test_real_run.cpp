// A whole run through the engine's own jobs: real matching over generated chapters, the cloud's analysis and
// script from a fake peer, speech from a fake OpenAI peer trimmed by the real ffmpeg, and the real timeline
// writer. Only the peers are fakes, both on 127.0.0.1.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "autopilot/run.hpp"
#include "chapter_gen.hpp"
#include "testing/scoped_env.hpp"
#include "voice_fixture.hpp"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;

class AutopilotRealRun : public JobsFixture {
protected:
    void SetUp() override {
        JobsFixture::SetUp();
        env_.set("VARAVEDA_EMULATORS", "1");
        env_.set("VARAVEDA_CLOUD_API_URL", cloud_.base_url());
        env_.set("KELVO_SPEECH_OPENAI_URL", speech_.base_url());
        // No editor's own folder is found: the timeline goes where the settings say.
        env_.set("HOME", (chapters_.path() / "home").string());
        speech_.on("POST", "/v1/audio/speech", Reply::text(spoken_mp3(), "audio/mpeg"));
        cloud_.on("GET", "/account", Reply::json(R"({"uid":"u1"})"));
    }
    void TearDown() override {
        // A run still registered (the test failed early) is stopped and let end, so no task outlives the store.
        for (auto& [pid, run] : runs_) std::dynamic_pointer_cast<autopilot::Run>(run)->stop().set();
        pump_until([&] { return runs_.empty(); });
        JobsFixture::TearDown();
    }

    /// The cloud's answers for chapters of `panels` panels each.
    void answer_for(int panels) {
        Json analysis{{"story_summary", "Hero wakes."}, {"characters", {{{"name", "Aki"}}}}, {"beats", Json::array()}};
        Json lines = Json::array(), keys = Json::array();
        for (int i = 1; i <= panels; ++i) {
            analysis["beats"].push_back({{"panel_order", i}, {"description", "beat " + std::to_string(i)}});
            lines.push_back({{"panel_order", i}, {"text", "Line " + std::to_string(i) + "."}});
            keys.push_back("k" + std::to_string(i));
        }
        cloud_.on("POST", "/analysis",
                  Reply::json(Json{{"analysis", analysis}, {"receipt_id", "r1"}, {"cast", {{{"name", "Aki"}}}},
                                   {"panel_keys", keys}}
                                  .dump()));
        cloud_.on("POST", "/script", Reply::json(Json{{"segments", lines}}.dump()));
    }

    /// Loop turns until `done()` holds; a run that never ends fails after about two minutes.
    bool pump_for(const std::function<bool()>& done) {
        for (int turns = 0; !done(); ++turns) {
            if (turns == 6000) return false;
            if (io_.stopped()) io_.restart();
            io_.run_one_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    panel_match::testkit::TempDir chapters_;
    FakePeer cloud_;
    FakePeer speech_;
    ScopedEnv env_;
};

TEST_F(AutopilotRealRun, ThreeGeneratedChaptersEndDoneWithTheTimeline) {
    Json doc{{"id", "p"}, {"title", "Series"}, {"production_status", "idle"}, {"chapters", Json::array()}};
    std::size_t panels = 0;
    for (int n = 1; n <= 3; ++n) {
        const auto generated = panel_match::testkit::generate_chapter(
            chapters_.path() / ("c" + std::to_string(n)), {.pages = 2, .variants = false, .seed = std::uint32_t(n)});
        if (n == 1) panels = generated.panels.size();
        ASSERT_EQ(generated.panels.size(), panels);
        Json c{{"id", "c" + std::to_string(n)}, {"number", n}, {"title", "Chapter"}, {"panels", Json::array()},
               {"raw_pages", Json::array()}, {"match_state", "idle"}};
        int order = 0;
        for (const auto& page : generated.pages)
            c["raw_pages"].push_back({{"id", page.id}, {"order", ++order}, {"filename", "g"}, {"path", "/g"},
                                      {"file_path", page.path}, {"width", page.width}, {"height", page.height}});
        order = 0;
        for (const auto& panel : generated.panels) {
            ++order;
            c["panels"].push_back({{"id", c["id"].get<std::string>() + "-p" + std::to_string(order)}, {"order", order},
                                   {"filename", "p"}, {"path", "/p"}, {"file_path", panel.path}});
        }
        doc["chapters"].push_back(std::move(c));
    }
    seed(doc);
    answer_for(static_cast<int>(panels));
    const fs::path out = chapters_.path() / "timelines";
    fs::create_directories(out);
    run(store_
            ->save_settings(Json{{"llm_provider", "gemini"},
                                 {"llm_model", "m"},
                                 {"gemini_api_key", "key-55"},
                                 {"tts_engine", "openai"},
                                 {"tts_engine_keys", {{"openai", "sk-k"}}},
                                 {"export_defaults", {{"target", "resolve"}, {"output_folder", out.string()}}},
                                 {"automation", {{"mode", "automated"}, {"build_timeline", true}, {"overlap_voice", true}}}})
            .durable());

    const auto started = send("POST", "/api/projects/p/autopilot", {}, {{"Authorization", "Bearer tk1"}});
    ASSERT_EQ(started.status, 200) << started.body_text();
    EXPECT_EQ(Json::parse(started.body_text())["autopilot"]["total"], 13);
    ASSERT_TRUE(pump_for([&] {
        const auto state = stored("p")["autopilot"]["state"];
        return !runs_.contains("p") && state != "running" && state != "stopping";
    })) << stored("p")["autopilot"]["log"].dump();

    const Json project = stored("p");
    ASSERT_EQ(project["autopilot"]["state"], "done") << project["autopilot"]["log"].dump();
    EXPECT_EQ(project["production_status"], "complete");
    EXPECT_EQ(project["autopilot"]["done"], 13);
    EXPECT_EQ(project["autopilot"]["log"].back()["text"], "Finished. The timeline is ready.");
    for (const auto& c : project["chapters"]) {
        SCOPED_TRACE(c["id"].get<std::string>());
        EXPECT_EQ(c["match_state"], "done");
        EXPECT_EQ(c["status"], "voiced");
        ASSERT_EQ(c["segments"].size(), panels);
        for (const auto& s : c["segments"]) {
            const fs::path audio = config_.storage_dir / "p" / c["id"].get<std::string>() / "audio" /
                                   s.value("audio_filename", std::string("none"));
            EXPECT_TRUE(fs::is_regular_file(audio)) << audio;
            EXPECT_GT(s.value("duration", 0.0), 0.5);
        }
    }
    const std::string timeline = project.value("export_path", std::string());
    EXPECT_EQ(fs::path(timeline).parent_path(), out);
    EXPECT_GT(fs::file_size(timeline), 0u);
    EXPECT_EQ(speech_.requests_to("/v1/audio/speech").size(), 3 * panels);

    const auto analysis = cloud_.requests_to("/analysis");
    const auto script = cloud_.requests_to("/script");
    EXPECT_EQ(analysis.size(), 3u);
    EXPECT_EQ(script.size(), 3u);
    for (const auto* requests : {&analysis, &script})
        for (const auto& r : *requests) EXPECT_EQ(r.header("Authorization"), "Bearer tk1");
    EXPECT_EQ(read_file(config_.data_dir / "projects.json").find("tk1"), std::string::npos);
}

}  // namespace
}  // namespace kelvo::testing
