// The CapCut draft: a folder holding "draft_content.json" (canvas, materials and tracks, times in
// microseconds), "draft_meta_info.json", and every picture and sound it uses in "materials", so the draft
// can be moved as one folder.

#include <cmath>

#include "scene_service/writers.hpp"

namespace kelvo::scene_service::detail {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kMicros = 1'000'000;

std::int64_t micros(const Json& scene) {
    return std::max<std::int64_t>(1, std::llround(scene.value("duration", 0.0) * static_cast<double>(kMicros)));
}

Json timerange(std::int64_t start, std::int64_t duration) { return Json{{"start", start}, {"duration", duration}}; }

}  // namespace

Json write_capcut(const Json& scenes, const ExportArgs& args) {
    const fs::path draft = fs::path(args.out_folder) / args.project_name;
    const fs::path materials = draft / "materials";
    fs::create_directories(materials);
    const auto [width, height] = canvas_size(args.aspect_ratio);
    const Json& experimental = args.extra.value("experimental", Json::object());
    const Json& captions = args.extra.value("subtitle_anim", Json::object());
    Json warnings = Json::array();

    Json videos = Json::array(), audios = Json::array(), texts = Json::array(), animations = Json::array();
    Json video_track = Json::array(), audio_track = Json::array(), text_track = Json::array();
    bool transitions = false;
    std::int64_t at = 0;
    std::size_t n = 0;
    for (const auto& scene : scenes) {
        ++n;
        char stem[32];
        std::snprintf(stem, sizeof stem, "scene_%04zu", n);
        const std::string id = stem;
        const std::int64_t length = micros(scene);
        const fs::path image = copy_media(scene.at("image").get<std::string>(), materials, stem);
        videos.push_back({{"id", "video-" + id}, {"type", "photo"}, {"path", image.string()},
                          {"material_name", image.filename().string()}, {"duration", length}});
        animations.push_back({{"id", "anim-" + id}, {"intro", scene.value("intro", Json(nullptr))},
                              {"outro", scene.value("outro", Json(nullptr))}});
        video_track.push_back({{"id", "segment-" + id},
                               {"material_id", "video-" + id},
                               {"target_timerange", timerange(at, length)},
                               {"source_timerange", timerange(0, length)},
                               {"keyframe_preset", scene.value("keyframe", Json(nullptr))},
                               {"background_blur", scene.value("blur", true) ? args.blur_level : 0.0},
                               {"clip",
                                {{"rotation", experimental.value("rotation_deg", 0)},
                                 {"flip", {{"horizontal", experimental.value("flip_h", false)}, {"vertical", false}}},
                                 {"scale", {{"x", 1.0}, {"y", 1.0}}}}},
                               {"extra_material_refs", Json::array({"anim-" + id})}});
        if (auto sound = scene.value("audio", Json(nullptr)); sound.is_string()) {
            const fs::path copy = copy_media(sound.get<std::string>(), materials, stem);
            audios.push_back({{"id", "audio-" + id}, {"type", "extract_music"}, {"path", copy.string()},
                              {"name", copy.filename().string()}, {"duration", length}});
            audio_track.push_back({{"id", "audio-segment-" + id}, {"material_id", "audio-" + id},
                                   {"target_timerange", timerange(at, length)},
                                   {"source_timerange", timerange(0, length)}});
        }
        if (args.subtitle) {
            texts.push_back({{"id", "text-" + id}, {"type", "subtitle"}, {"content", scene.value("text", std::string())},
                             {"style", args.subtitle_style},
                             {"intro", captions.value("intro_name", Json(nullptr))},
                             {"outro", captions.value("outro_name", Json(nullptr))}});
            text_track.push_back({{"id", "text-segment-" + id}, {"material_id", "text-" + id},
                                  {"target_timerange", timerange(at, length)}});
        }
        transitions = transitions || scene.value("transition", Json(nullptr)).is_string();
        at += length;
        report(args, n, scenes.size());
    }
    Json tracks = Json::array({{{"type", "video"}, {"segments", std::move(video_track)}},
                               {{"type", "audio"}, {"segments", std::move(audio_track)}}});
    if (args.subtitle) tracks.push_back({{"type", "text"}, {"segments", std::move(text_track)}});
    if (auto mark = experimental.value("watermark", Json(nullptr)); mark.is_string()) {
        const fs::path copy = copy_media(mark.get<std::string>(), materials, "watermark");
        videos.push_back({{"id", "watermark"}, {"type", "photo"}, {"path", copy.string()},
                          {"material_name", copy.filename().string()}, {"duration", at}});
        tracks.push_back({{"type", "sticker"},
                          {"segments", Json::array({{{"id", "watermark-segment"},
                                                     {"material_id", "watermark"},
                                                     {"target_timerange", timerange(0, at)},
                                                     {"position", experimental.value("wm_position", Json::array())}}})}});
    }
    if (transitions) warnings.push_back("Resolve transitions are left out of the CapCut draft.");

    const Json content{{"canvas_config", {{"width", width}, {"height", height}, {"ratio", args.aspect_ratio}}},
                       {"fps", args.fps},
                       {"duration", at},
                       {"materials",
                        {{"videos", std::move(videos)},
                         {"audios", std::move(audios)},
                         {"texts", std::move(texts)},
                         {"material_animations", std::move(animations)}}},
                       {"tracks", std::move(tracks)}};
    write_file(draft / "draft_content.json", content.dump(2, ' ', false, Json::error_handler_t::replace));
    const Json meta{{"draft_name", args.project_name}, {"draft_fold_path", draft.string()}, {"tm_duration", at}};
    write_file(draft / "draft_meta_info.json", meta.dump(2, ' ', false, Json::error_handler_t::replace));
    return Json{{"path", draft.string()}, {"warnings", std::move(warnings)}};
}

}  // namespace kelvo::scene_service::detail
