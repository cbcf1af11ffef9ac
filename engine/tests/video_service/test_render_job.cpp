// The chapter render through its route, with a fake speech service that writes short MP3s made by ffmpeg.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api_fixture.hpp"
#include "async/pools.hpp"
#include "errors/errors.hpp"
#include "media_kit.hpp"
#include "process/process.hpp"
#include "video_service/render_job.hpp"
#include "video_service/video_service.hpp"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

struct SpeechCall {
    std::string text, voice, model;
    std::int64_t progress;
};

class RenderJob : public ApiFixture {
protected:
    void SetUp() override {
        ApiFixture::SetUp();
        // A data folder whose path needs quoting in ffmpeg's clip list.
        config_.data_dir = base_ / "o'neil data";
        config_.storage_dir = store::prepare_data_dir(config_.data_dir).storage_dir;
        config_.loop = io_.get_executor();
        open_store();
        config_.seams.synthesize = [this](std::string text, fs::path out, models::Settings, std::string voice,
                                          std::string model) -> asio::awaitable<void> {
            calls_.push_back({text, voice, model, chapter()["progress"].get<std::int64_t>()});
            if (calls_.size() == 1) store_->patch_project("p1", Json{{"title", "Renamed meanwhile"}});
            if (static_cast<int>(calls_.size()) == fail_at_)
                throw UserError("OpenAI TTS error (401): bad key sk-test-secret-123");
            auto make = [out] { ffmpeg({"-f", "lavfi", "-i", "sine=duration=0.5", out.string()}); };
            co_await async::run_on(async::io_pool(), make);
        };
        picture_ = make_picture(base_ / "p.png", "testsrc2=size=200x300").string();
    }

    Json chapter() { return stored("p1")["chapters"][0]; }

    void seed_chapter(Json segments, std::string image = {}) {
        if (image.empty()) image = picture_;
        seed(Json{{"id", "p1"},
                  {"title", "Demo"},
                  {"voice", "nova"},
                  {"tts_model", "tts-1"},
                  {"chapters", Json::array({Json{{"id", "c1"},
                                                 {"number", 1},
                                                 {"panels", Json::array({Json{{"order", 1},
                                                                              {"filename", "p.png"},
                                                                              {"path", "x"},
                                                                              {"file_path", image}}})},
                                                 {"segments", std::move(segments)}}})}});
        run(store_->save_settings(Json{{"openai_api_key", "sk-test-secret-123"}}).durable());
    }

    // Starts the render and runs the loop until the job has left "rendering".
    Json render() {
        const auto answer = send("POST", "/api/projects/p1/chapters/c1/render");
        EXPECT_EQ(answer.status, 200) << answer.body_text();
        io_.restart();
        while (chapter()["status"] == "rendering") {
            if (io_.run_one() == 0) {
                ADD_FAILURE() << "the render stopped without an outcome";
                break;
            }
        }
        return chapter();
    }

    std::vector<SpeechCall> calls_;
    int fail_at_ = 0;
    std::string picture_;
};

TEST(ClipProgress, WholePartOfTheShareOfNinety) {
    std::vector<int> got;
    for (int n = 1; n <= 10; ++n) got.push_back(video_service::clip_progress(n, 10));
    EXPECT_EQ(got, (std::vector<int>{9, 18, 27, 36, 45, 54, 62, 72, 81, 90}));
    EXPECT_EQ(video_service::clip_progress(1, 2), 45);
}

TEST_F(RenderJob, TwoLinesBecomeOneVideoAndOnlyTheJobsFieldsChange) {
    seed_chapter(Json::array({Json{{"id", "b"}, {"text", "second"}, {"panel_order", 1}, {"sequence", 2}},
                              Json{{"id", "gap"}, {"text", "no panel"}, {"panel_order", 9}, {"sequence", 1}},
                              Json{{"id", "a"}, {"text", " first "}, {"panel_order", 1}, {"sequence", 0}}}));
    const Json done = render();
    ASSERT_EQ(done["status"], "rendered") << done.dump();
    EXPECT_EQ(done["progress"], 100);
    EXPECT_TRUE(done["error"].is_null());
    ASSERT_EQ(calls_.size(), 2u);
    EXPECT_EQ(calls_[0].text, " first ");
    EXPECT_EQ(calls_[1].text, "second");
    EXPECT_EQ(calls_[0].voice, "nova");
    EXPECT_EQ(calls_[0].model, "tts-1");
    EXPECT_EQ(calls_[0].progress, 0);
    EXPECT_EQ(calls_[1].progress, 45);
    EXPECT_EQ(stored("p1")["title"], "Renamed meanwhile");
    EXPECT_EQ(done["video"]["path"], "/api/static/p1/c1/video/vaduz.mp4");
    EXPECT_EQ(done["video"]["filename"], "vaduz.mp4");
    const fs::path video_dir = config_.storage_dir / "p1" / "c1" / "video";
    EXPECT_TRUE(fs::exists(video_dir / "clip_0.mp4"));
    EXPECT_TRUE(fs::exists(video_dir / "clip_2.mp4"));
    EXPECT_FALSE(fs::exists(video_dir / "clip_1.mp4"));
    const double length = video_service::probe_duration(video_dir / "vaduz.mp4");
    EXPECT_LE(length, done["video"]["duration"].get<double>() + 2 * 0.2);
    for (const auto& seg : done["segments"]) {
        if (seg["id"] == "gap") {
            EXPECT_TRUE(seg.value("audio_filename", Json()).is_null());
        } else {
            EXPECT_EQ(seg["audio_filename"], "seg_" + seg["id"].get<std::string>() + ".mp3");
            EXPECT_NEAR(seg["duration"].get<double>(), 0.5, 0.06);
        }
    }
}

// The lines are measured by the ffprobe in the configuration's tool folder, not by the one on PATH.
TEST_F(RenderJob, LinesAreMeasuredByTheConfiguredFfprobe) {
    write_tool(base_ / "tools" / "ffprobe", "echo 1.25\n");
    config_.tool_folder = base_ / "tools";
    seed_chapter(Json::array({Json{{"id", "a"}, {"text", "one"}, {"panel_order", 1}}}));
    const Json done = render();
    ASSERT_EQ(done["status"], "rendered") << done.dump();
    EXPECT_EQ(done["segments"][0]["duration"], 1.25);
}

TEST_F(RenderJob, FailuresLandOnTheChapterAsSentences) {
    seed_chapter(Json::array({Json{{"id", "a"}, {"text", "one"}, {"panel_order", 1}},
                              Json{{"id", "b"}, {"text", "two"}, {"panel_order", 1}}}));
    fail_at_ = 2;
    Json done = render();
    EXPECT_EQ(done["status"], "error");
    EXPECT_EQ(done["error"], "Render failed: OpenAI TTS error (401): bad key [redacted]");
    EXPECT_EQ(done["progress"], 45);
    EXPECT_TRUE(done["video"].is_null());
    EXPECT_TRUE(done["segments"][0]["audio_filename"].is_null());

    const fs::path bogus = base_ / "gone.png";
    seed_chapter(Json::array({Json{{"id", "a"}, {"text", "one"}, {"panel_order", 1}}}), bogus.string());
    fail_at_ = 0;
    done = render();
    EXPECT_EQ(done["error"], "Render failed: ffmpeg clip render failed for " + bogus.string());

    seed_chapter(Json::array({Json{{"id", "a"}, {"text", "   "}, {"panel_order", 1}}}));
    calls_.clear();
    done = render();
    EXPECT_EQ(done["error"], "Nothing renderable");
    EXPECT_TRUE(calls_.empty());
}

TEST_F(RenderJob, RouteRefusesAChapterWithoutScript) {
    seed_chapter(Json::array());
    const auto answer = send("POST", "/api/projects/p1/chapters/c1/render");
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(Json::parse(answer.body_text())["detail"], "Generate a script first");
    EXPECT_FALSE(chapter().contains("status"));
}

}  // namespace
}  // namespace kelvo::testing
