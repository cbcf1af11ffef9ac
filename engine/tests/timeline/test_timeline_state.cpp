// The motion plan routes of a timeline scope.

#include <gtest/gtest.h>

#include "timeline_fixture.hpp"

namespace kelvo::testing {
namespace {

class TimelineState : public TimelineFixture {
protected:
    void SetUp() override {
        TimelineFixture::SetUp();
        seed(project_doc({chapter_doc("c1", 1, 2), chapter_doc("c2", 2, 1)}));
    }
    Json put(const std::string& scope, const Json& body) {
        return send_json("PUT", "/api/projects/p/timeline/" + scope, body.dump());
    }
};

TEST_F(TimelineState, GetPlansStoresAndAnswersTheState) {
    const Json state = send_json("GET", "/api/projects/p/timeline/project");
    std::vector<std::string> keys;
    for (const auto& [k, v] : state.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"scope", "plan", "settings_key", "outdated"}));
    EXPECT_EQ(state["plan"]["planned_with"], state["settings_key"]);
    EXPECT_EQ(state["outdated"], false);
    EXPECT_EQ(state["plan"]["overrides"].size(), 3u);
    EXPECT_EQ(stored("p")["motion"]["project"], state["plan"]);
    EXPECT_EQ(send_json("GET", "/api/projects/p/timeline/c2")["plan"]["overrides"].size(), 1u);
    // An empty PUT is a GET.
    EXPECT_EQ(put("project", Json::object()), state);
}

TEST_F(TimelineState, EditsSurviveADefaultsChangeUntilReapplied) {
    send_json("GET", "/api/projects/p/timeline/project");
    Json state = put("project", Json{{"overrides", {{"c1:c1-s1", {{"keyframe", "pan_up_16_9"}, {"bogus", 1}}}}},
                                     {"reviewed", true},
                                     {"project_name", "Mine"}});
    EXPECT_EQ(state["plan"]["edited"], Json({"c1:c1-s1"}));
    EXPECT_EQ(state["plan"]["overrides"]["c1:c1-s1"], Json({{"keyframe", "pan_up_16_9"}}));
    EXPECT_EQ(state["plan"]["reviewed"], true);
    EXPECT_EQ(state["plan"]["project_name"], "Mine");

    run(store_->update_settings([](Json& s) { s["export_defaults"] = Json{{"camera_pool", {"zoom_in", "zoom_out"}}}; })
            .commit.durable());
    state = send_json("GET", "/api/projects/p/timeline/project");
    EXPECT_EQ(state["plan"]["kept_edits"], 1);
    EXPECT_EQ(state["outdated"], true);
    EXPECT_EQ(state["plan"]["reviewed"], false);
    EXPECT_EQ(state["plan"]["overrides"]["c1:c1-s1"]["keyframe"], "pan_up_16_9");
    EXPECT_EQ(state["plan"]["planned_with"], state["settings_key"]);

    // kept_edits 0 is written (only null and absent fields are skipped).
    EXPECT_EQ(put("project", Json{{"kept_edits", 0}})["outdated"], false);
    put("project", Json{{"kept_edits", 1}});
    state = send_json("POST", "/api/projects/p/timeline/project/reapply");
    EXPECT_EQ(state["outdated"], false);
    EXPECT_TRUE(state["plan"]["edited"].empty());
    EXPECT_EQ(state["plan"]["project_name"], "Mine");
}

TEST_F(TimelineState, BadOverrideFieldsAreRefusedAndLeaveThePlanUsable) {
    const Json before = send_json("GET", "/api/projects/p/timeline/project");
    for (const Json& bad : {Json{{"keyframe", Json::object()}}, Json{{"blur", "yes"}}, Json{{"intro", 3}}}) {
        const auto answer = send("PUT", "/api/projects/p/timeline/project", Json{{"overrides", {{"c1:c1-s1", bad}}}}.dump());
        EXPECT_EQ(answer.status, 422) << bad;
        EXPECT_EQ(stored("p")["motion"]["project"], before["plan"]);
    }
    const auto problems = Json::parse(
        send("PUT", "/api/projects/p/timeline/project", R"({"overrides":{"k":{"keyframe":{}}}})").body_text());
    EXPECT_EQ(problems["detail"][0]["loc"], Json({"body", "overrides", "k", "keyframe"}));
    // Nulls, unknown fields and records that are no mapping stay as they were: cleaned away.
    const Json state = put("project", Json{{"overrides", {{"c1:c1-s1", {{"keyframe", nullptr}, {"other", {}}}}}}});
    EXPECT_EQ(state["plan"]["overrides"]["c1:c1-s1"], Json({{"keyframe", nullptr}}));
    EXPECT_EQ(send("GET", "/api/projects/p/timeline/project").status, 200);
    EXPECT_EQ(send("POST", "/api/projects/p/timeline/project/build").status, 200);
    // The export it started ends before the engine under test goes.
    wait_until_not_exporting();
}

TEST_F(TimelineState, MissingProjectOrScope) {
    const struct {
        std::string method, target;
        std::string detail;
    } cases[] = {
        {"GET", "/api/projects/nope/timeline/project", "Project not found"},
        {"GET", "/api/projects/p/timeline/Project", "Chapter not found"},
        {"POST", "/api/projects/p/timeline/zz/reapply", "Chapter not found"},
        {"POST", "/api/projects/p/timeline/zz/build", "Chapter not found"},
    };
    for (const auto& c : cases) {
        const auto answer = send(c.method, c.target);
        EXPECT_EQ(answer.status, 404) << c.target;
        EXPECT_EQ(Json::parse(answer.body_text())["detail"], c.detail);
    }
    EXPECT_FALSE(stored("p").contains("motion"));
}

TEST_F(TimelineState, AProjectDeletedDuringTheGetAnswersNotFound) {
    auto loop = io_.get_executor();
    scenes_->on_catalog = [&, loop] {
        on_loop(loop, [&] { store_->delete_project("p"); });
        return Json::object();
    };
    const auto answer = send("GET", "/api/projects/p/timeline/project");
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(Json::parse(answer.body_text())["detail"], "Project not found");
}

TEST_F(TimelineState, BuildStartsTheExportOfTheScope) {
    run(store_->update_settings([&](Json& s) {
                   s["export_defaults"] = Json{{"target", "resolve"}, {"output_folder", (tmp_.path() / "t").string()}};
               }).commit.durable());
    put("c1", Json{{"project_name", "Cut"}});
    const Json started = send_json("POST", "/api/projects/p/timeline/c1/build");
    EXPECT_EQ(started["production_status"], "exporting");
    wait_until_not_exporting();
    EXPECT_EQ(chapter("p", "c1")["status"], "exported");
    EXPECT_EQ(chapter("p", "c1")["export_path"], (tmp_.path() / "t" / "Cut.xml").string());
    EXPECT_TRUE(stored("p")["export_options"]["c1"].contains("scene_overrides"));
}

}  // namespace
}  // namespace kelvo::testing
