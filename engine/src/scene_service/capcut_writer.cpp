// The CapCut draft: a folder holding "draft_content.json" and "draft_meta_info.json" in the form CapCut 5 and
// later read (every member and material list an empty draft of theirs carries, times in microseconds, ids as
// upper-case UUIDs), and every picture and sound it uses in "materials", so the draft moves as one folder.
//
// CapCut refuses or silently empties a draft whose members are missing or of another type, so everything is
// written even where we leave it at CapCut's own default, and every id a segment names is a material here.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <random>
#include <span>

#include "imaging/codec.hpp"
#include "models/settings_records.hpp"
#include "scene_service/writers.hpp"
#include "text/text.hpp"

namespace kelvo::scene_service::detail {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kMicros = 1'000'000;
// CapCut gives a still picture three hours of source, so any cut of it stays inside its media.
constexpr std::int64_t kStillLength = 10'800'000'000;
// Render order of CapCut's layers: each kind of track has its base and a track above another of its kind one
// more, so the main track is 0, a second video track above it 1, and captions sit on top.
constexpr int kOverlayLayer = 1;
constexpr int kCaptionLayer = 14'000;

// The backdrop blur CapCut offers: four levels, nothing in between.
constexpr std::array<double, 4> kBlurLevels{0.0625, 0.375, 0.75, 1.0};

constexpr std::array<std::string_view, 48> kMaterialLists{
    "ai_translates", "audio_balances", "audio_effects", "audio_fades", "audio_track_indexes", "audios", "beats",
    "canvases", "chromas", "color_curves", "common_mask", "digital_human_model_dressing", "digital_humans",
    "drafts", "effects", "flowers", "green_screens", "handwrites", "hsl", "images", "log_color_wheels",
    "loudnesses", "manual_beautys", "manual_deformations", "material_animations", "material_colors",
    "multi_language_refs", "placeholder_infos", "placeholders", "plugin_effects", "primary_color_wheels",
    "realtime_denoises", "shapes", "smart_crops", "smart_relights", "sound_channel_mappings", "speeds", "stickers",
    "tail_leaders", "text_templates", "texts", "time_marks", "transitions", "video_effects", "video_trackings",
    "videos", "vocal_beautifys", "vocal_separations"};

constexpr std::array<std::string_view, 8> kKeyframeLists{"adjusts", "audios",   "effects", "filters",
                                                         "handwrites", "stickers", "texts",   "videos"};

// CapCut's own animations and transitions are named by its catalog ids; only those whose ids are known are
// written, the others are named in the warnings for the user to pick in CapCut.
struct Effect {
    const char* name;
    const char* resource_id;
    const char* effect_id;
    bool overlap = false;
};

constexpr std::array<Effect, 6> kVideoIntros{{{"Fade In", "6798320778182922760", "6798320778182922760"},
                                              {"Slide Up", "6798333487523828238", "6798333487523828238"},
                                              {"Slide Down", "6798333705401143816", "6798333705401143816"},
                                              {"Slide Left", "6798332871267324423", "6798332871267324423"},
                                              {"Slide Right", "6798333076469453320", "6798333076469453320"},
                                              {"Zoom In", "6798332733694153230", "6798332733694153230"}}};
constexpr std::array<Effect, 6> kVideoOutros{{{"Fade Out", "6798320902548230669", "6798320902548230669"},
                                              {"Slide Up", "6798333612958683656", "6798333612958683656"},
                                              {"Slide Down", "6798333787986989576", "6798333787986989576"},
                                              {"Slide Left", "6798332972098392584", "6798332972098392584"},
                                              {"Slide Right", "6798333350487527950", "6798333350487527950"},
                                              {"Zoom In", "6798332801864176142", "6798332801864176142"}}};
constexpr std::array<Effect, 1> kTextIntros{{{"Fade In", "6724916044072227332", "6724916044072227332"}}};
constexpr std::array<Effect, 1> kTextOutros{{{"Fade Out", "6724919382104871427", "6724919382104871427"}}};

constexpr Effect kMix{"Mix", "6724845717472416269", "CE454E9E-9C57-43c5-9E80-B46A6A495D10", true};
constexpr Effect kBlackFade{"Black Fade", "6724239388189921806", "7CBE3442-7B48-4a73-9391-C74FB7580D30", false};
constexpr Effect kWipeLeft{"Wipe Left", "6724849999336706573", "954E4D5A-40DF-4b87-B4AA-F68DBA2657FA", false};
constexpr std::int64_t kAnimationLength = 500'000;

// Where a segment's entrance and exit are named (the keys of its record) and what they may be.
struct AnimationSet {
    const char* intro_key;
    const char* outro_key;
    std::span<const Effect> intros;
    std::span<const Effect> outros;
    std::string_view intro_prefix;
    std::string_view outro_prefix;
    bool video;
};
constexpr AnimationSet kSceneAnimations{"intro", "outro", kVideoIntros, kVideoOutros, "intro_", "outro_", true};
constexpr AnimationSet kCaptionAnimations{"intro_name",   "outro_name",   kTextIntros, kTextOutros,
                                          "text_intro_", "text_outro_", false};
constexpr std::int64_t kTransitionLength = 466'666;

// The entry a catalog value ("intro_fade_in" with the prefix "intro_") or a plain label names.
const Effect* find_effect(std::span<const Effect> table, std::string_view value, std::string_view prefix) {
    for (const auto& e : table)
        if (value == e.name || std::string(prefix) + slug(e.name) == value) return &e;
    return nullptr;
}

// Our transitions are Resolve's ("cross_dissolve"); CapCut's nearest: dissolves and irises blend, a dip goes
// through black, wipes wipe.
const Effect& capcut_transition(std::string_view resolve_value) {
    const std::string value = slug(resolve_value);
    if (value.starts_with("dip")) return kBlackFade;
    if (value.ends_with("wipe")) return kWipeLeft;
    return kMix;
}

// The label the user chose ("Blur Fade In") for a catalog value ("intro_blur_fade_in"), for the warnings.
std::string shown_name(const std::string& value) {
    for (auto label : models::INTRO_POOL)
        if ("intro_" + slug(label) == value) return std::string(label);
    for (auto label : models::OUTRO_POOL)
        if ("outro_" + slug(label) == value) return std::string(label);
    return value;
}

class Ids {
public:
    Ids() : rng_(std::random_device{}()) {}
    std::string next() {
        static constexpr char hex[] = "0123456789ABCDEF";
        std::string out;
        for (int i = 0; i < 32; ++i) {
            if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
            int v = static_cast<int>(rng_() & 15);
            if (i == 12) v = 4;              // version 4
            if (i == 16) v = 8 | (v & 3);    // RFC 4122 variant
            out += hex[v];
        }
        return out;
    }

private:
    std::mt19937_64 rng_;
};

std::int64_t micros(const Json& scene) {
    return std::max<std::int64_t>(1, std::llround(scene.value("duration", 0.0) * static_cast<double>(kMicros)));
}

Json timerange(std::int64_t start, std::int64_t duration) { return Json{{"duration", duration}, {"start", start}}; }

Json point(double x, double y) { return Json{{"x", x}, {"y", y}}; }

Json clip_settings(double scale, double x, double y, double rotation, bool flip) {
    return Json{{"alpha", 1.0},
                {"flip", {{"horizontal", flip}, {"vertical", false}}},
                {"rotation", rotation},
                {"scale", point(scale, scale)},
                {"transform", point(x, y)}};
}

// The members every segment carries; the caller fills in the kind's own.
Json segment(const std::string& id, const std::string& material, std::int64_t at, std::int64_t length,
             Json source, Json clip, Json refs, int layer) {
    const bool visual = clip.is_object();
    return Json{{"caption_info", nullptr},
                {"cartoon", false},
                {"clip", std::move(clip)},
                {"common_keyframes", Json::array()},
                {"enable_adjust", visual},
                {"enable_color_correct_adjust", false},
                {"enable_color_curves", true},
                {"enable_color_match_adjust", false},
                {"enable_color_wheels", true},
                {"enable_lut", visual},
                {"enable_smart_color_adjust", false},
                {"extra_material_refs", std::move(refs)},
                {"group_id", ""},
                {"hdr_settings", visual ? Json{{"intensity", 1.0}, {"mode", 1}, {"nits", 1000}} : Json(nullptr)},
                {"id", id},
                {"intensifies_audio", false},
                {"is_placeholder", false},
                {"is_tone_modify", false},
                {"keyframe_refs", Json::array()},
                {"last_nonzero_volume", 1.0},
                {"material_id", material},
                {"render_index", layer},
                {"responsive_layout",
                 {{"enable", false}, {"horizontal_pos_layout", 0}, {"size_layout", 0}, {"target_follow", ""},
                  {"vertical_pos_layout", 0}}},
                {"reverse", false},
                {"source_timerange", std::move(source)},
                {"speed", 1.0},
                {"target_timerange", timerange(at, length)},
                {"template_id", ""},
                {"template_scene", "default"},
                {"track_attribute", 0},
                {"track_render_index", 0},
                {"uniform_scale", visual ? Json{{"on", true}, {"value", 1.0}} : Json(nullptr)},
                {"visible", true},
                {"volume", 1.0}};
}

Json track(const std::string& id, const char* type, Json segments) {
    return Json{{"attribute", 0},       {"flag", 0},  {"id", id},   {"is_default_name", true},
                {"name", ""},           {"segments", std::move(segments)}, {"type", type}};
}

Json photo(const std::string& id, const fs::path& file, std::pair<int, int> size) {
    return Json{{"aigc_type", "none"},
                {"audio_fade", nullptr},
                {"cartoon_path", ""},
                {"category_id", ""},
                {"category_name", "local"},
                {"check_flag", 63487},
                {"crop",
                 {{"lower_left_x", 0.0}, {"lower_left_y", 1.0}, {"lower_right_x", 1.0}, {"lower_right_y", 1.0},
                  {"upper_left_x", 0.0}, {"upper_left_y", 0.0}, {"upper_right_x", 1.0}, {"upper_right_y", 0.0}}},
                {"crop_ratio", "free"},
                {"crop_scale", 1.0},
                {"duration", kStillLength},
                {"extra_type_option", 0},
                {"formula_id", ""},
                {"freeze", nullptr},
                {"has_audio", false},
                {"height", size.second},
                {"id", id},
                {"intensifies_audio_path", ""},
                {"intensifies_path", ""},
                {"is_ai_generate_content", false},
                {"is_copyright", false},
                {"is_text_edit_overdub", false},
                {"is_unified_beauty_mode", false},
                {"local_id", ""},
                {"local_material_id", ""},
                {"material_id", ""},
                {"material_name", file.filename().string()},
                {"material_url", ""},
                {"matting",
                 {{"flag", 0}, {"has_use_quick_brush", false}, {"has_use_quick_eraser", false},
                  {"interactiveTime", Json::array()}, {"path", ""}, {"strokes", Json::array()}}},
                {"media_path", ""},
                {"object_locked", nullptr},
                {"origin_material_id", ""},
                {"path", file.string()},
                {"picture_from", "none"},
                {"picture_set_category_id", ""},
                {"picture_set_category_name", ""},
                {"request_id", ""},
                {"reverse_intensifies_path", ""},
                {"reverse_path", ""},
                {"smart_motion", nullptr},
                {"source", 0},
                {"source_platform", 0},
                {"stable", {{"matrix_path", ""}, {"stable_level", 0}, {"time_range", timerange(0, 0)}}},
                {"team_id", ""},
                {"type", "photo"},
                {"video_algorithm",
                 {{"algorithms", Json::array()}, {"complement_frame_config", nullptr}, {"deflicker", nullptr},
                  {"gameplay_configs", Json::array()}, {"motion_blur_config", nullptr},
                  {"noise_reduction", nullptr}, {"path", ""}, {"quality_enhance", nullptr},
                  {"time_range", nullptr}}},
                {"width", size.first}};
}

Json sound(const std::string& id, const fs::path& file, std::int64_t length) {
    return Json{{"app_id", 0},          {"category_id", ""},        {"category_name", "local"},
                {"check_flag", 1},      {"copyright_limit_type", "none"}, {"duration", length},
                {"effect_id", ""},      {"formula_id", ""},         {"id", id},
                {"intensifies_path", ""}, {"is_ai_clone_tone", false}, {"is_text_edit_overdub", false},
                {"is_ugc", false},      {"local_material_id", id},  {"music_id", id},
                {"name", file.filename().string()}, {"path", file.string()}, {"query", ""},
                {"request_id", ""},     {"resource_id", ""},        {"search_id", ""},
                {"source_from", ""},    {"source_platform", 0},     {"team_id", ""},
                {"text_id", ""},        {"tone_category_id", ""},   {"tone_category_name", ""},
                {"tone_effect_id", ""}, {"tone_effect_name", ""},   {"tone_platform", ""},
                {"tone_second_category_id", ""}, {"tone_second_category_name", ""}, {"tone_speaker", ""},
                {"tone_type", ""},      {"type", "extract_music"},  {"video_id", ""},
                {"wave_points", Json::array()}};
}

Json speed(const std::string& id) {
    return Json{{"curve_speed", nullptr}, {"id", id}, {"mode", 0}, {"speed", 1.0}, {"type", "speed"}};
}

Json animation(const Effect& e, bool video, bool intro, std::int64_t start) {
    return Json{{"anim_adjust_params", nullptr},
                {"category_id", intro ? "in" : "out"},
                {"category_name", intro ? "In" : "Out"},
                {"duration", kAnimationLength},
                {"id", e.effect_id},
                {"material_type", video ? "video" : "sticker"},
                {"name", e.name},
                {"panel", video ? "video" : ""},
                {"platform", "all"},
                {"resource_id", e.resource_id},
                {"start", start},
                {"type", intro ? "in" : "out"}};
}

// The caption colour as "#RRGGBB" in upper case: the chosen one when it is of that form, else white.
std::string caption_color(const Json& value) {
    if (!value.is_string()) return "#FFFFFF";
    const std::string s = value.get<std::string>();
    if (s.size() != 7 || s[0] != '#' || s.find_first_not_of("0123456789abcdefABCDEF", 1) != std::string::npos)
        return "#FFFFFF";
    return text::upper(s);
}

// "#RRGGBB" as CapCut's three 0..1 channels.
Json rgb(const std::string& hex) {
    Json out = Json::array();
    for (std::size_t i = 0; i < 3; ++i) out.push_back(std::stoi(hex.substr(1 + 2 * i, 2), nullptr, 16) / 255.0);
    return out;
}

Json caption(const std::string& id, const std::string& words, const Json& style) {
    const std::string color = caption_color(style.value("color", Json(nullptr)));
    const double size = style.value("font_size", Json(nullptr)).is_number() ? style["font_size"].get<double>() : 8.0;
    // CapCut keeps the styled text as a JSON document inside the material; a style's range counts characters.
    const Json inner{{"styles",
                      Json::array({{{"fill",
                                     {{"alpha", 1.0},
                                      {"content",
                                       {{"render_type", "solid"},
                                        {"solid", {{"alpha", 1.0}, {"color", rgb(color)}}}}}}},
                                    {"range", Json::array({0, text::cp_len(words)})},
                                    {"size", size},
                                    {"bold", false},
                                    {"italic", false},
                                    {"underline", false},
                                    {"strokes", Json::array()}}})},
                     {"text", words}};
    return Json{{"add_type", 0},
                {"alignment", 1},
                {"background_alpha", 1.0},
                {"background_color", ""},
                {"background_style", 0},
                {"base_content", ""},
                {"border_color", ""},
                {"border_width", 0.08},
                {"check_flag", 7},
                {"content", inner.dump(-1, ' ', false, Json::error_handler_t::replace)},
                {"font_path", ""},
                {"font_size", size},
                {"force_apply_line_max_width", false},
                {"global_alpha", 1.0},
                {"id", id},
                {"letter_spacing", 0.0},
                {"line_feed", 1},
                {"line_max_width", 0.82},
                {"line_spacing", 0.02},
                {"name", ""},
                {"text_color", color},
                {"type", "subtitle"},
                {"typesetting", 0},
                {"words", {{"end_time", Json::array()}, {"start_time", Json::array()}, {"text", Json::array()}}}};
}

Json keyframe(Ids& ids, const char* property, std::int64_t length, double from, double to) {
    auto key = [&](std::int64_t offset, double value) {
        return Json{{"curveType", "Line"},
                    {"graphID", ""},
                    {"id", ids.next()},
                    {"left_control", point(0.0, 0.0)},
                    {"right_control", point(0.0, 0.0)},
                    {"time_offset", offset},
                    {"values", Json::array({value})}};
    };
    return Json{{"id", ids.next()},
                {"keyframe_list", Json::array({key(0, from), key(length, to)})},
                {"material_id", ""},
                {"property_type", property}};
}

// A camera move ("zoom_in_16_9" and the like, the orientation suffix ignored) as keyframes over the scene.
// Pans run on a picture scaled past the canvas so its edges stay out of view. False for a name we do not know.
bool camera_move(Ids& ids, std::string move, std::int64_t length, Json& seg) {
    for (std::string_view suffix : {"_16_9", "_9_16"})
        if (move.ends_with(suffix)) move.erase(move.size() - suffix.size());
    constexpr double zoom = 1.2, reach = 0.1;
    Json& frames = seg["common_keyframes"];
    if (move == "zoom_in" || move == "zoom_out") {
        const bool in = move == "zoom_in";
        frames.push_back(keyframe(ids, "KFTypeScaleX", length, in ? 1.0 : zoom, in ? zoom : 1.0));
        return true;
    }
    const bool horizontal = move == "pan_left" || move == "pan_right";
    if (!horizontal && move != "pan_up" && move != "pan_down") return false;
    // Moving the camera one way slides the picture the other: CapCut's y grows upwards.
    const double from = (move == "pan_right" || move == "pan_up") ? reach : -reach;
    seg["clip"]["scale"] = point(zoom, zoom);
    frames.push_back(keyframe(ids, horizontal ? "KFTypePositionX" : "KFTypePositionY", length, from, -from));
    return true;
}

Json empty_platform() {
    return Json{{"app_id", 359289}, {"app_source", "cc"}, {"app_version", "5.9.0"}, {"device_id", ""},
                {"hard_disk_id", ""}, {"mac_address", ""}, {"os", "windows"}, {"os_version", ""}};
}

// The export's blur (0 to 1) as the nearest of CapCut's levels; 0 asks for no blur at all.
double blur_level(double wanted) {
    if (wanted <= 0.0) return 0.0;
    double best = kBlurLevels.front();
    for (double level : kBlurLevels)
        if (std::abs(level - wanted) < std::abs(best - wanted)) best = level;
    return best;
}

std::pair<int, int> picture_size(const fs::path& file, std::pair<int, int> fallback) {
    try {
        const auto bytes = imaging::read_file(file);
        return imaging::pixel_size(bytes);
    } catch (const std::exception&) {
        return fallback;
    }
}

// What both documents of a draft say about it.
struct DraftFacts {
    std::string id;
    std::int64_t written_us = 0;  // microseconds since the epoch
    std::int64_t duration = 0;    // microseconds
};

Json content_document(const ExportArgs& args, const DraftFacts& facts, std::pair<int, int> canvas, Json materials,
                      Json tracks) {
    const auto [width, height] = canvas;
    Json keyframes = Json::object();
    for (auto list : kKeyframeLists) keyframes[std::string(list)] = Json::array();
    return Json{
        {"canvas_config", {{"background", nullptr}, {"height", height}, {"ratio", "original"}, {"width", width}}},
        {"color_space", 0},
        {"config",
         {{"adjust_max_index", 1}, {"attachment_info", Json::array()}, {"combination_max_index", 1},
          {"export_range", nullptr}, {"extract_audio_last_index", 1}, {"lyrics_recognition_id", ""},
          {"lyrics_sync", true}, {"lyrics_taskinfo", Json::array()}, {"maintrack_adsorb", true},
          {"material_save_mode", 0}, {"multi_language_current", "none"}, {"multi_language_list", Json::array()},
          {"multi_language_main", "none"}, {"multi_language_mode", "none"}, {"original_sound_last_index", 1},
          {"record_audio_last_index", 1}, {"sticker_max_index", 1}, {"subtitle_keywords_config", nullptr},
          {"subtitle_recognition_id", ""}, {"subtitle_sync", true}, {"subtitle_taskinfo", Json::array()},
          {"system_font_list", Json::array()}, {"use_float_render", false}, {"video_mute", false},
          {"zoom_info_params", nullptr}}},
        {"cover", nullptr},
        {"create_time", facts.written_us / kMicros},
        {"duration", facts.duration},
        {"extra_info", nullptr},
        {"fps", static_cast<double>(args.fps)},
        {"free_render_index_mode_on", false},
        {"group_container", nullptr},
        {"id", facts.id},
        {"is_drop_frame_timecode", false},
        {"keyframe_graph_list", Json::array()},
        {"keyframes", std::move(keyframes)},
        {"last_modified_platform", empty_platform()},
        {"lyrics_effects", Json::array()},
        {"materials", std::move(materials)},
        {"mutable_config", nullptr},
        {"name", args.project_name},
        {"new_version", "110.0.0"},
        {"path", ""},
        {"platform", empty_platform()},
        {"relationships", Json::array()},
        {"render_index_track_mode_on", true},
        {"retouch_cover", nullptr},
        {"source", "default"},
        {"static_cover_image_path", ""},
        {"time_marks", nullptr},
        {"tracks", std::move(tracks)},
        {"uneven_animation_template_info",
         {{"composition", ""}, {"content", ""}, {"order", ""}, {"sub_template_info_list", Json::array()}}},
        {"update_time", facts.written_us / kMicros},
        {"version", 360000}};
}

// `imported` is the list of the files the draft uses.
Json meta_document(const ExportArgs& args, const DraftFacts& facts, const fs::path& folder, Json imported) {
    Json kinds = Json::array({{{"type", 0}, {"value", std::move(imported)}}});
    for (int type : {1, 2, 3, 6, 7, 8}) kinds.push_back({{"type", type}, {"value", Json::array()}});
    return Json{{"cloud_draft_cover", false},
                {"cloud_draft_sync", false},
                {"cloud_package_completed_time", ""},
                {"draft_cloud_capcut_purchase_info", ""},
                {"draft_cloud_last_action_download", false},
                {"draft_cloud_package_type", ""},
                {"draft_cloud_purchase_info", ""},
                {"draft_cloud_template_id", ""},
                {"draft_cloud_tutorial_info", ""},
                {"draft_cloud_videocut_purchase_info", ""},
                {"draft_cover", ""},
                {"draft_deeplink_url", ""},
                {"draft_enterprise_info",
                 {{"draft_enterprise_extra", ""}, {"draft_enterprise_id", ""}, {"draft_enterprise_name", ""},
                  {"enterprise_material", Json::array()}}},
                {"draft_fold_path", folder.string()},
                {"draft_id", facts.id},
                {"draft_is_ae_produce", false},
                {"draft_is_ai_packaging_used", false},
                {"draft_is_ai_shorts", false},
                {"draft_is_ai_translate", false},
                {"draft_is_article_video_draft", false},
                {"draft_is_cloud_temp_draft", false},
                {"draft_is_from_deeplink", "false"},
                {"draft_is_invisible", false},
                {"draft_materials", std::move(kinds)},
                {"draft_materials_copied_info", Json::array()},
                {"draft_name", args.project_name},
                {"draft_need_rename_folder", false},
                {"draft_new_version", ""},
                {"draft_removable_storage_device", ""},
                {"draft_root_path", fs::path(args.out_folder).string()},
                {"draft_segment_extra_info", Json::array()},
                {"draft_timeline_materials_size_", 0},
                {"draft_type", ""},
                {"tm_draft_cloud_completed", ""},
                {"tm_draft_cloud_entry_id", -1},
                {"tm_draft_cloud_modified", 0},
                {"tm_draft_cloud_parent_entry_id", -1},
                {"tm_draft_cloud_space_id", -1},
                {"tm_draft_cloud_user_id", -1},
                {"tm_draft_create", facts.written_us},
                {"tm_draft_modified", facts.written_us},
                {"tm_draft_removed", 0},
                {"tm_duration", facts.duration}};
}

// One draft as its scenes go in: the materials its segments name, its tracks, the files its meta document
// lists and the names CapCut's catalog does not know. Its folder is made at once.
class Draft {
public:
    explicit Draft(const ExportArgs& args)
        : args_(args), folder_(fs::path(args.out_folder) / args.project_name), media_(folder_ / "materials") {
        fs::create_directories(media_);
        canvas_ = canvas_size(args.aspect_ratio);
        experimental_ = args.extra.value("experimental", Json::object());
        captions_ = args.extra.value("subtitle_anim", Json::object());
        rotation_ = experimental_.value("rotation_deg", 0.0);
        flip_ = experimental_.value("flip_h", false);
        backdrop_blur_ = blur_level(args.blur_level);
        for (auto list : kMaterialLists) materials_[std::string(list)] = Json::array();
    }

    // The scene's picture on the main track from where the last one ended, with its backdrop, animations,
    // camera move and the transition into it; its narration and caption beside it. `stem` names its copies.
    void add_scene(const Json& scene, const std::string& stem) {
        const std::int64_t length = micros(scene);
        const auto [picture_id, speed_id] = add_still(scene.at("image").get<std::string>(), stem);
        Json refs = Json::array({speed_id});
        refs.push_back(add_backdrop(scene));
        add_animations(kSceneAnimations, scene, length, refs);

        Json seg = segment(ids_.next(), picture_id, at_, length, timerange(0, length),
                           clip_settings(1.0, 0.0, 0.0, rotation_, flip_), std::move(refs), 0);
        if (auto move = scene.value("keyframe", Json(nullptr)); move.is_string())
            if (!camera_move(ids_, move.get<std::string>(), length, seg)) note_unknown(move.get<std::string>());
        // Next to a scene of a single frame a transition would take half a frame on each side: the cut stays.
        const std::int64_t length_frames = frames(scene, args_.fps);
        if (auto t = scene.value("transition", Json(nullptr)); t.is_string() && !video_track_.empty()) {
            if (transition_half_frames(previous_frames_, length_frames, args_.fps) > 0)
                add_transition(t.get<std::string>(), length);
            else
                squeezed_ = true;
        }
        video_track_.push_back(std::move(seg));
        previous_frames_ = length_frames;

        if (auto voice = scene.value("audio", Json(nullptr)); voice.is_string())
            add_narration(voice.get<std::string>(), stem, length);
        if (args_.subtitle) add_caption(scene.value("text", std::string()), length);
        at_ += length;
    }

    // Writes both documents; returns {"path", "warnings"}.
    Json finish() {
        Json tracks = finished_tracks();
        Json warnings = Json::array();
        for (const auto& name : unknown_)
            warnings.push_back("\"" + name + "\" is left out of the CapCut draft; choose it in CapCut.");
        if (squeezed_) warnings.push_back(kTransitionWithoutRoom);
        const std::string draft_id = ids_.next();
        const auto written_us = std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::system_clock::now().time_since_epoch()).count();
        const DraftFacts facts{draft_id, written_us, at_};
        const Json content = content_document(args_, facts, canvas_, std::move(materials_), std::move(tracks));
        write_file(folder_ / "draft_content.json", content.dump(2, ' ', false, Json::error_handler_t::replace));
        const Json meta = meta_document(args_, facts, folder_, std::move(imported_));
        write_file(folder_ / "draft_meta_info.json", meta.dump(2, ' ', false, Json::error_handler_t::replace));
        return Json{{"path", folder_.string()}, {"warnings", std::move(warnings)}};
    }

private:
    void note_unknown(const std::string& value) {
        const std::string what = shown_name(value);
        if (std::find(unknown_.begin(), unknown_.end(), what) == unknown_.end()) unknown_.push_back(what);
    }

    void add_file(const fs::path& file, const char* kind, std::int64_t length, std::pair<int, int> size) {
        imported_.push_back({{"create_time", 0}, {"duration", length}, {"extra_info", file.filename().string()},
                             {"file_Path", file.string()}, {"height", size.second}, {"id", ids_.next()},
                             {"import_time", 0}, {"import_time_ms", 0}, {"item_source", 1}, {"md5", ""},
                             {"metetype", kind}, {"roughcut_time_range", timerange(-1, -1)},
                             {"sub_time_range", timerange(-1, -1)}, {"type", 0}, {"width", size.first}});
    }

    // A picture copied into the draft as a photo material with its speed; returns the ids of both.
    std::pair<std::string, std::string> add_still(const fs::path& source, const std::string& name) {
        const fs::path copy = copy_media(source, media_, name);
        const auto size = picture_size(copy, canvas_);
        std::string picture_id = ids_.next(), speed_id = ids_.next();
        materials_["videos"].push_back(photo(picture_id, copy, size));
        materials_["speeds"].push_back(speed(speed_id));
        add_file(copy, "photo", kStillLength, size);
        return {std::move(picture_id), std::move(speed_id)};
    }

    // The scene's backdrop: the blurred picture, or plain colour where the scene or the export wants no blur.
    std::string add_backdrop(const Json& scene) {
        const bool blur = scene.value("blur", true) && backdrop_blur_ > 0.0;
        const std::string canvas_id = ids_.next();
        materials_["canvases"].push_back({{"album_image", ""}, {"blur", blur ? backdrop_blur_ : 0.0},
                                          {"color", ""}, {"id", canvas_id}, {"image", ""}, {"image_id", ""},
                                          {"image_name", ""}, {"source_platform", 0}, {"team_id", ""},
                                          {"type", blur ? "canvas_blur" : "canvas_color"}});
        return canvas_id;
    }

    // The entrance and exit `source` names, as one animation material whose id joins `refs`.
    void add_animations(const AnimationSet& set, const Json& source, std::int64_t length, Json& refs) {
        Json moves = Json::array();
        for (const bool intro : {true, false}) {
            const Json name = source.value(intro ? set.intro_key : set.outro_key, Json(nullptr));
            if (!name.is_string()) continue;
            const Effect* e = find_effect(intro ? set.intros : set.outros, name.get<std::string>(),
                                          intro ? set.intro_prefix : set.outro_prefix);
            if (!e) {
                note_unknown(name.get<std::string>());
                continue;
            }
            const std::int64_t start = intro ? 0 : std::max<std::int64_t>(0, length - kAnimationLength);
            moves.push_back(animation(*e, set.video, intro, start));
        }
        if (moves.empty()) return;
        const std::string anim_id = ids_.next();
        materials_["material_animations"].push_back({{"animations", std::move(moves)},
                                                     {"id", anim_id},
                                                     {"multi_language_current", "none"},
                                                     {"type", "sticker_animation"}});
        refs.push_back(anim_id);
    }

    // A transition leading into the scene of `length` sits on the scene before it, as CapCut keeps it.
    void add_transition(const std::string& resolve_value, std::int64_t length) {
        const Effect& e = capcut_transition(resolve_value);
        Json& before = video_track_.back();
        const std::int64_t room = std::min(before["target_timerange"]["duration"].get<std::int64_t>(), length) / 2;
        const std::string transition_id = ids_.next();
        materials_["transitions"].push_back({{"category_id", ""}, {"category_name", ""},
                                             {"duration", std::min(kTransitionLength, room)},
                                             {"effect_id", e.effect_id}, {"id", transition_id},
                                             {"is_overlap", e.overlap}, {"name", e.name}, {"platform", "all"},
                                             {"resource_id", e.resource_id}, {"type", "transition"}});
        before["extra_material_refs"].push_back(transition_id);
    }

    void add_narration(const std::string& voice, const std::string& stem, std::int64_t length) {
        const fs::path copy = copy_media(voice, media_, stem);
        const std::string sound_id = ids_.next(), sound_speed = ids_.next();
        materials_["audios"].push_back(sound(sound_id, copy, length));
        materials_["speeds"].push_back(speed(sound_speed));
        add_file(copy, "music", length, {0, 0});
        audio_track_.push_back(segment(ids_.next(), sound_id, at_, length, timerange(0, length), nullptr,
                                       Json::array({sound_speed}), 0));
    }

    void add_caption(const std::string& words, std::int64_t length) {
        const std::string text_id = ids_.next();
        materials_["texts"].push_back(caption(text_id, words, args_.subtitle_style));
        Json refs = Json::array();
        add_animations(kCaptionAnimations, captions_, length, refs);
        text_track_.push_back(segment(ids_.next(), text_id, at_, length, nullptr,
                                      clip_settings(1.0, 0.0, -0.8, 0.0, false), std::move(refs), kCaptionLayer));
    }

    // The picture watermark is a still on a video track of its own above the scenes, all the way through.
    Json watermark_track(const std::string& picture) {
        const auto [mark_id, mark_speed] = add_still(picture, "watermark");
        const Json place = experimental_.value("wm_position", Json::array({0.8, -0.8}));
        const double x = place.size() == 2 && place[0].is_number() ? place[0].get<double>() : 0.8;
        const double y = place.size() == 2 && place[1].is_number() ? place[1].get<double>() : -0.8;
        const std::int64_t length = std::max<std::int64_t>(at_, 1);
        Json seg = segment(ids_.next(), mark_id, 0, length, timerange(0, length),
                           clip_settings(0.2, x, y, 0.0, false), Json::array({mark_speed}), kOverlayLayer);
        return track(ids_.next(), "video", Json::array({std::move(seg)}));
    }

    // Scenes, narration when there is any, the watermark, captions: CapCut's order of the tracks.
    Json finished_tracks() {
        Json tracks = Json::array({track(ids_.next(), "video", std::move(video_track_))});
        if (!audio_track_.empty()) tracks.push_back(track(ids_.next(), "audio", std::move(audio_track_)));
        if (auto mark = experimental_.value("watermark", Json(nullptr)); mark.is_string())
            tracks.push_back(watermark_track(mark.get<std::string>()));
        if (args_.subtitle) tracks.push_back(track(ids_.next(), "text", std::move(text_track_)));
        return tracks;
    }

    const ExportArgs& args_;
    const fs::path folder_;
    const fs::path media_;
    std::pair<int, int> canvas_;
    Json experimental_;
    Json captions_;
    double rotation_ = 0.0;
    bool flip_ = false;
    double backdrop_blur_ = 0.0;
    Ids ids_;
    Json materials_ = Json::object();
    Json video_track_ = Json::array(), audio_track_ = Json::array(), text_track_ = Json::array();
    Json imported_ = Json::array();
    std::vector<std::string> unknown_;
    std::int64_t at_ = 0;  // where the next scene starts, in microseconds
    std::int64_t previous_frames_ = 0;  // the length of the last scene in frames at the export's rate
    bool squeezed_ = false;             // a transition was left out for want of room
};

}  // namespace

Json write_capcut(const Json& scenes, const ExportArgs& args) {
    Draft draft(args);
    std::size_t n = 0;
    for (const auto& scene : scenes) {
        ++n;
        char stem[32];
        std::snprintf(stem, sizeof stem, "scene_%04zu", n);
        draft.add_scene(scene, stem);
        report(args, n, scenes.size());
    }
    return draft.finish();
}

}  // namespace kelvo::scene_service::detail
