#pragma once
// Reads a CapCut draft folder the way CapCut's draft format defines it (as the public draft generators that
// users open in CapCut 5 and later write it) and records every departure as a test failure: each member and
// material list present with its JSON type, each track and segment field, each reference a segment makes
// resolving to a material, and each text's `content` a JSON document of its own.

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kelvo::testing::capcut {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

enum class Kind { string, integer, number, boolean, object, array, null_or_object, null };

inline bool is(const Json& v, Kind k) {
    switch (k) {
    case Kind::string: return v.is_string();
    case Kind::integer: return v.is_number_integer();
    case Kind::number: return v.is_number();
    case Kind::boolean: return v.is_boolean();
    case Kind::object: return v.is_object();
    case Kind::array: return v.is_array();
    case Kind::null_or_object: return v.is_null() || v.is_object();
    case Kind::null: return v.is_null();
    }
    return false;
}

inline void expect_members(const Json& doc, const std::vector<std::pair<std::string, Kind>>& members,
                           const std::string& where) {
    ASSERT_TRUE(doc.is_object()) << where;
    for (const auto& [name, kind] : members) {
        ASSERT_TRUE(doc.contains(name)) << where << " has no " << name;
        EXPECT_TRUE(is(doc[name], kind)) << where << "." << name << " is " << doc[name].type_name();
    }
}

inline Json read_json(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Json::parse(in);
}

inline const std::vector<std::string>& material_lists() {
    static const std::vector<std::string> lists{
        "ai_translates", "audio_balances", "audio_effects", "audio_fades", "audio_track_indexes", "audios",
        "beats", "canvases", "chromas", "color_curves", "common_mask", "digital_humans", "drafts", "effects",
        "flowers", "green_screens", "handwrites", "hsl", "images", "log_color_wheels", "loudnesses",
        "manual_beautys", "manual_deformations", "material_animations", "material_colors", "multi_language_refs",
        "placeholder_infos", "placeholders", "plugin_effects", "primary_color_wheels", "realtime_denoises",
        "shapes", "smart_crops", "smart_relights", "sound_channel_mappings", "speeds", "stickers", "tail_leaders",
        "text_templates", "texts", "time_marks", "transitions", "video_effects", "video_trackings", "videos",
        "vocal_beautifys", "vocal_separations"};
    return lists;
}

/// What a checked draft holds, for the caller's own expectations.
struct Draft {
    Json content;
    Json meta;
    std::map<std::string, std::pair<std::string, Json>> materials;  // id -> (list, material)
};

/// Fills `d` from the draft folder; call through ASSERT_NO_FATAL_FAILURE.
inline void check_draft(const fs::path& folder, Draft& d) {
    d.content = read_json(folder / "draft_content.json");
    d.meta = read_json(folder / "draft_meta_info.json");
    const Json& c = d.content;
    expect_members(c, {{"canvas_config", Kind::object}, {"color_space", Kind::integer}, {"config", Kind::object},
                       {"cover", Kind::null}, {"create_time", Kind::integer}, {"duration", Kind::integer},
                       {"extra_info", Kind::null}, {"fps", Kind::number}, {"free_render_index_mode_on", Kind::boolean},
                       {"group_container", Kind::null}, {"id", Kind::string}, {"is_drop_frame_timecode", Kind::boolean},
                       {"keyframe_graph_list", Kind::array}, {"keyframes", Kind::object},
                       {"last_modified_platform", Kind::object}, {"lyrics_effects", Kind::array},
                       {"materials", Kind::object}, {"mutable_config", Kind::null}, {"name", Kind::string},
                       {"new_version", Kind::string}, {"path", Kind::string}, {"platform", Kind::object},
                       {"relationships", Kind::array}, {"render_index_track_mode_on", Kind::boolean},
                       {"retouch_cover", Kind::null}, {"source", Kind::string},
                       {"static_cover_image_path", Kind::string}, {"time_marks", Kind::null},
                       {"tracks", Kind::array}, {"uneven_animation_template_info", Kind::object},
                       {"update_time", Kind::integer}, {"version", Kind::integer}},
                   "draft_content");
    expect_members(c["canvas_config"], {{"height", Kind::integer}, {"ratio", Kind::string}, {"width", Kind::integer}},
                   "canvas_config");
    for (const auto* p : {"platform", "last_modified_platform"})
        expect_members(c[p], {{"app_id", Kind::integer}, {"app_source", Kind::string}, {"app_version", Kind::string},
                              {"os", Kind::string}}, p);
    for (const auto* k : {"adjusts", "audios", "effects", "filters", "handwrites", "stickers", "texts", "videos"})
        EXPECT_TRUE(c["keyframes"].value(k, Json()).is_array()) << "keyframes." << k;

    for (const auto& list : material_lists()) {
        ASSERT_TRUE(c["materials"].contains(list) && c["materials"][list].is_array()) << "materials." << list;
        for (const auto& m : c["materials"][list]) {
            ASSERT_TRUE(m.value("id", Json()).is_string()) << list << " material without an id";
            EXPECT_TRUE(d.materials.emplace(m["id"].get<std::string>(), std::pair{list, m}).second)
                << "material id used twice: " << m["id"];
        }
    }
    for (const auto& m : c["materials"]["videos"]) {
        expect_members(m, {{"type", Kind::string}, {"path", Kind::string}, {"width", Kind::integer},
                           {"height", Kind::integer}, {"duration", Kind::integer}, {"crop", Kind::object},
                           {"category_name", Kind::string}, {"material_name", Kind::string}}, "videos[]");
        EXPECT_EQ(m["type"], "photo");
        EXPECT_GT(m["width"].get<int>(), 0);
        EXPECT_GT(m["height"].get<int>(), 0);
        for (const auto* corner : {"upper_left_x", "upper_left_y", "upper_right_x", "upper_right_y", "lower_left_x",
                                   "lower_left_y", "lower_right_x", "lower_right_y"})
            EXPECT_TRUE(m["crop"].value(corner, Json()).is_number()) << "crop." << corner;
        EXPECT_TRUE(fs::is_regular_file(m["path"].get<std::string>())) << m["path"];
    }
    for (const auto& m : c["materials"]["audios"]) {
        expect_members(m, {{"type", Kind::string}, {"path", Kind::string}, {"duration", Kind::integer},
                           {"name", Kind::string}}, "audios[]");
        EXPECT_TRUE(fs::is_regular_file(m["path"].get<std::string>())) << m["path"];
    }
    for (const auto& m : c["materials"]["texts"]) {
        ASSERT_TRUE(m.value("content", Json()).is_string()) << "a text's content is a string";
        const Json inner = Json::parse(m["content"].get<std::string>());  // throws when it is no JSON
        EXPECT_TRUE(inner.value("styles", Json()).is_array());
        EXPECT_TRUE(inner.value("text", Json()).is_string());
        for (const auto& style : inner["styles"]) EXPECT_TRUE(style.value("range", Json()).is_array());
    }
    for (const auto& m : c["materials"]["canvases"]) {
        expect_members(m, {{"type", Kind::string}, {"blur", Kind::number}, {"color", Kind::string}}, "canvases[]");
        EXPECT_TRUE(m["type"] == "canvas_blur" || m["type"] == "canvas_color") << m["type"];
    }
    for (const auto& m : c["materials"]["transitions"])
        expect_members(m, {{"type", Kind::string}, {"duration", Kind::integer}, {"effect_id", Kind::string},
                           {"resource_id", Kind::string}, {"name", Kind::string}, {"is_overlap", Kind::boolean}},
                       "transitions[]");

    const std::map<std::string, std::string> list_of_track{{"video", "videos"}, {"audio", "audios"}, {"text", "texts"}};
    for (const auto& t : c["tracks"]) {
        expect_members(t, {{"attribute", Kind::integer}, {"flag", Kind::integer}, {"id", Kind::string},
                           {"is_default_name", Kind::boolean}, {"name", Kind::string}, {"segments", Kind::array},
                           {"type", Kind::string}}, "track");
        const std::string type = t["type"];
        ASSERT_TRUE(list_of_track.contains(type)) << type;
        const bool audio = type == "audio", text = type == "text";
        for (const auto& s : t["segments"]) {
            expect_members(s, {{"id", Kind::string}, {"material_id", Kind::string},
                               {"target_timerange", Kind::object},
                               {"source_timerange", text ? Kind::null : Kind::object},
                               {"speed", Kind::number}, {"volume", Kind::number}, {"visible", Kind::boolean},
                               {"render_index", Kind::integer}, {"clip", audio ? Kind::null : Kind::object},
                               {"uniform_scale", audio ? Kind::null : Kind::object},
                               {"extra_material_refs", Kind::array}, {"common_keyframes", Kind::array},
                               {"keyframe_refs", Kind::array}, {"enable_adjust", Kind::boolean},
                               {"enable_color_curves", Kind::boolean}, {"enable_color_wheels", Kind::boolean},
                               {"enable_lut", Kind::boolean}, {"enable_color_correct_adjust", Kind::boolean},
                               {"enable_color_match_adjust", Kind::boolean},
                               {"enable_smart_color_adjust", Kind::boolean}}, type + " segment");
            for (const auto* range : {"target_timerange", "source_timerange"})
                if (s[range].is_object())
                    expect_members(s[range], {{"start", Kind::integer}, {"duration", Kind::integer}}, range);
            if (!audio) {
                expect_members(s["clip"], {{"alpha", Kind::number}, {"flip", Kind::object}, {"rotation", Kind::number},
                                           {"scale", Kind::object}, {"transform", Kind::object}}, "clip");
                expect_members(s["uniform_scale"], {{"on", Kind::boolean}, {"value", Kind::number}}, "uniform_scale");
            }
            auto found = d.materials.find(s["material_id"].get<std::string>());
            ASSERT_NE(found, d.materials.end()) << "segment names a missing material " << s["material_id"];
            EXPECT_EQ(found->second.first, list_of_track.at(type)) << "a " << type << " segment's material";
            for (const auto& ref : s["extra_material_refs"]) {
                ASSERT_TRUE(ref.is_string());
                EXPECT_TRUE(d.materials.contains(ref.get<std::string>())) << "missing material " << ref;
            }
            for (const auto& k : s["common_keyframes"]) {
                expect_members(k, {{"id", Kind::string}, {"keyframe_list", Kind::array},
                                   {"property_type", Kind::string}}, "common_keyframes[]");
                for (const auto& key : k["keyframe_list"])
                    expect_members(key, {{"id", Kind::string}, {"time_offset", Kind::integer}, {"values", Kind::array},
                                         {"curveType", Kind::string}}, "keyframe");
            }
        }
    }

    expect_members(d.meta, {{"draft_fold_path", Kind::string}, {"draft_id", Kind::string},
                            {"draft_materials", Kind::array}, {"draft_name", Kind::string},
                            {"draft_root_path", Kind::string}, {"draft_cover", Kind::string},
                            {"draft_enterprise_info", Kind::object}, {"draft_is_invisible", Kind::boolean},
                            {"draft_materials_copied_info", Kind::array}, {"draft_segment_extra_info", Kind::array},
                            {"tm_draft_create", Kind::integer}, {"tm_draft_modified", Kind::integer},
                            {"tm_duration", Kind::integer}, {"draft_timeline_materials_size_", Kind::integer}},
                   "draft_meta_info");
    EXPECT_EQ(d.meta["draft_fold_path"], folder.string());
    EXPECT_EQ(d.meta["draft_id"], c["id"]);
    EXPECT_EQ(d.meta["tm_duration"], c["duration"]);
}

}  // namespace kelvo::testing::capcut
