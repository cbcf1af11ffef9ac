// Start-up recovery: every interrupted job mark settled with its sentence, chapter numbers made
// consecutive, malformed documents skipped, and only a failed store write stopping the start.
#include <gtest/gtest.h>

#include "api/project_docs.hpp"
#include "api_fixture.hpp"
#include "server/recovery.hpp"

namespace kelvo::server {
namespace {

using testing::ApiFixture;
using testing::Json;

constexpr const char* kChapterText = "The previous run was interrupted by a restart. Please run it again.";
constexpr const char* kAutopilotText =
    "The app closed while the autopilot was running. Run it again to carry on; finished work is kept.";

Json with_chapter(const std::string& chapter) {
    return Json::parse(R"({"id":"p","chapters":[)" + chapter + "]}");
}

TEST(Recovery, InterruptedChapterFallsBackToWhatItsDataSupports) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"number":1,"status":"voicing","video":{"filename":"v.mp4"}})", "rendered"},
        // Voiced only when every line with text to speak has its audio.
        {R"({"number":1,"status":"voicing","segments":[{"text":"a","audio_filename":"1.mp3"},
            {"text":"  ","audio_filename":""}]})", "voiced"},
        {R"({"number":1,"status":"voicing","segments":[{"text":"a","audio_filename":"1.mp3"},
            {"text":"b","audio_filename":""},{"text":"c","audio_filename":null}]})", "scripted"},
        {R"({"number":1,"status":"scripting","segments":[{"text":"a"}]})", "scripted"},
        {R"({"number":1,"status":"voicing","segments":[{"text":" "}]})", "scripted"},
        {R"({"number":1,"status":"analyzing","analysis":{"story_summary":"s"},"segments":[]})", "analyzed"},
        {R"({"number":1,"status":"analyzing"})", "draft"},
        {R"({"number":1,"status":"rendering","analysis":{}})", "draft"},
    };
    for (const auto& [chapter, status] : cases) {
        SCOPED_TRACE(chapter);
        Json doc = with_chapter(chapter);
        ASSERT_TRUE(recover_document(doc));
        EXPECT_EQ(doc["chapters"][0]["status"], status);
        EXPECT_EQ(doc["chapters"][0]["progress"], 0);
        EXPECT_EQ(doc["chapters"][0]["error"], kChapterText);
    }
}

TEST(Recovery, MatchingAndChapterJobAreBothSettled) {
    Json doc = with_chapter(R"({"number":1,"status":"analyzing","match_state":"matching","match_progress":40})");
    ASSERT_TRUE(recover_document(doc));
    const Json& ch = doc["chapters"][0];
    EXPECT_EQ(ch["match_state"], "error");
    EXPECT_EQ(ch["match_progress"], 0);
    EXPECT_EQ(ch["match_error"], "Matching was interrupted by a restart. Match the panels again.");
    EXPECT_EQ(ch["status"], "draft");
    EXPECT_FALSE(api::busy(doc));
}

TEST(Recovery, RunningAutopilotEndsWithItsLogCutToTheLimit) {
    Json doc = Json::parse(R"({"id":"p","production_status":"running","updated_at":"T","chapters":[],
        "autopilot":{"state":"stopping","lanes":{"write":{}},"waiting":{"stage":"script"},"log":[]}})");
    for (int i = 0; i < 250; ++i) doc["autopilot"]["log"].push_back({{"text", std::to_string(i)}});
    ASSERT_TRUE(recover_document(doc));
    EXPECT_EQ(doc["production_status"], "error");
    EXPECT_EQ(doc["production_progress"], 0);
    EXPECT_EQ(doc["production_error"], kAutopilotText);
    EXPECT_EQ(doc["updated_at"], "T");
    const Json& ap = doc["autopilot"];
    EXPECT_EQ(ap["state"], "error");
    EXPECT_EQ(ap["lanes"], Json::object());
    EXPECT_EQ(ap["waiting"], Json::object());
    EXPECT_EQ(ap["error"], kAutopilotText);
    EXPECT_FALSE(ap["finished_at"].get<std::string>().empty());
    ASSERT_EQ(ap["log"].size(), api::LOG_LIMIT);
    EXPECT_EQ(ap["log"][0]["text"], "51");
    EXPECT_EQ(ap["log"][198]["text"], "249");
    const Json& last = ap["log"][199];
    std::vector<std::string> keys;
    for (const auto& [k, v] : last.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"at", "chapter", "stage", "level", "text"}));
    EXPECT_TRUE(last["chapter"].is_null());
    EXPECT_EQ(last["stage"], "run");
    EXPECT_EQ(last["level"], "error");
    EXPECT_EQ(last["text"], kAutopilotText);
}

TEST(Recovery, NumbersBecomeConsecutiveOnlyWhenTheyAreNot) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        // Already 1..n in some order: untouched, list order kept.
        {R"([{"number":3},{"number":1},{"number":2}])", ""},
        {R"([{"number":1,"title":"Chapter 1"},{"number":3,"title":"Chapter 3"}])", "1:Chapter 1,2:Chapter 2,"},
        {R"([{"number":3,"title":"Mine"},{"number":5,"title":"Chapter 3"}])", "1:Mine,2:Chapter 3,"},
        {R"([{"number":2,"title":"A"},{"number":2,"title":"B"}])", "1:A,2:B,"},
        {R"([{"number":2,"title":"B"},{"title":"A"}])", "1:A,2:B,"},
        {R"([{"number":2,"title":"B"},{"number":0,"title":"A"}])", "1:A,2:B,"},
    };
    for (const auto& [chapters, expected] : cases) {
        SCOPED_TRACE(chapters);
        Json doc = Json::parse(R"({"id":"p","chapters":)" + chapters + "}");
        const bool changed = recover_document(doc);
        EXPECT_EQ(changed, !expected.empty());
        if (!changed) continue;
        std::string got;
        for (const auto& c : doc["chapters"]) {
            got += std::to_string(c["number"].get<int>()) + ":" + c["title"].get<std::string>() + ",";
        }
        EXPECT_EQ(got, expected);
    }
}

TEST(Recovery, UploadsAndProductionEndAndSettledStatesStay) {
    Json doc = Json::parse(R"({"id":"p","production_status":"exporting","chapters":[],
        "publish":{"state":"uploading","progress":40}})");
    ASSERT_TRUE(recover_document(doc));
    EXPECT_EQ(doc["production_error"],
              "The previous job was interrupted. Retry to resume completed narration or rebuild the export.");
    EXPECT_EQ(doc["publish"], Json::parse(R"({"state":"error","progress":40,
        "error":"The app closed during the upload. Upload it again."})"));

    for (const char* settled : {
             R"({"id":"p","production_status":"complete","publish":{"state":"done"},"autopilot":{"state":"stopped"},
                 "chapters":[{"number":1,"status":"error","error":"x","progress":5},{"number":2,"status":"analyzed"}]})",
             R"({"id":"p","chapters":[]})",
         }) {
        Json untouched = Json::parse(settled);
        const Json before = untouched;
        EXPECT_FALSE(recover_document(untouched));
        EXPECT_EQ(untouched, before);
    }
}

TEST(Recovery, OlderLayoutIsMigratedEvenWithNothingToRepair) {
    Json doc = Json::parse(R"({"id":"p","title":"Old"})");
    ASSERT_TRUE(recover_document(doc));
    EXPECT_EQ(doc["chapters"].size(), 1u);
}

TEST(Recovery, MalformedDocumentsAreRefusedAndLeftAsTheyWere) {
    for (const char* text : {
             R"({"id":"p","chapters":["not a chapter"]})",
             R"({"id":"p","chapters":[{"number":"2"}]})",
             R"({"id":"p","chapters":[{"number":1,"status":"voicing","segments":"lines"}]})",
             R"({"id":"p","chapters":[{"number":1,"status":"voicing","segments":[7]}]})",
             R"({"id":"p","chapters":{"a":1}})",
             R"({"id":"p","chapters":[],"autopilot":{"state":"running","log":"x"}})",
             R"({"id":"p","chapters":[],"autopilot":"on"})",
             R"({"title":"older, without id"})",
         }) {
        SCOPED_TRACE(text);
        Json doc = Json::parse(text);
        const Json before = doc;
        EXPECT_ANY_THROW(recover_document(doc));
        EXPECT_EQ(doc, before);
    }
}

class StartupRecovery : public ApiFixture {};

TEST_F(StartupRecovery, MalformedProjectIsSkippedAndTheOthersAreRepaired) {
    seed(Json::parse(R"({"id":"bad","chapters":[{"number":"one","status":"voicing"}]})"));
    seed(Json::parse(R"({"id":"good","updated_at":"T","chapters":[{"number":1,"status":"voicing"}]})"));
    seed(Json::parse(R"({"id":"fine","updated_at":"T","chapters":[{"number":1,"status":"draft"}]})"));
    const Json bad = stored("bad");
    const Json fine = stored("fine");
    run(app().run_startup());
    EXPECT_EQ(stored("bad"), bad);
    EXPECT_EQ(stored("fine"), fine);
    EXPECT_EQ(stored("good")["chapters"][0]["status"], "draft");
    EXPECT_EQ(stored("good")["updated_at"], "T");
    // What was recovered is on disk.
    open_store();
    EXPECT_EQ(stored("good")["chapters"][0]["error"], kChapterText);
}

TEST_F(StartupRecovery, AFailedWriteStopsTheStart) {
    seed(Json::parse(R"({"id":"p","chapters":[{"number":1,"status":"voicing"}]})"));
    // The store writes through a temporary sibling; a folder in its place makes every write fail.
    std::filesystem::create_directory(config_.data_dir / "projects.json.tmp");
    EXPECT_ANY_THROW(run(app().run_startup()));
}

}  // namespace
}  // namespace kelvo::server
