// Identifiers, timestamps, narration order, given fields, dump options and schemas.

#include <gtest/gtest.h>

#include <set>

#include "models/models.hpp"

namespace kelvo::models {
namespace {

using namespace std::chrono;

TEST(Ids, UidIsARandomVersion4UuidText) {
    const std::string a = _uid();
    const std::string b = _uid();
    EXPECT_NE(a, b);
    for (const std::string& id : {a, b}) {
        ASSERT_EQ(id.size(), 36U);
        for (std::size_t i = 0; i < id.size(); ++i) {
            if (i == 8 || i == 13 || i == 18 || i == 23) EXPECT_EQ(id[i], '-');
            else EXPECT_NE(std::string("0123456789abcdef").find(id[i]), std::string::npos) << id;
        }
        EXPECT_EQ(id[14], '4');
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    }
}

TEST(Ids, TimestampsLeaveOutAZeroFraction) {
    const sys_days day = 2024y / 1 / 2;
    const auto base = day + 3h + 4min + 5s;
    EXPECT_EQ(format_timestamp(base), "2024-01-02T03:04:05+00:00");
    EXPECT_EQ(format_timestamp(base + 7us), "2024-01-02T03:04:05.000007+00:00");
    EXPECT_EQ(format_timestamp(base + 999999us + 999ns), "2024-01-02T03:04:05.999999+00:00");
    EXPECT_LT(format_timestamp(base), format_timestamp(base + 1us));
    EXPECT_TRUE(_now().ends_with("+00:00"));
}

TEST(NarrationOrder, SequenceThenPanelOrderThenFirstPanelOrders) {
    struct Case {
        std::optional<std::int64_t> sequence;
        std::optional<std::int64_t> panel_order;
        std::vector<std::int64_t> panel_orders;
        std::int64_t expected;
    };
    const Case cases[] = {
        {5, 2, {}, 5}, {0, 7, {}, 0}, {std::nullopt, 0, {4}, 0}, {std::nullopt, std::nullopt, {7, 3}, 7},
        {std::nullopt, std::nullopt, {}, 0}, {-3, 1, {}, -3},
    };
    for (const Case& c : cases) {
        ScriptSegment segment;
        segment.sequence = c.sequence;
        segment.panel_order = c.panel_order;
        segment.panel_orders = c.panel_orders;
        EXPECT_EQ(script_order(segment), c.expected);
    }
}

TEST(Build, ReportsEveryProblemAtOnce) {
    try {
        model_validate<ProjectCreate>(Json::parse(R"({"title": 5, "a": 1, "b": 2})"));
        FAIL() << "built";
    } catch (const ValidationError& error) {
        EXPECT_EQ(problem_list(error), Json::parse(R"([
            {"loc": ["title"], "msg": "Input should be a valid string", "type": "string_type"},
            {"loc": ["a"], "msg": "Extra inputs are not permitted", "type": "extra_forbidden"},
            {"loc": ["b"], "msg": "Extra inputs are not permitted", "type": "extra_forbidden"}])"));
    }
}

TEST(Build, DefaultsAreFreshPerRecord) {
    auto a = model_validate<Project>({{"title", "a"}});
    auto b = model_validate<Project>({{"title", "b"}});
    EXPECT_NE(a.id, b.id);
    EXPECT_LE(a.created_at, a.updated_at);
    a.chapters.push_back(model_validate<Chapter>({{"number", 1}}));
    a.export_options["k"] = 1;
    EXPECT_TRUE(b.chapters.empty());
    EXPECT_TRUE(b.export_options.empty());
    EXPECT_EQ(model_dump(b)["autopilot"], model_dump(Autopilot{}));
}

TEST(Dump, ExcludeNoneRecursesIntoRecordsButNotFreeMaps) {
    auto chapter = model_validate<Chapter>(Json::parse(R"({"number": 1, "editorial_report": {"k": null},
        "panels": [{"order": 1, "filename": "f", "path": "p", "file_path": "q"}]})"));
    const Json dumped = model_dump(chapter, {.exclude_none = true});
    EXPECT_FALSE(dumped.contains("error"));
    EXPECT_FALSE(dumped.contains("video"));
    EXPECT_FALSE(dumped["panels"][0].contains("match"));
    EXPECT_EQ(dumped["editorial_report"], Json::parse(R"({"k": null})"));
}

TEST(Dump, ExcludeUnsetKeepsGivenFieldsOnlyEvenAtTheirDefault) {
    auto analysis = model_validate<Analysis>(Json::parse(
        R"({"story_summary": "", "characters": [{"name": "n", "role": ""}], "x": 1})"));
    EXPECT_EQ(model_dump(analysis, {.exclude_unset = true}),
              Json::parse(R"({"story_summary": "", "characters": [{"name": "n", "role": ""}]})"));
}

TEST(Dump, AssignMarksAFieldGiven) {
    auto request = model_validate<SceneExportRequest>(Json::parse(R"({"target": "resolve"})"));
    assign(request, &SceneExportRequest::fps, std::int64_t{24});
    request.flip_h = true;  // plain assignment: not given
    EXPECT_TRUE(is_given(request, &SceneExportRequest::fps));
    EXPECT_FALSE(is_given(request, &SceneExportRequest::flip_h));
    EXPECT_EQ(model_dump(request, {.exclude_unset = true}), Json::parse(R"({"target": "resolve", "fps": 24})"));
}

TEST(Schema, DescribesFieldsAndResolvesEveryReference) {
    const Json& all = all_json_schemas();
    EXPECT_EQ(all.size(), 50U);
    const Json& create = json_schema<ProjectCreate>();
    EXPECT_EQ(create["required"], Json::array({"title"}));
    EXPECT_EQ(create["properties"]["title"]["maxLength"], 160);
    EXPECT_EQ(create["additionalProperties"], false);
    const Json& panel = json_schema<Panel>();
    EXPECT_FALSE(panel["properties"]["id"].contains("default"));
    EXPECT_EQ(panel["properties"]["match"]["anyOf"][0]["$ref"], "#/components/schemas/PanelMatch");
    EXPECT_EQ(json_schema<ExportOptions>()["properties"]["fps"]["enum"], Json::array({24, 30, 60}));
    EXPECT_EQ(json_schema<Settings>()["properties"]["mp4_defaults"]["default"], model_dump(ExportOptions{}));

    std::set<std::string> refs;
    auto collect = [&](auto& self, const Json& node) -> void {
        if (node.is_object() && node.contains("$ref")) refs.insert(node["$ref"].get<std::string>());
        if (node.is_structured()) {
            for (const Json& child : node) self(self, child);
        }
    };
    collect(collect, all);
    for (const std::string& ref : refs) {
        EXPECT_TRUE(all.contains(ref.substr(std::string("#/components/schemas/").size()))) << ref;
    }
}

}  // namespace
}  // namespace kelvo::models
