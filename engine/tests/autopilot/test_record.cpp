#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "autopilot/record.hpp"
#include "testing/run_to_end.hpp"
#include "testing/temp_dir.hpp"

using namespace kelvo;
using namespace kelvo::autopilot;

namespace {

TEST(RecordText, Took) {
    const std::pair<double, const char*> cases[] = {
        {59.4, "59s"}, {59.5, "1m 00s"}, {2.5, "2s"}, {125, "2m 05s"}, {3600, "60m 00s"}, {0, "0s"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(_took(seconds), text) << seconds;
}

TEST(RecordText, ProgressRoundsHalvesToEven) {
    EXPECT_EQ(progress_pct(1, 3), 33);
    EXPECT_EQ(progress_pct(2, 3), 67);
    EXPECT_EQ(progress_pct(3, 3), 99);
    EXPECT_EQ(progress_pct(1, 8), 12);
    EXPECT_EQ(progress_pct(3, 8), 38);
}

models::ScriptSegment seg(std::string text, std::string origin = "generated", double duration = 0) {
    models::ScriptSegment s;
    s.text = std::move(text);
    s.origin = std::move(origin);
    s.duration = duration;
    return s;
}

TEST(RecordText, StepSummary) {
    models::Settings generate, rewrite;
    rewrite.narration_mode = "rewrite";
    models::Chapter c;
    for (int i = 0; i < 10; ++i) c.segments.push_back(seg("line", i < 3 ? "imported" : "rewritten"));
    c.segments.push_back(seg("   ", "imported"));  // blank imported lines never make "retold" negative
    c.segments.push_back(seg("", "imported"));
    EXPECT_EQ(_step_summary("script", c, rewrite), "Script rewritten: 7 of 10 lines retold, 3 kept as imported");
    EXPECT_EQ(_step_summary("script", c, generate), "Script written: 10 lines");

    models::Chapter blanks;
    blanks.segments = {seg("a", "imported"), seg(" ", "imported"), seg(" ", "imported")};
    EXPECT_EQ(_step_summary("script", blanks, rewrite), "Script rewritten: 0 of 1 lines retold, 1 kept as imported");

    models::Chapter voiced;
    for (int i = 0; i < 12; ++i) voiced.segments.push_back(seg("x", "generated", i == 0 ? 95.2 - 11 * 7.5 : 7.5));
    EXPECT_EQ(_step_summary("voice", voiced, generate), "Narration recorded: 12 lines, 1m 35s of audio");

    models::Chapter analysed;
    EXPECT_EQ(_step_summary("analyze", analysed, generate), "Story analyzed");
    analysed.analysis = models::Analysis{};
    analysed.analysis->beats.resize(1);
    EXPECT_EQ(_step_summary("analyze", analysed, generate), "Story analyzed: 1 beat, 0 characters");

    models::Chapter cut;
    cut.script_mode = "editorial";
    cut.panels.resize(5);
    cut.segments = {seg("a"), seg("b")};
    EXPECT_EQ(_step_summary("script", cut, generate), "Editorial cut ready: 5 source images into 2 scenes");
}

class RecordOps : public ::testing::Test {
protected:
    void SetUp() override {
        store_ = std::make_unique<store::Store>(dir_.path(), io_.get_executor());
        store_->save_project(Json{{"id", "p"}, {"title", "T"}, {"production_progress", 0}});
        record_ = std::make_unique<RunRecord>(*store_, "p", models::Dict<std::int64_t>{{"c3", 3}}, 3);
    }
    void TearDown() override {
        record_.reset();
        store_.reset();
    }

    /// Runs `op` to its end on the loop; rethrows its failure.
    void run(boost::asio::awaitable<void> op) { kelvo::testing::run_to_end(io_, std::move(op)); }
    Json record() { return store_->get_project("p")->at("autopilot"); }

    kelvo::testing::TempDir dir_;
    boost::asio::io_context io_;
    std::unique_ptr<store::Store> store_;
    std::unique_ptr<RunRecord> record_;
};

TEST_F(RecordOps, LogKeepsTheLast200Entries) {
    store_->update_project("p", [](Json& doc) {
        for (int i = 0; i < 200; ++i) run_state(doc)["log"].push_back(Json{{"text", std::to_string(i)}});
    });
    run(record_->log("c3", "analyze", "new"));
    run(record_->log("elsewhere", "run", "other", "warn"));
    auto log = record()["log"];
    ASSERT_EQ(log.size(), 200u);
    EXPECT_EQ(log[0]["text"], "2");
    EXPECT_EQ(log[198]["chapter"], 3);
    EXPECT_TRUE(log[199]["chapter"].is_null());
    EXPECT_EQ(log[199]["level"], "warn");
    EXPECT_EQ(log[199].begin().key(), "at");
}

TEST_F(RecordOps, LanesAndBuildProgress) {
    run(record_->build_progress(40));
    EXPECT_EQ(record()["lanes"], Json::object());  // no spot is created
    run(record_->leave("match"));
    run(record_->enter("build", std::nullopt, "build"));
    run(record_->build_progress(40));
    run(record_->enter("write", "c3", "analyze"));
    auto lanes = record()["lanes"];
    EXPECT_EQ(lanes["build"]["progress"], 40);
    EXPECT_TRUE(lanes["build"]["number"].is_null());
    EXPECT_EQ(lanes["write"]["number"], 3);
    run(record_->leave("build"));
    EXPECT_FALSE(record()["lanes"].contains("build"));
}

TEST_F(RecordOps, AdvanceAndFail) {
    run(record_->advance());
    EXPECT_EQ(store_->get_project("p")->at("production_progress"), 33);
    run(record_->advance());
    run(record_->advance());
    EXPECT_EQ(store_->get_project("p")->at("production_progress"), 99);
    EXPECT_EQ(record()["done"], 3);
    run(record_->fail("c3", "analyze", "Analysis failed: timeout"));
    run(record_->fail(std::nullopt, "build", "No disk"));
    EXPECT_EQ(record_->failures(), (std::vector<std::string>{"Chapter 3: Analysis failed: timeout", "No disk"}));
    EXPECT_EQ(record()["log"][0]["text"], "Analysis failed: timeout");
    EXPECT_EQ(record()["log"][0]["chapter"], 3);
    EXPECT_EQ(record()["log"][0]["level"], "error");
}

TEST_F(RecordOps, DeletedProjectDropsTheChange) {
    store_->delete_project("p");
    run(record_->log(std::nullopt, "run", "gone"));
    run(record_->advance());
    EXPECT_FALSE(store_->get_project("p"));
}

}  // namespace
