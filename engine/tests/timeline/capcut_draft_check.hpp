#pragma once
// Reads a CapCut draft folder the way CapCut's draft format defines it (as the public draft generators that
// users open in CapCut 5 and later write it, and CapCut's own empty draft) and records every departure as a
// test failure: each member and material list present with its JSON type, each material's fields by kind,
// each track and segment field, the layer of each track, each reference a segment makes resolving to a
// material, each text's `content` a JSON document of its own, and the transitions, keyframes and blur levels
// CapCut knows. The lists below are the format's, written out here, never taken from the writer.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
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
        "vocal_beautifys", "vocal_separations", "digital_human_model_dressing"};
    return lists;
}

using Members = std::vector<std::pair<std::string, Kind>>;

/// Every member of CapCut's own `draft_meta_info.json`.
inline const Members& meta_members() {
    static const Members members{
        {"cloud_draft_cover", Kind::boolean}, {"cloud_draft_sync", Kind::boolean},
        {"cloud_package_completed_time", Kind::string}, {"draft_cloud_capcut_purchase_info", Kind::string},
        {"draft_cloud_last_action_download", Kind::boolean}, {"draft_cloud_package_type", Kind::string},
        {"draft_cloud_purchase_info", Kind::string}, {"draft_cloud_template_id", Kind::string},
        {"draft_cloud_tutorial_info", Kind::string}, {"draft_cloud_videocut_purchase_info", Kind::string},
        {"draft_cover", Kind::string}, {"draft_deeplink_url", Kind::string}, {"draft_enterprise_info", Kind::object},
        {"draft_fold_path", Kind::string}, {"draft_id", Kind::string}, {"draft_is_ae_produce", Kind::boolean},
        {"draft_is_ai_packaging_used", Kind::boolean}, {"draft_is_ai_shorts", Kind::boolean},
        {"draft_is_ai_translate", Kind::boolean}, {"draft_is_article_video_draft", Kind::boolean},
        {"draft_is_cloud_temp_draft", Kind::boolean}, {"draft_is_from_deeplink", Kind::string},
        {"draft_is_invisible", Kind::boolean}, {"draft_materials", Kind::array},
        {"draft_materials_copied_info", Kind::array}, {"draft_name", Kind::string},
        {"draft_need_rename_folder", Kind::boolean}, {"draft_new_version", Kind::string},
        {"draft_removable_storage_device", Kind::string}, {"draft_root_path", Kind::string},
        {"draft_segment_extra_info", Kind::array}, {"draft_timeline_materials_size_", Kind::integer},
        {"draft_type", Kind::string}, {"tm_draft_cloud_completed", Kind::string},
        {"tm_draft_cloud_entry_id", Kind::integer}, {"tm_draft_cloud_modified", Kind::integer},
        {"tm_draft_cloud_parent_entry_id", Kind::integer}, {"tm_draft_cloud_space_id", Kind::integer},
        {"tm_draft_cloud_user_id", Kind::integer}, {"tm_draft_create", Kind::integer},
        {"tm_draft_modified", Kind::integer}, {"tm_draft_removed", Kind::integer}, {"tm_duration", Kind::integer}};
    return members;
}

/// The fields the public generators write for each kind of material this system uses.
inline const std::map<std::string, Members>& material_fields() {
    const Kind s = Kind::string, i = Kind::integer, n = Kind::number, b = Kind::boolean, o = Kind::object,
               a = Kind::array, no = Kind::null_or_object, z = Kind::null;
    static const std::map<std::string, Members> fields{
        {"videos",
         {{"aigc_type", s}, {"audio_fade", no}, {"cartoon_path", s}, {"category_id", s}, {"category_name", s},
          {"check_flag", i}, {"crop", o}, {"crop_ratio", s}, {"crop_scale", n}, {"duration", i},
          {"extra_type_option", i}, {"formula_id", s}, {"freeze", no}, {"has_audio", b}, {"height", i}, {"id", s},
          {"intensifies_audio_path", s}, {"intensifies_path", s}, {"is_ai_generate_content", b},
          {"is_copyright", b}, {"is_text_edit_overdub", b}, {"is_unified_beauty_mode", b}, {"local_id", s},
          {"local_material_id", s}, {"material_id", s}, {"material_name", s}, {"material_url", s},
          {"matting", o}, {"media_path", s}, {"object_locked", no}, {"origin_material_id", s}, {"path", s},
          {"picture_from", s}, {"picture_set_category_id", s}, {"picture_set_category_name", s},
          {"request_id", s}, {"reverse_intensifies_path", s}, {"reverse_path", s}, {"smart_motion", no},
          {"source", i}, {"source_platform", i}, {"stable", o}, {"team_id", s}, {"type", s},
          {"video_algorithm", o}, {"width", i}}},
        {"audios",
         {{"app_id", i}, {"category_id", s}, {"category_name", s}, {"check_flag", i}, {"copyright_limit_type", s},
          {"duration", i}, {"effect_id", s}, {"formula_id", s}, {"id", s}, {"intensifies_path", s},
          {"is_ai_clone_tone", b}, {"is_text_edit_overdub", b}, {"is_ugc", b}, {"local_material_id", s},
          {"music_id", s}, {"name", s}, {"path", s}, {"query", s}, {"request_id", s}, {"resource_id", s},
          {"search_id", s}, {"source_from", s}, {"source_platform", i}, {"team_id", s}, {"text_id", s},
          {"tone_category_id", s}, {"tone_category_name", s}, {"tone_effect_id", s}, {"tone_effect_name", s},
          {"tone_platform", s}, {"tone_second_category_id", s}, {"tone_second_category_name", s},
          {"tone_speaker", s}, {"tone_type", s}, {"type", s}, {"video_id", s}, {"wave_points", a}}},
        {"texts",
         {{"add_type", i}, {"alignment", i}, {"background_alpha", n}, {"background_color", s},
          {"background_style", i}, {"base_content", s}, {"border_color", s}, {"border_width", n},
          {"check_flag", i}, {"content", s}, {"font_path", s}, {"font_size", n},
          {"force_apply_line_max_width", b}, {"global_alpha", n}, {"id", s}, {"letter_spacing", n},
          {"line_feed", i}, {"line_max_width", n}, {"line_spacing", n}, {"name", s}, {"text_color", s},
          {"type", s}, {"typesetting", i}, {"words", o}}},
        {"canvases",
         {{"album_image", s}, {"blur", n}, {"color", s}, {"id", s}, {"image", s}, {"image_id", s},
          {"image_name", s}, {"source_platform", i}, {"team_id", s}, {"type", s}}},
        {"speeds", {{"curve_speed", z}, {"id", s}, {"mode", i}, {"speed", n}, {"type", s}}},
        {"material_animations", {{"animations", a}, {"id", s}, {"multi_language_current", s}, {"type", s}}},
        {"transitions",
         {{"category_id", s}, {"category_name", s}, {"duration", i}, {"effect_id", s}, {"id", s},
          {"is_overlap", b}, {"name", s}, {"platform", s}, {"resource_id", s}, {"type", s}}},
    };
    return fields;
}

/// A transition of CapCut's own catalog as its public metadata names it.
struct TransitionFacts {
    std::string resource_id;
    std::string effect_id;
    bool is_overlap;
};

/// CapCut's transitions this system may write, by name.
inline const std::map<std::string, TransitionFacts>& capcut_transitions() {
    static const std::map<std::string, TransitionFacts> facts{
        {"Mix", {"6724845717472416269", "CE454E9E-9C57-43c5-9E80-B46A6A495D10", true}},
        {"Black Fade", {"6724239388189921806", "7CBE3442-7B48-4a73-9391-C74FB7580D30", false}},
        {"Wipe Left", {"6724849999336706573", "954E4D5A-40DF-4b87-B4AA-F68DBA2657FA", false}},
    };
    return facts;
}

/// The properties a keyframe list may animate.
inline const std::set<std::string>& keyframe_properties() {
    static const std::set<std::string> names{"KFTypePositionX", "KFTypePositionY", "KFTypeRotation", "KFTypeScaleX",
                                             "KFTypeScaleY",    "UNIFORM_SCALE",   "KFTypeAlpha",    "KFTypeSaturation",
                                             "KFTypeContrast",  "KFTypeBrightness", "KFTypeVolume"};
    return names;
}

/// The backdrop blur levels CapCut offers.
inline constexpr std::array<double, 4> kBlurLevels{0.0625, 0.375, 0.75, 1.0};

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
        const auto kind = material_fields().find(list);
        for (const auto& m : c["materials"][list]) {
            ASSERT_TRUE(m.value("id", Json()).is_string()) << list << " material without an id";
            EXPECT_TRUE(d.materials.emplace(m["id"].get<std::string>(), std::pair{list, m}).second)
                << "material id used twice: " << m["id"];
            if (kind != material_fields().end()) expect_members(m, kind->second, list + "[]");
        }
    }
    for (const auto& m : c["materials"]["videos"]) {
        EXPECT_EQ(m["type"], "photo");
        EXPECT_GT(m["width"].get<int>(), 0);
        EXPECT_GT(m["height"].get<int>(), 0);
        for (const auto* corner : {"upper_left_x", "upper_left_y", "upper_right_x", "upper_right_y", "lower_left_x",
                                   "lower_left_y", "lower_right_x", "lower_right_y"})
            EXPECT_TRUE(m["crop"].value(corner, Json()).is_number()) << "crop." << corner;
        EXPECT_TRUE(fs::is_regular_file(m["path"].get<std::string>())) << m["path"];
    }
    for (const auto& m : c["materials"]["audios"])
        EXPECT_TRUE(fs::is_regular_file(m["path"].get<std::string>())) << m["path"];
    for (const auto& m : c["materials"]["texts"]) {
        ASSERT_TRUE(m.value("content", Json()).is_string()) << "a text's content is a string";
        const Json inner = Json::parse(m["content"].get<std::string>());  // throws when it is no JSON
        EXPECT_TRUE(inner.value("styles", Json()).is_array());
        EXPECT_TRUE(inner.value("text", Json()).is_string());
        for (const auto& style : inner["styles"]) {
            EXPECT_TRUE(style.value("range", Json()).is_array());
            // The material's own colour is the one its text is drawn in.
            const Json rgb = style["fill"]["content"]["solid"]["color"];
            ASSERT_TRUE(rgb.is_array() && rgb.size() == 3u) << rgb;
            char hex[8];
            std::snprintf(hex, sizeof hex, "#%02X%02X%02X", static_cast<int>(std::lround(rgb[0].get<double>() * 255)),
                          static_cast<int>(std::lround(rgb[1].get<double>() * 255)),
                          static_cast<int>(std::lround(rgb[2].get<double>() * 255)));
            EXPECT_EQ(m["text_color"], hex);
        }
    }
    for (const auto& m : c["materials"]["canvases"]) {
        EXPECT_TRUE(m["type"] == "canvas_blur" || m["type"] == "canvas_color") << m["type"];
        const double blur = m["blur"].get<double>();
        if (m["type"] == "canvas_blur")
            EXPECT_NE(std::find(kBlurLevels.begin(), kBlurLevels.end(), blur), kBlurLevels.end()) << "blur " << blur;
        else
            EXPECT_EQ(blur, 0.0);
    }
    for (const auto& m : c["materials"]["material_animations"])
        for (const auto& a : m["animations"])
            expect_members(a, {{"anim_adjust_params", Kind::null_or_object}, {"category_id", Kind::string},
                               {"category_name", Kind::string}, {"duration", Kind::integer}, {"id", Kind::string},
                               {"material_type", Kind::string}, {"name", Kind::string}, {"panel", Kind::string},
                               {"platform", Kind::string}, {"resource_id", Kind::string}, {"start", Kind::integer},
                               {"type", Kind::string}}, "animations[]");
    for (const auto& m : c["materials"]["transitions"]) {
        EXPECT_EQ(m["type"], "transition");
        const auto known = capcut_transitions().find(m["name"].get<std::string>());
        ASSERT_NE(known, capcut_transitions().end()) << "a transition CapCut does not list: " << m["name"];
        EXPECT_EQ(m["resource_id"], known->second.resource_id) << m["name"];
        EXPECT_EQ(m["effect_id"], known->second.effect_id) << m["name"];
        EXPECT_EQ(m["is_overlap"], known->second.is_overlap) << m["name"];
    }

    const std::map<std::string, std::string> list_of_track{{"video", "videos"}, {"audio", "audios"}, {"text", "texts"}};
    // A track's layer: its kind's base, one more for each earlier track of its kind.
    const std::map<std::string, int> base_layer{{"video", 0}, {"audio", 0}, {"text", 14'000}};
    std::map<std::string, int> seen_of_kind;
    for (const auto& t : c["tracks"]) {
        expect_members(t, {{"attribute", Kind::integer}, {"flag", Kind::integer}, {"id", Kind::string},
                           {"is_default_name", Kind::boolean}, {"name", Kind::string}, {"segments", Kind::array},
                           {"type", Kind::string}}, "track");
        const std::string type = t["type"];
        ASSERT_TRUE(list_of_track.contains(type)) << type;
        const bool audio = type == "audio", text = type == "text";
        const int layer = base_layer.at(type) + seen_of_kind[type]++;
        for (const auto& s : t["segments"]) {
            expect_members(s, {{"caption_info", Kind::null_or_object}, {"cartoon", Kind::boolean},
                               {"clip", audio ? Kind::null : Kind::object}, {"common_keyframes", Kind::array},
                               {"enable_adjust", Kind::boolean}, {"enable_color_correct_adjust", Kind::boolean},
                               {"enable_color_curves", Kind::boolean}, {"enable_color_match_adjust", Kind::boolean},
                               {"enable_color_wheels", Kind::boolean}, {"enable_lut", Kind::boolean},
                               {"enable_smart_color_adjust", Kind::boolean}, {"extra_material_refs", Kind::array},
                               {"group_id", Kind::string}, {"hdr_settings", audio ? Kind::null : Kind::object},
                               {"id", Kind::string}, {"intensifies_audio", Kind::boolean},
                               {"is_placeholder", Kind::boolean}, {"is_tone_modify", Kind::boolean},
                               {"keyframe_refs", Kind::array}, {"last_nonzero_volume", Kind::number},
                               {"material_id", Kind::string}, {"render_index", Kind::integer},
                               {"responsive_layout", Kind::object}, {"reverse", Kind::boolean},
                               {"source_timerange", text ? Kind::null : Kind::object}, {"speed", Kind::number},
                               {"target_timerange", Kind::object}, {"template_id", Kind::string},
                               {"template_scene", Kind::string}, {"track_attribute", Kind::integer},
                               {"track_render_index", Kind::integer},
                               {"uniform_scale", audio ? Kind::null : Kind::object}, {"visible", Kind::boolean},
                               {"volume", Kind::number}}, type + " segment");
            EXPECT_EQ(s["render_index"], layer) << type << " track " << seen_of_kind[type];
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
                expect_members(k, {{"id", Kind::string}, {"keyframe_list", Kind::array}, {"material_id", Kind::string},
                                   {"property_type", Kind::string}}, "common_keyframes[]");
                EXPECT_TRUE(keyframe_properties().contains(k["property_type"].get<std::string>())) << k["property_type"];
                for (const auto& key : k["keyframe_list"])
                    expect_members(key, {{"curveType", Kind::string}, {"graphID", Kind::string}, {"id", Kind::string},
                                         {"left_control", Kind::object}, {"right_control", Kind::object},
                                         {"time_offset", Kind::integer}, {"values", Kind::array}}, "keyframe");
            }
        }
    }

    expect_members(d.meta, meta_members(), "draft_meta_info");
    EXPECT_EQ(d.meta["draft_fold_path"], folder.string());
    EXPECT_EQ(d.meta["draft_id"], c["id"]);
    EXPECT_EQ(d.meta["tm_duration"], c["duration"]);
}

}  // namespace kelvo::testing::capcut
