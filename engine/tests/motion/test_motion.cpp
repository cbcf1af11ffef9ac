// Motion plans: drawing, the motion key, and the upkeep of a stored plan.

#include <gtest/gtest.h>

#include "models/record.hpp"
#include "models/settings_records.hpp"
#include "motion/motion.hpp"

namespace kelvo::motion {
namespace {

Json stock() { return models::model_dump(models::ExportDefaults{}); }

Json items(std::initializer_list<const char*> keys) {
    Json list = Json::array();
    for (auto* key : keys) list.push_back({{"scene_key", key}});
    return list;
}

Json catalog() {
    Json presets = Json::array();
    for (auto move : models::CAMERA_MOVES)
        for (const char* suffix : {"_16_9", "_9_16"}) presets.push_back({{"label", "x"}, {"value", std::string(move) + suffix}});
    return Json{{"intro", Json::array({{{"label", "Fade In"}, {"value", "in-fade"}}, {{"label", "Slide Up"}, {"value", "in-up"}}})},
                {"outro", Json::array({{{"label", "Fade Out"}, {"value", "out-fade"}}})},
                {"resolve_transitions", Json::array({{{"label", "Cross Dissolve"}, {"value", "xd"}}})},
                {"keyframe_presets", presets}};
}

// Returns the given numbers in turn, then zeros.
Rand sequence(std::vector<double> values) {
    auto at = std::make_shared<std::size_t>(0);
    return [values, at] { return *at < values.size() ? values[(*at)++] : 0.0; };
}

TEST(MotionKey, IsCompactAndKeepsTextAsIs) {
    EXPECT_EQ(motion_key(Json{{"target", "r\u00e9sum\u00e9\u0007\"\\"}}),
              "[\"r\u00e9sum\u00e9\\u0007\\\"\\\\\",null,null,null,null,null,null,null,null,null,null,null]");
    const std::string key = motion_key(stock());
    EXPECT_TRUE(key.starts_with("[\"capcut\",\"16:9\",true,[\"zoom_in\",\"zoom_out\","));
    EXPECT_EQ(key.find(", "), std::string::npos);
    EXPECT_EQ(key.find(": "), std::string::npos);
    Json other = stock();
    other["fps"] = 60;
    other["subtitles"] = true;
    EXPECT_EQ(motion_key(other), key);
}

TEST(Orientation, PortraitOnlyForTallAspects) {
    EXPECT_EQ(orientation("9:16"), "9_16");
    EXPECT_EQ(orientation("4:5"), "9_16");
    EXPECT_EQ(orientation("1:1"), "16_9");
    EXPECT_EQ(orientation("16:9"), "16_9");
}

TEST(PlanMotion, StockCapcutDrawsMovesWithoutRepeats) {
    const Json plan = plan_motion(items({"a", "b", "c", "d", "e", "f", "g", "h"}), stock(), catalog());
    ASSERT_EQ(plan.size(), 8u);
    std::string previous;
    for (const auto& [key, record] : plan.items()) {
        const std::string kf = record["keyframe"];
        EXPECT_TRUE(kf.ends_with("_16_9")) << kf;
        EXPECT_NE(kf, previous);
        previous = kf;
        EXPECT_EQ(record["intro"], "in-fade");
        EXPECT_EQ(record["outro"], "out-fade");
        EXPECT_FALSE(record.contains("transition"));
    }
    EXPECT_TRUE(plan_motion(Json::array(), stock(), catalog()).empty());
}

TEST(PlanMotion, ResolveGetsANullTransitionAndNoAnimations) {
    Json d = stock();
    d["target"] = "resolve";
    const Json plan = plan_motion(items({"a"}), d, catalog());
    EXPECT_EQ(plan["a"].dump(), Json({{"keyframe", plan["a"]["keyframe"]}, {"transition", nullptr}}).dump());
}

TEST(PlanMotion, DrawRules) {
    Json d = stock();
    d["randomize_camera"] = false;
    d["camera_default"] = "";
    EXPECT_TRUE(plan_motion(items({"a"}), d, catalog())["a"]["keyframe"].is_null());
    d["camera_default"] = "pan_up";
    d["aspect_ratio"] = "4:5";
    EXPECT_EQ(plan_motion(items({"a"}), d, catalog())["a"]["keyframe"], "pan_up_9_16");

    d["randomize_camera"] = true;
    d["aspect_ratio"] = "16:9";
    d["camera_pool"] = {"A", "B", "C"};
    Json plan = plan_motion(items({"1", "2", "3", "4"}), d, catalog(), [] { return 0.0; });
    EXPECT_EQ(plan["1"]["keyframe"], "A_16_9");
    EXPECT_EQ(plan["2"]["keyframe"], "B_16_9");
    EXPECT_EQ(plan["3"]["keyframe"], "A_16_9");
    d["camera_pool"] = {"A"};
    plan = plan_motion(items({"1", "2"}), d, catalog());
    EXPECT_EQ(plan["2"]["keyframe"], "A_16_9");
    // A, A, B after B leaves A, A; after A leaves B.
    d["camera_pool"] = {"A", "A", "B"};
    plan = plan_motion(items({"1", "2", "3"}), d, catalog(), sequence({0.9, 0.9, 0.9}));
    EXPECT_EQ(plan["1"]["keyframe"], "B_16_9");
    EXPECT_EQ(plan["2"]["keyframe"], "A_16_9");
    EXPECT_EQ(plan["3"]["keyframe"], "B_16_9");

    // An unknown label resolves to null and still counts as the previous one.
    d["randomize_animation"] = true;
    d["intro_pool"] = {"Nope", "Fade In"};
    plan = plan_motion(items({"1", "2"}), d, catalog(), [] { return 0.0; });
    EXPECT_TRUE(plan["1"]["intro"].is_null());
    EXPECT_EQ(plan["2"]["intro"], "in-fade");
}

TEST(PlanMotion, DuplicateKeysKeepFirstPlaceAndLastRecord) {
    Json d = stock();
    d["camera_pool"] = {"A", "B", "C"};
    const Json plan = plan_motion(items({"x", "y", "x"}), d, catalog(), sequence({0.0, 0.0, 0.9}));
    ASSERT_EQ(plan.size(), 2u);
    EXPECT_EQ(plan.begin().key(), "x");
    EXPECT_EQ(plan["x"]["keyframe"], "C_16_9");
    Json no_key = Json::array({Json::object()});
    EXPECT_THROW(plan_motion(no_key, d, catalog()), std::exception);
}

TEST(Refresh, FirstPlanThenStableAndReviewedStays) {
    const Json scenes = items({"a", "b", "c"});
    Json plan = refresh(nullptr, scenes, stock(), catalog());
    std::vector<std::string> keys;
    for (const auto& [k, v] : plan.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"overrides", "planned_with", "edited", "kept_edits", "reviewed",
                                              "project_name", "output_folder", "allow_missing_audio"}));
    EXPECT_EQ(plan["planned_with"], motion_key(stock()));
    EXPECT_EQ(plan["overrides"].size(), 3u);
    plan["reviewed"] = true;
    const Json again = refresh(plan, scenes, stock(), catalog());
    EXPECT_EQ(again, plan);
    // A scene gone drops its override and its edit mark; reviewed stays.
    plan["edited"] = {"c"};
    const Json fewer = refresh(plan, items({"a", "b"}), stock(), catalog());
    EXPECT_EQ(fewer["overrides"].size(), 2u);
    EXPECT_TRUE(fewer["edited"].empty());
    EXPECT_EQ(fewer["reviewed"], true);
}

TEST(Refresh, ChangedDefaultsKeepEditsAndMoveTheirOrientation) {
    const Json scenes = items({"a", "b"});
    Json plan = refresh(nullptr, scenes, stock(), catalog());
    plan["overrides"]["a"] = {{"keyframe", "zoom_in_16_9"}, {"bogus", 1}};
    mark_edited(plan, {"a"});
    Json d = stock();
    d["aspect_ratio"] = "9:16";
    Json moved = refresh(plan, scenes, d, catalog());
    EXPECT_EQ(moved["overrides"]["a"], Json({{"keyframe", "zoom_in_9_16"}}));
    EXPECT_EQ(moved["kept_edits"], 1);
    EXPECT_EQ(moved["planned_with"], motion_key(d));
    EXPECT_TRUE(moved["overrides"]["b"]["keyframe"].get<std::string>().ends_with("_9_16"));
    // Without the preset in the catalog the keyframe stays.
    Json bare = catalog();
    bare.erase("keyframe_presets");
    EXPECT_EQ(refresh(plan, scenes, d, bare)["overrides"]["a"]["keyframe"], "zoom_in_16_9");
    // "1:1" moves nothing; a two-panel sample moves nothing.
    d["aspect_ratio"] = "1:1";
    EXPECT_EQ(refresh(plan, scenes, d, catalog())["overrides"]["a"]["keyframe"], "zoom_in_16_9");
    plan["overrides"]["a"]["keyframe"] = "two_panel_16_9";
    d["aspect_ratio"] = "9:16";
    EXPECT_EQ(refresh(plan, scenes, d, catalog())["overrides"]["a"]["keyframe"], "two_panel_16_9");
}

TEST(Refresh, EmptyPlannedWithKeepsEveryOverride) {
    Json plan{{"overrides", {{"a", {{"keyframe", "k"}}}}}, {"reviewed", true}};
    const Json out = refresh(plan, items({"a"}), stock(), catalog());
    EXPECT_EQ(out["overrides"]["a"]["keyframe"], "k");
    EXPECT_EQ(out["reviewed"], true);
    EXPECT_EQ(out["planned_with"], motion_key(stock()));
}

TEST(Upkeep, MarkReapplyAndExportRequest) {
    Json plan{{"edited", {"b"}}};
    mark_edited(plan, {"c", "a", "b"});
    EXPECT_EQ(plan["edited"], Json({"a", "b", "c"}));

    Json stored{{"project_name", "P"}, {"output_folder", "/o"}, {"allow_missing_audio", true}, {"edited", {"a"}},
                {"kept_edits", 3}, {"extra", 1}};
    const Json fresh = reapply(stored, items({"a"}), stock(), catalog());
    EXPECT_EQ(fresh["project_name"], "P");
    EXPECT_EQ(fresh["extra"], 1);
    EXPECT_TRUE(fresh["edited"].empty());
    EXPECT_EQ(fresh["kept_edits"], 0);

    Json d = stock();
    d["output_folder"] = "/defaults";
    Json request = export_request(d, Json{{"overrides", {{"a", {{"keyframe", "k"}, {"x", 1}}}, {"gone", Json::object()}}},
                                          {"allow_missing_audio", nullptr}},
                                  items({"a"}));
    EXPECT_EQ(request["output_folder"], "/defaults");
    EXPECT_EQ(request["allow_missing_audio"], false);
    EXPECT_EQ(request["scene_overrides"], Json({{"a", {{"keyframe", "k"}}}}));
    EXPECT_EQ(request["project_name"], "");
    d["output_folder"] = "";
    EXPECT_EQ(export_request(d, Json::object(), items({"a"}))["output_folder"], "");
    EXPECT_TRUE(export_request(d, Json::object(), items({"a"}))["scene_overrides"].empty());
}

}  // namespace
}  // namespace kelvo::motion
