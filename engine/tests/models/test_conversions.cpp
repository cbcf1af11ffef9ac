// How every kind of field takes its input: what is converted, what is refused, and where the problem is
// reported.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "models/record.hpp"

namespace kelvo::models {
namespace {

struct Case {
    std::string_view type;
    std::string_view input;
    // For a value: the JSON pointer of the dumped value. For a problem: its location as a JSON array.
    std::string_view at;
    // The dumped value as JSON text, "absent", or "problem <type>".
    std::string_view expect;
};

const std::string kPanel = R"("filename":"f","path":"p","file_path":"q")";
std::string panel(std::string_view extra) { return "{" + kPanel + "," + std::string(extra) + "}"; }

class Conversion : public ::testing::TestWithParam<Case> {};

TEST_P(Conversion, GivesTheExpectedValueOrProblem) {
    const Case& c = GetParam();
    const bool wants_problem = c.expect.starts_with("problem ");
    try {
        Json dump = validate_and_dump(c.type, Json::parse(c.input));
        ASSERT_FALSE(wants_problem) << "built although " << c.expect << " expected: " << dump.dump();
        const auto pointer = Json::json_pointer(std::string(c.at));
        if (c.expect == "absent") {
            EXPECT_FALSE(dump.contains(pointer)) << dump.dump();
        } else {
            ASSERT_TRUE(dump.contains(pointer)) << dump.dump();
            EXPECT_EQ(dump.at(pointer).dump(), c.expect);
        }
    } catch (const ValidationError& error) {
        ASSERT_TRUE(wants_problem) << error.what();
        const Json problems = problem_list(error);
        ASSERT_EQ(problems.size(), 1U) << problems.dump();
        EXPECT_EQ(problems[0]["loc"], Json::parse(c.at)) << problems.dump();
        EXPECT_EQ(problems[0]["type"], std::string(c.expect.substr(8))) << problems.dump();
    }
}

std::string repeated(std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}
const std::string title_160 = R"({"title":" )" + repeated("\u00e9", 160) + R"( "})";
const std::string expected_160 = "\"" + repeated("\u00e9", 160) + "\"";
const std::string title_161 = R"({"title":")" + repeated("\u00e9", 161) + R"("})";

const std::string p_int_text = panel(R"("order":"30")");
const std::string p_int_spaced = panel(R"("order":" 7 ")");
const std::string p_int_negative = panel(R"("order":"-2")");
const std::string p_int_real = panel(R"("order":3.0)");
const std::string p_int_fraction = panel(R"("order":3.5)");
const std::string p_int_fraction_text = panel(R"("order":"3.5")");
const std::string p_int_word = panel(R"("order":"three")");
const std::string p_int_bool = panel(R"("order":true)");
const std::string p_int_null = panel(R"("order":null)");
const std::string p_int_huge = panel(R"("order":18446744073709551615)");
const std::string p_int_huge_real = panel(R"("order":1e30)");
const std::string p_undeclared = panel(R"("order":1,"x":1)");
const std::string p_text_number = panel(R"("order":1,"id":5)");
const std::string p_match_partial = panel(R"("order":1,"match":{"top":1})");
const std::string p_match_text = panel(R"("order":1,"match":"x")");
const std::string p_match_null = panel(R"("order":1,"match":null)");

INSTANTIATE_TEST_SUITE_P(
    EveryFieldKind, Conversion,
    ::testing::Values(
        // Text: only text, never a number; null only where optional.
        Case{"Panel", p_text_number, R"(["id"])", "problem string_type"},
        Case{"Settings", R"({"llm_model":null})", R"(["llm_model"])", "problem string_type"},
        Case{"Character", R"({"name":" n "})", "/name", R"(" n ")"},
        // Integers: from integral reals and decimal text.
        Case{"Panel", p_int_text, "/order", "30"},
        Case{"Panel", p_int_spaced, "/order", "7"},
        Case{"Panel", p_int_negative, "/order", "-2"},
        Case{"Panel", p_int_real, "/order", "3"},
        Case{"SuwayomiDownloadRequest", R"({"manga_id":"+5","chapter_ids":[]})", "/manga_id", "5"},
        Case{"SuwayomiDownloadRequest", R"({"manga_id":"+-5","chapter_ids":[]})", R"(["manga_id"])",
             "problem int_parsing"},
        Case{"SuwayomiDownloadRequest", R"({"manga_id":"99999999999999999999","chapter_ids":[]})", R"(["manga_id"])",
             "problem int_parsing_size"},
        Case{"Panel", p_int_fraction, R"(["order"])", "problem int_from_float"},
        Case{"Panel", p_int_fraction_text, R"(["order"])", "problem int_parsing"},
        Case{"Panel", p_int_word, R"(["order"])", "problem int_parsing"},
        Case{"Panel", p_int_bool, R"(["order"])", "problem int_type"},
        Case{"Panel", p_int_null, R"(["order"])", "problem int_type"},
        Case{"Panel", p_int_huge, R"(["order"])", "problem int_parsing_size"},
        Case{"Panel", p_int_huge_real, R"(["order"])", "problem int_parsing_size"},
        // Reals: integers and decimal text convert and dump as reals; nothing infinite or NaN.
        Case{"PanelMatch", R"({"top":120,"bottom":0})", "/top", "120.0"},
        Case{"PanelMatch", R"({"top":" 1.5 ","bottom":0})", "/top", "1.5"},
        Case{"PanelMatch", R"({"top":"-2","bottom":0})", "/top", "-2.0"},
        Case{"PanelMatch", R"({"top":"abc","bottom":0})", R"(["top"])", "problem float_parsing"},
        Case{"PanelMatch", R"({"top":"nan","bottom":0})", R"(["top"])", "problem finite_number"},
        Case{"PanelMatch", R"({"top":"-inf","bottom":0})", R"(["top"])", "problem finite_number"},
        Case{"PanelMatch", R"({"top":"1e999","bottom":0})", R"(["top"])", "problem finite_number"},
        Case{"PanelMatch", R"({"top":true,"bottom":0})", R"(["top"])", "problem float_type"},
        Case{"PanelMatch", R"({"top":null,"bottom":0})", R"(["top"])", "problem float_type"},
        // True/false: the listed words in any case, and the integers 0 and 1.
        Case{"PanelImportRequest", R"({"paths":[],"replace":"YES"})", "/replace", "true"},
        Case{"PanelImportRequest", R"({"paths":[],"replace":"Off"})", "/replace", "false"},
        Case{"PanelImportRequest", R"({"paths":[],"replace":"t"})", "/replace", "true"},
        Case{"PanelImportRequest", R"({"paths":[],"replace":"N"})", "/replace", "false"},
        Case{"PanelImportRequest", R"({"paths":[],"replace":"0"})", "/replace", "false"},
        Case{"PanelImportRequest", R"({"paths":[],"replace":1})", "/replace", "true"},
        Case{"PanelImportRequest", R"({"paths":[],"replace":2})", R"(["replace"])", "problem bool_parsing"},
        Case{"PanelImportRequest", R"({"paths":[],"replace":"maybe"})", R"(["replace"])", "problem bool_parsing"},
        Case{"PanelImportRequest", R"({"paths":[],"replace":1.0})", R"(["replace"])", "problem bool_type"},
        Case{"PanelImportRequest", R"({"paths":[],"replace":null})", R"(["replace"])", "problem bool_type"},
        // Optional fields take null and otherwise convert as their type does.
        Case{"Character", R"({"name":"n","role":null})", "/role", "null"},
        Case{"Character", R"({"name":"n","role":5})", R"(["role"])", "problem string_type"},
        Case{"ScriptSegment", R"({"panel_order":"4"})", "/panel_order", "4"},
        Case{"AutopilotRequest", R"({"build":"on"})", "/build", "true"},
        // Lists: items one by one, located by position.
        Case{"Character", R"({"name":"n","appears_in":[1,"2",3.0,1]})", "/appears_in", "[1,2,3,1]"},
        Case{"Character", R"({"name":"n","appears_in":[1,2.5]})", R"(["appears_in",1])", "problem int_from_float"},
        Case{"Character", R"({"name":"n","aliases":"x"})", R"(["aliases"])", "problem list_type"},
        Case{"Character", R"({"name":"n","aliases":null})", R"(["aliases"])", "problem list_type"},
        Case{"PanelImportRequest", R"({"paths":["a",1]})", R"(["paths",1])", "problem string_type"},
        // Maps: values one by one, located by key.
        Case{"Settings", R"({"tts_engine_keys":{"edge":"k"}})", "/tts_engine_keys", R"({"edge":"k"})"},
        Case{"Settings", R"({"tts_engine_keys":{"edge":null}})", R"(["tts_engine_keys","edge"])", "problem string_type"},
        Case{"Settings", R"({"tts_engine_params":{"edge":"x"}})", R"(["tts_engine_params","edge"])", "problem dict_type"},
        Case{"Autopilot", R"({"plan":{"c1":{"match":1}}})", R"(["plan","c1","match"])", "problem string_type"},
        Case{"Autopilot", R"({"lanes":[]})", R"(["lanes"])", "problem dict_type"},
        Case{"Project", R"({"title":"t","motion":{"project":[]}})", R"(["motion","project"])", "problem dict_type"},
        // Free maps keep whatever they hold, nested values and their key order included.
        Case{"Chapter", R"({"number":1,"editorial_report":{"z":[1,{"a":null}],"a":2.5}})", "/editorial_report",
             R"({"z":[1,{"a":null}],"a":2.5})"},
        Case{"Chapter", R"({"number":1,"editorial_report":[1]})", R"(["editorial_report"])", "problem dict_type"},
        // Nested records apply their own rules, located below the field.
        Case{"Panel", p_match_partial, R"(["match","bottom"])", "problem missing"},
        Case{"Panel", p_match_text, R"(["match"])", "problem model_type"},
        Case{"Panel", p_match_null, "/match", "null"},
        Case{"Project", R"({"title":"t","autopilot":null})", R"(["autopilot"])", "problem model_type"},
        Case{"Settings", R"({"mp4_defaults":{"fps":24,"x":1}})", R"(["mp4_defaults","x"])", "problem extra_forbidden"},
        Case{"SceneExportRequest", R"({"scene_overrides":{"s1":{"zoom":1}}})", R"(["scene_overrides","s1","zoom"])",
             "problem extra_forbidden"},
        // Closed sets match exactly, without conversion.
        Case{"ExportOptions", R"({"fps":60})", "/fps", "60"},
        Case{"ExportOptions", R"({"fps":"30"})", R"(["fps"])", "problem literal_error"},
        Case{"ExportOptions", R"({"fps":30.0})", R"(["fps"])", "problem literal_error"},
        Case{"ExportOptions", R"({"fps":25})", R"(["fps"])", "problem literal_error"},
        Case{"SceneExportRequest", R"({"rotation_deg":-90})", "/rotation_deg", "-90"},
        Case{"SceneExportRequest", R"({"rotation_deg":270})", R"(["rotation_deg"])", "problem literal_error"},
        Case{"Chapter", R"({"number":1,"script_mode":"Editorial"})", R"(["script_mode"])", "problem literal_error"},
        Case{"PublishUpdate", R"({"privacy":"Public"})", R"(["privacy"])", "problem literal_error"},
        Case{"PublishUpdate", R"({"privacy":null})", "/privacy", "null"},
        Case{"ReviewRequest", R"({"action":null})", R"(["action"])", "problem literal_error"},
        // Bounds are inclusive.
        Case{"SilenceSettings", R"({"threshold_db":-100})", "/threshold_db", "-100.0"},
        Case{"SilenceSettings", R"({"threshold_db":-100.5})", R"(["threshold_db"])", "problem greater_than_equal"},
        Case{"SilenceSettings", R"({"threshold_db":0.5})", R"(["threshold_db"])", "problem less_than_equal"},
        Case{"SilenceSettings", R"({"min_silence_ms":5000})", "/min_silence_ms", "5000"},
        Case{"SilenceSettings", R"({"min_silence_ms":0})", R"(["min_silence_ms"])", "problem greater_than_equal"},
        Case{"SilenceSettings", R"({"min_silence_ms":12.5})", R"(["min_silence_ms"])", "problem int_from_float"},
        Case{"SceneExportRequest", R"({"blur_level":1})", "/blur_level", "1.0"},
        Case{"SceneExportRequest", R"({"blur_level":1.01})", R"(["blur_level"])", "problem less_than_equal"},
        // Lengths count code points after Python white space is stripped.
        Case{"ProjectCreate", R"({"title":"\u3000\u00a0x y\t\n"})", "/title", R"("x y")"},
        Case{"ProjectCreate", R"({"title":"   "})", R"(["title"])", "problem string_too_short"},
        Case{"ProjectCreate", title_160, "/title", expected_160},
        Case{"ProjectCreate", title_161, R"(["title"])", "problem string_too_long"},
        Case{"ChapterCreate", R"({"title":"  "})", "/title", R"("")"},
        Case{"ChapterCreate", R"({"title":null})", "/title", "null"},
        // Undeclared keys: dropped, or refused by the strict records.
        Case{"Panel", p_undeclared, "/x", "absent"},
        Case{"ProjectCreate", R"({"title":"x","genre_module":"A"})", R"(["genre_module"])", "problem extra_forbidden"},
        Case{"ChapterCreate", R"({"y":1})", R"(["y"])", "problem extra_forbidden"},
        Case{"ExportOptions", R"({"resolution":720,"z":1})", R"(["z"])", "problem extra_forbidden"},
        // Required fields.
        Case{"PanelMatch", R"({"top":1})", R"(["bottom"])", "problem missing"},
        Case{"Project", R"([])", R"([])", "problem model_type"}));

}  // namespace
}  // namespace kelvo::models
