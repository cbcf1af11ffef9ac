// The chapter and project voice-over through their routes: speech from a fake OpenAI peer, real trimming and
// real ffprobe; fake workers where a test needs a failure at a given line.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/pools.hpp"
#include "errors/errors.hpp"
#include "voice_fixture.hpp"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;

class VoiceOver : public VoiceFixture {
protected:
    void seed_one(Json segments) {
        seed(Json{{"id", "p1"}, {"title", "Demo"}, {"chapters", Json::array({chapter("c1", 1, std::move(segments))})}});
    }
    Json voice_chapter(const std::string& body = {}) {
        const auto answer = send("POST", "/api/projects/p1/chapters/c1/voice", body);
        EXPECT_EQ(answer.status, 200) << answer.body_text();
        run_until([&] {
            const Json c = stored_chapter("c1");
            return c["status"] == "error" || (c["status"] == "voiced" && log_->contains("Voice complete"));
        });
        return stored_chapter("c1");
    }
    fs::path audio_dir(const std::string& cid = "c1") { return config_.storage_dir / "p1" / cid / "audio"; }

    // Workers that write a small file per line and measure `lengths` in turn (then 1.0).
    void fake_workers(std::vector<double> lengths = {}) {
        auto w = voice_over::engine_workers();
        w.synthesize = [this](const std::string&, const std::string& text, const fs::path& out, const std::string&,
                              const Json&) {
            spoken_.push_back(text);
            std::ofstream(out) << text;
            return out.string();
        };
        w.trim = [](const fs::path&, const Json&) { return silence::TrimReport{.reason = "empty"}; };
        w.probe = [this, lengths](const fs::path&) {
            const std::size_t i = probes_++;
            return i < lengths.size() ? lengths[i] : 1.0;
        };
        config_.seams.voice_workers = std::make_shared<voice_over::Workers>(w);
    }
    std::vector<std::string> spoken_;
    std::size_t probes_ = 0;
};

TEST_F(VoiceOver, ThreeLinesFromOpenAiEndVoiced) {
    use_openai();
    seed_one(Json::array({segment("a", "First line."), segment("blank", "  "), segment("b", "Second line."),
                          segment("c", "Third line.")}));
    const auto answer = send("POST", "/api/projects/p1/chapters/c1/voice");
    ASSERT_EQ(answer.status, 200) << answer.body_text();
    EXPECT_EQ(stored_chapter("c1")["status"], "voicing");
    const auto again = send("POST", "/api/projects/p1/chapters/c1/voice");
    EXPECT_EQ(again.status, 409) << again.body_text();
    run_until([&] { return log_->contains("Voice complete p1 ch c1"); });

    Json done = stored_chapter("c1");
    ASSERT_EQ(done["status"], "voiced") << done.dump();
    EXPECT_EQ(done["progress"], 100);
    EXPECT_TRUE(done["error"].is_null());
    EXPECT_EQ(spoken(), (std::vector<std::string>{"First line.", "Second line.", "Third line."}));
    const std::regex name("line_[0-9a-f]{32}\\.mp3");
    for (const auto& s : done["segments"]) {
        if (s["id"] == "blank") {
            EXPECT_TRUE(audio_of(s).is_null());
            continue;
        }
        const std::string file = s["audio_filename"];
        EXPECT_TRUE(std::regex_match(file, name)) << file;
        EXPECT_TRUE(fs::is_regular_file(audio_dir() / file));
        // The 0.3 s pause was cut out of the 1.1 s line.
        EXPECT_GT(s["duration"].get<double>(), 0.6);
        EXPECT_LT(s["duration"].get<double>(), 1.0);
    }
    EXPECT_TRUE(log_->contains("Voice complete p1 ch c1 (3 lines)"));
    EXPECT_TRUE(log_->contains("of silence from line_"));
}

TEST_F(VoiceOver, ProjectVoicesByNumberAndKeepsEditsMadeMeanwhile) {
    use_openai();
    seed(Json{{"id", "p1"},
              {"title", "Demo"},
              {"chapters", Json::array({chapter("c3", 3, Json::array({segment("x3", "three")})),
                                        chapter("c1", 1, Json::array({segment("x1", "one"), segment("y1", "uno")})),
                                        chapter("c2", 2, Json::array({segment("x2", "two")}))})}});
    // While the first line is spoken, the title and another line's text change.
    auto w = voice_over::engine_workers();
    auto real = w.synthesize;
    const auto loop = io_.get_executor();
    w.synthesize = [this, real, loop, first = true](const std::string& engine, const std::string& text,
                                                    const fs::path& out, const std::string& key,
                                                    const Json& params) mutable {
        if (std::exchange(first, false)) {
            async::call_on_loop(loop, [this] {
                store_->update_project("p1", [](Json& doc) {
                    doc["title"] = "Renamed meanwhile";
                    for (auto& c : doc["chapters"]) {
                        for (auto& s : c["segments"]) {
                            if (s["id"] == "y1") s["text"] = "edited";
                        }
                    }
                });
            });
        }
        return real(engine, text, out, key, params);
    };
    config_.seams.voice_workers = std::make_shared<voice_over::Workers>(w);
    const auto answer = send("POST", "/api/projects/p1/voice", R"({"only_missing": false})");
    ASSERT_EQ(answer.status, 200) << answer.body_text();
    EXPECT_EQ(stored("p1")["production_status"], "voicing");
    run_until([&] { return stored("p1")["production_status"] != "voicing"; });

    Json project = stored("p1");
    EXPECT_EQ(project["production_status"], "idle") << project["production_error"];
    EXPECT_EQ(project["production_progress"], 100);
    EXPECT_EQ(project["title"], "Renamed meanwhile");
    // The edit came after chapter 1's lines were read, so the old text was spoken and the new one kept.
    EXPECT_EQ(spoken(), (std::vector<std::string>{"one", "uno", "two", "three"}));
    Json c1 = stored_chapter("c1");
    EXPECT_EQ(c1["segments"][1]["text"], "edited");
    EXPECT_TRUE(audio_of(c1["segments"][1]).is_string());
    for (const char* cid : {"c1", "c2", "c3"}) EXPECT_EQ(stored_chapter(cid)["status"], "voiced") << cid;
}

TEST(VoiceProgress, TruncatedForLinesRoundedForChapters) {
    EXPECT_EQ(voice_over::line_progress(29, 100), 28);
    EXPECT_EQ(voice_over::line_progress(1, 3), 33);
    EXPECT_EQ(voice_over::line_progress(2, 3), 66);
    std::vector<int> eight;
    for (int i = 1; i <= 8; ++i) eight.push_back(voice_over::chapter_progress(i, 8));
    EXPECT_EQ(eight, (std::vector<int>{12, 25, 38, 50, 62, 75, 88, 100}));
    EXPECT_EQ(voice_over::chapter_progress(2, 3), 67);
}

TEST_F(VoiceOver, AnUnmeasurableThirdLineFailsAndKeepsTheFirstTwo) {
    fake_workers({1.5, 2.0, 0.0});
    seed_one(Json::array({segment("a", "1"), segment("b", "2"), segment("c", "3")}));
    Json done = voice_chapter();
    EXPECT_EQ(done["status"], "error");
    EXPECT_EQ(done["error"], "Voice generation failed: Could not measure the narration's length. The audio file may be "
                             "empty or damaged.");
    EXPECT_EQ(done["progress"], 66);
    EXPECT_EQ(done["segments"][0]["duration"], 1.5);
    EXPECT_EQ(done["segments"][1]["duration"], 2.0);
    EXPECT_TRUE(audio_of(done["segments"][2]).is_null());
    // The third line's file was made but never recorded, so it goes with the journal; the recorded lines'
    // files stay, and the next start-up has nothing to settle.
    std::set<std::string> kept;
    for (const auto& entry : fs::directory_iterator(audio_dir())) kept.insert(entry.path().filename().string());
    EXPECT_EQ(kept.size(), 2u);
    EXPECT_TRUE(kept.contains(audio_of(done["segments"][0]).get<std::string>()));
    EXPECT_TRUE(kept.contains(audio_of(done["segments"][1]).get<std::string>()));
    EXPECT_FALSE(kept.contains(".voicing"));
    run(app().run_startup());
    EXPECT_EQ(std::distance(fs::directory_iterator(audio_dir()), fs::directory_iterator()), 2);
    EXPECT_TRUE(log_->contains("Voice failed p1 ch c1"));
    EXPECT_TRUE(log_->contains("Silence removal skipped (empty) for line_"));
}

TEST_F(VoiceOver, StartUpRemovesWhatAKilledEngineLeft) {
    Json line = segment("a", "One.");
    line["audio_filename"] = "line_aaa.mp3";
    line["duration"] = 1.0;
    seed_one(Json::array({line}));
    const fs::path storage = config_.storage_dir;
    auto touch = [](const fs::path& p, std::chrono::hours age = std::chrono::hours(0)) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "x";
        fs::last_write_time(p, fs::file_time_type::clock::now() - age);
    };
    // A voice-over killed after making line_bbb and before recording it; line_old is the audio of a line
    // replaced earlier, which stays.
    for (const char* name : {"line_aaa.mp3", "line_bbb.mp3", "line_bbb.trimmed.mp3", "line_old.mp3"})
        touch(audio_dir() / name);
    std::ofstream(audio_dir() / ".voicing") << "line_aaa\nline_bbb\n";
    // The same in a chapter whose project is gone.
    touch(storage / "gone" / "c9" / "audio" / "line_ccc.mp3");
    std::ofstream(storage / "gone" / "c9" / "audio" / ".voicing") << "line_ccc\n";
    // An export killed while rendering.
    touch(storage / "p1" / "exports" / "render-Ab12Cd" / "clip_00000.mkv");
    touch(storage / "p1" / "exports" / "render-notes" / "x");
    touch(storage / "p1" / "exports" / "done.mp4");
    // Previews: one two days old, then 21 recent ones a minute apart, and a file that is not a preview.
    touch(storage / "previews" / "preview_edge_old.mp3", std::chrono::hours(48));
    touch(storage / "previews" / "notes.txt", std::chrono::hours(48));
    for (int i = 0; i < 21; ++i) {
        const fs::path p = storage / "previews" / ("preview_edge_" + std::to_string(i) + ".mp3");
        touch(p);
        fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::minutes(i));
    }

    run(app().run_startup());

    auto names = [](const fs::path& dir) {
        std::set<std::string> out;
        for (const auto& entry : fs::directory_iterator(dir)) out.insert(entry.path().filename().string());
        return out;
    };
    EXPECT_EQ(names(audio_dir()), (std::set<std::string>{"line_aaa.mp3", "line_old.mp3"}));
    EXPECT_TRUE(names(storage / "gone" / "c9" / "audio").empty());
    EXPECT_EQ(names(storage / "p1" / "exports"), (std::set<std::string>{"render-notes", "done.mp4"}));
    const auto previews = names(storage / "previews");
    EXPECT_EQ(previews.size(), 21u);
    EXPECT_TRUE(previews.contains("notes.txt"));
    EXPECT_TRUE(previews.contains("preview_edge_19.mp3"));
    EXPECT_FALSE(previews.contains("preview_edge_20.mp3"));
    EXPECT_FALSE(previews.contains("preview_edge_old.mp3"));
}

TEST_F(VoiceOver, OnlyMissingVoicesLinesWithoutUsableAudio) {
    fake_workers();
    fs::create_directories(audio_dir());
    std::ofstream(audio_dir() / "kept.mp3") << "x";
    seed_one(Json::array({Json{{"id", "a"}, {"text", "has audio"}, {"audio_filename", "kept.mp3"}, {"duration", 2.0}},
                          Json{{"id", "b"}, {"text", "file gone"}, {"audio_filename", "gone.mp3"}, {"duration", 2.0}},
                          Json{{"id", "c"}, {"text", "no length"}, {"audio_filename", "kept.mp3"}, {"duration", 0.0}}}));
    Json done = voice_chapter();
    EXPECT_EQ(done["status"], "voiced");
    EXPECT_EQ(spoken_, (std::vector<std::string>{"file gone", "no length"}));
    EXPECT_EQ(done["segments"][0]["audio_filename"], "kept.mp3");
    EXPECT_TRUE(log_->contains("Voice complete p1 ch c1 (2 lines)"));
}

TEST_F(VoiceOver, NothingToVoiceAndNoScript) {
    fake_workers();
    seed_one(Json::array({segment("a", " \t"), segment("b", "")}));
    Json done = voice_chapter("{}");
    EXPECT_EQ(done["status"], "error");
    EXPECT_EQ(done["error"], "No script lines to voice");
    EXPECT_EQ(done["progress"], 0);
    EXPECT_FALSE(fs::exists(audio_dir()));

    seed_one(Json::array());
    const auto answer = send("POST", "/api/projects/p1/chapters/c1/voice");
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body_text(), R"({"detail":"Generate a script first"})");
}

TEST_F(VoiceOver, AStopBeforeTheFirstLineLeavesTheChapterScripted) {
    fake_workers();
    seed_one(Json::array({segment("a", "1")}));
    voice_over::Context ctx{*store_, config_.storage_dir, *config_.seams.voice_workers};
    const auto result = run(voice_over::run_voice(ctx, "p1", "c1", true, std::nullopt, [] { return true; }));
    EXPECT_FALSE(result.has_value());
    Json done = stored_chapter("c1");
    EXPECT_EQ(done["status"], "scripted");
    EXPECT_TRUE(done["error"].is_null());
    EXPECT_TRUE(spoken_.empty());
}

TEST_F(VoiceOver, ProjectStopsAtTheFirstFailingChapter) {
    auto w = voice_over::engine_workers();
    w.synthesize = [](const std::string&, const std::string& text, const fs::path& out, const std::string&,
                      const Json&) -> std::string {
        if (text == "two") throw UserError("Provider error (500): down");
        std::ofstream(out) << text;
        return out.string();
    };
    w.trim = [](const fs::path&, const Json&) { return silence::TrimReport{}; };
    w.probe = [](const fs::path&) { return 1.0; };
    config_.seams.voice_workers = std::make_shared<voice_over::Workers>(w);
    Json chapters = Json::array();
    for (int i = 1; i <= 4; ++i) {
        const std::string n = std::to_string(i);
        chapters.push_back(chapter("c" + n, i, Json::array({segment("s" + n, i == 2 ? "two" : "line " + n)})));
    }
    seed(Json{{"id", "p1"}, {"title", "Four"}, {"chapters", chapters}});
    ASSERT_EQ(send("POST", "/api/projects/p1/voice").status, 200);
    run_until([&] { return stored("p1")["production_status"] != "voicing"; });
    Json project = stored("p1");
    EXPECT_EQ(project["production_status"], "error");
    EXPECT_EQ(project["production_error"], "Chapter 2: Voice generation failed: Provider error (500): down");
    EXPECT_EQ(project["production_progress"], 25);
    EXPECT_EQ(stored_chapter("c1")["status"], "voiced");
    EXPECT_FALSE(stored_chapter("c3").contains("status") && stored_chapter("c3")["status"] == "voicing");
    EXPECT_TRUE(audio_of(stored_chapter("c4")["segments"][0]).is_null());
}

TEST_F(VoiceOver, ProjectNeedsAScriptInEveryChapter) {
    seed(Json{{"id", "p1"},
              {"title", "Gaps"},
              {"chapters", Json::array({chapter("a", 3, Json::array()), chapter("b", 1, Json::array({segment("s", "x")})),
                                        chapter("c", 7, Json::array({segment("t", " ")}))})}});
    auto answer = send("POST", "/api/projects/p1/voice");
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body_text(), R"({"detail":"Write scripts for all chapters first. Missing: 3, 7"})");
    seed(Json{{"id", "p2"}, {"title", "Empty"}, {"chapters", Json::array()}});
    answer = send("POST", "/api/projects/p2/voice");
    EXPECT_EQ(answer.body_text(), R"({"detail":"Write scripts for all chapters first. Missing: "})");
    EXPECT_FALSE(stored("p1").contains("production_status"));
}

TEST_F(VoiceOver, TheFailureIsStoredEvenWhenItsFirstWriteFails) {
    FailOneSave fail(config_.data_dir);
    auto w = voice_over::engine_workers();
    w.synthesize = [&fail](const std::string&, const std::string&, const fs::path&, const std::string&,
                           const Json&) -> std::string {
        fail.block();
        throw UserError("Provider error (401): bad key");
    };
    seed(Json{{"id", "p1"},
              {"title", "Demo"},
              {"chapters", Json::array({Json{{"id", "c1"}, {"number", 1}, {"status", "voicing"},
                                             {"segments", Json::array({segment("a", "1")})}}})}});
    voice_over::Context ctx{*store_, config_.storage_dir, w};
    EXPECT_EQ(run(voice_over::run_voice(ctx, "p1", "c1")), std::optional<bool>(false));
    EXPECT_EQ(stored_chapter("c1")["error"], "Voice generation failed: Provider error (401): bad key");
    open_store();  // what is on disk
    EXPECT_EQ(stored_chapter("c1")["status"], "error");
}

// The disk fills while a line is spoken: the line's file is cut short beside an intermediate one, and from
// then on every save fails. The job must still give the project back, show its failure and store it once the
// disk has room, and leave no file that no line names.
TEST_F(VoiceOver, AFullDiskFailsTheJobWithoutKeepingTheProjectBusy) {
    const fs::path blocker = config_.data_dir / "projects.json.tmp";
    auto w = voice_over::engine_workers();
    w.synthesize = [&](const std::string&, const std::string&, const fs::path& out, const std::string&,
                       const Json&) -> std::string {
        fs::create_directories(blocker / "x");  // every save fails from here, as on a full disk
        std::ofstream(fs::path(out).replace_extension(".wav")) << std::string(8192, 'w');
        std::ofstream(out) << std::string(4096, 'm');
        throw DiskFullError();
    };
    w.probe = [](const fs::path&) { return 1.0; };
    config_.seams.voice_workers = std::make_shared<voice_over::Workers>(w);
    // Line "a" is voiced already and "line_old.mp3" is the audio of a line replaced earlier: both stay.
    fs::create_directories(audio_dir());
    for (const char* name : {"kept.mp3", "line_old.mp3"}) std::ofstream(audio_dir() / name) << "x";
    seed_one(Json::array({Json{{"id", "a"}, {"text", "One."}, {"audio_filename", "kept.mp3"}, {"duration", 1.0}},
                          segment("b", "Two.")}));

    ASSERT_EQ(send("POST", "/api/projects/p1/chapters/c1/voice").status, 200);
    // The job's last step removes its journal.
    run_until([&] { return log_->contains("The voice-over failure is kept") && !fs::exists(audio_dir() / ".voicing"); });
    const std::string failed = "Voice generation failed: 507: " + DiskFullError().detail();
    EXPECT_EQ(stored_chapter("c1")["status"], "error");
    EXPECT_EQ(stored_chapter("c1")["error"], failed);
    EXPECT_TRUE(log_->contains("Storing the voice-over failure failed (attempt 3 of 3)"));

    // Not busy: while the disk is full a change fails for the disk, not for a job.
    const std::string rename = R"({"title":"Renamed"})";
    EXPECT_GE(send("PATCH", "/api/projects/p1/chapters/c1", rename).status, 500);
    EXPECT_EQ(stored_chapter("c1")["status"], "error") << "a refused save does not bring the job back";

    fs::remove_all(blocker);  // room again
    EXPECT_EQ(send("PATCH", "/api/projects/p1/chapters/c1", rename).status, 200);
    open_store();  // what is on disk
    const Json on_disk = stored_chapter("c1");
    EXPECT_EQ(on_disk["status"], "error");
    EXPECT_EQ(on_disk["error"], failed);
    EXPECT_EQ(on_disk["title"], "Renamed");

    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(audio_dir())) names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"kept.mp3", "line_old.mp3"}));
}

}  // namespace
}  // namespace kelvo::testing
