#include "scene_service/scene_service.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <system_error>
#include <unordered_map>

#include "scene_service/writers.hpp"
#include "models/settings_records.hpp"
#include "sys/files.hpp"
#include "text/text.hpp"

namespace kelvo::scene_service {

namespace fs = std::filesystem;

namespace {

template <std::size_t N>
Json entries(const std::array<std::string_view, N>& labels, std::string_view prefix) {
    Json list = Json::array();
    for (auto label : labels) list.push_back({{"label", label}, {"value", std::string(prefix) + detail::slug(label)}});
    return list;
}

// Only the image formats the engine decodes are taken as a watermark.
bool supported_image(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    char head[12] = {};
    in.read(head, sizeof head);
    const std::string_view h(head, static_cast<std::size_t>(in.gcount()));
    return h.starts_with("\x89PNG\r\n\x1a\n") || h.starts_with("\xFF\xD8\xFF") || h.starts_with("GIF87a") ||
           h.starts_with("GIF89a") || h.starts_with("BM") || (h.size() >= 12 && h.starts_with("RIFF") && h.substr(8, 4) == "WEBP");
}

std::string line_place(const Json& item) {
    return "chapter " + std::to_string(item.value("chapter_number", 0)) + ", line " +
           std::to_string(item.value("line", 0));
}

class OurSceneService final : public SceneService {
public:
    Json catalog() override {
        Json presets = Json::array();
        static constexpr std::array<std::pair<std::string_view, std::string_view>, 2> orientations{
            std::pair{"16_9", "16:9"}, std::pair{"9_16", "9:16"}};
        for (auto [suffix, shown] : orientations)
            for (auto move : models::CAMERA_MOVES) {
                std::string label(move);
                label[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(label[0])));
                std::replace(label.begin(), label.end(), '_', ' ');
                presets.push_back({{"label", label + " (" + std::string(shown) + ")"},
                                   {"value", std::string(move) + "_" + std::string(suffix)}});
            }
        static constexpr std::array<std::string_view, 1> fade_in{"Fade In"};
        static constexpr std::array<std::string_view, 1> fade_out{"Fade Out"};
        return Json{{"text_intro", entries(fade_in, "text_intro_")},
                    {"text_outro", entries(fade_out, "text_outro_")},
                    {"intro", entries(models::INTRO_POOL, "intro_")},
                    {"outro", entries(models::OUTRO_POOL, "outro_")},
                    {"resolve_transitions", entries(models::TRANSITION_POOL, "")},
                    {"keyframe_presets", std::move(presets)}};
    }

    Json preview(const models::Project& project, const fs::path& storage_dir, const SegOrder& seg_order,
                 const std::optional<std::string>& cid) override {
        Json items = build_project_scenes(project, storage_dir, seg_order, cid);
        Json scenes = Json::array();
        std::map<std::int64_t, int> without_image;  // chapter number -> lines
        std::int64_t missing_audio = 0;
        for (const auto& item : items) {
            scenes.push_back({{"scene_key", item["scene_key"]}, {"chapter_number", item["chapter_number"]},
                              {"line", item["line"]}, {"duration", item["duration"]}});
            if (!item["image"].is_string() || !sys::is_regular_file(item["image"].get<std::string>()))
                ++without_image[item["chapter_number"].get<std::int64_t>()];
            if (!item["audio"].is_string()) ++missing_audio;
        }
        Json issues = Json::array();
        for (auto [number, count] : without_image)
            issues.push_back("Chapter " + std::to_string(number) + " has " + std::to_string(count) +
                             (count == 1 ? " narration line" : " narration lines") +
                             " without a panel image. Match the panels first.");
        return Json{{"scenes", std::move(scenes)}, {"issues", std::move(issues)},
                    {"missingAudio", missing_audio}, {"items", std::move(items)}};
    }

    Json build_project_scenes(const models::Project& project, const fs::path& storage_dir, const SegOrder& seg_order,
                              const std::optional<std::string>& cid) override {
        std::vector<const models::Chapter*> chapters;
        for (const auto& chapter : project.chapters)
            if (!cid || chapter.id == *cid) chapters.push_back(&chapter);
        std::stable_sort(chapters.begin(), chapters.end(), [](auto* a, auto* b) { return a->number < b->number; });
        Json items = Json::array();
        for (const auto* chapter : chapters) {
            std::map<std::int64_t, const models::Panel*> panels;
            for (const auto& panel : chapter->panels) panels.emplace(panel.order, &panel);
            std::vector<const models::ScriptSegment*> lines;
            for (const auto& line : chapter->segments)
                if (!text::is_blank(line.text)) lines.push_back(&line);
            std::stable_sort(lines.begin(), lines.end(),
                             [](auto* a, auto* b) { return models::script_order(*a) < models::script_order(*b); });
            const fs::path audio_dir = storage_dir / project.id / chapter->id / "audio";
            int number = 0;
            for (const auto* line : lines) {
                const std::int64_t order = seg_order(*line);
                auto panel = panels.find(order);
                Json image = panel == panels.end() ? Json(nullptr) : Json(panel->second->file_path);
                Json audio = nullptr;
                if (line->audio_filename && !line->audio_filename->empty() &&
                    sys::is_regular_file(audio_dir / *line->audio_filename))
                    audio = (audio_dir / *line->audio_filename).string();
                items.push_back({{"scene_key", chapter->id + ":" + line->id},
                                 {"chapter_id", chapter->id},
                                 {"chapter_number", chapter->number},
                                 {"line", ++number},
                                 {"segment_id", line->id},
                                 {"panel_order", order},
                                 {"text", std::string(text::strip(line->text))},
                                 {"image", std::move(image)},
                                 {"audio", std::move(audio)},
                                 {"duration", line->duration}});
            }
        }
        return items;
    }

    Json prepare_scenes(const Json& items, const models::SceneExportRequest& request) override {
        if (!request.watermark.empty() && !supported_image(request.watermark))
            throw InvalidValue("The watermark must be a PNG, JPEG, WebP, GIF or BMP image.");
        std::unordered_map<std::string_view, const models::SceneOverride*> choices;
        for (const auto& [key, choice] : request.scene_overrides) choices.emplace(key, &choice);
        Json scenes = Json::array();
        for (const auto& item : items) {
            if (!item.value("image", Json(nullptr)).is_string() ||
                !sys::is_regular_file(item["image"].get<std::string>()))
                throw InvalidValue("The panel image of " + line_place(item) + " is gone. Match the panels again.");
            const std::string key = item.at("scene_key").get<std::string>();
            models::SceneOverride choice;
            if (auto it = choices.find(key); it != choices.end()) choice = *it->second;
            auto text_or_null = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
            const double seconds = item.value("duration", 0.0);
            Json scene = item;
            scene["duration"] = seconds > 0.0 ? seconds : 3.0;
            scene["keyframe"] = choice.keyframe ? Json(*choice.keyframe) : text_or_null(request.keyframe);
            scene["blur"] = choice.blur ? Json(*choice.blur) : Json(true);
            scene["intro"] = text_or_null(choice.intro);
            scene["outro"] = text_or_null(choice.outro);
            scene["transition"] = text_or_null(choice.transition);
            scenes.push_back(std::move(scene));
        }
        return scenes;
    }

    Json write(const Json& scenes, const ExportArgs& args) override {
        if (args.target == "resolve") return detail::write_resolve(scenes, args);
        if (args.target == "capcut") return detail::write_capcut(scenes, args);
        throw InvalidValue("Choose CapCut or DaVinci Resolve as the editor.");
    }
};

}  // namespace

std::shared_ptr<SceneService> make_scene_service() { return std::make_shared<OurSceneService>(); }

std::pair<int, int> canvas_size(std::string_view aspect_ratio) {
    if (aspect_ratio == "9:16") return {1080, 1920};
    if (aspect_ratio == "1:1") return {1080, 1080};
    if (aspect_ratio == "4:5") return {1080, 1350};
    return {1920, 1080};
}

namespace detail {

std::string slug(std::string_view label) {
    std::string out;
    for (char c : label) out += (c == ' ' || c == '-') ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

fs::path copy_media(const fs::path& source, const fs::path& folder, const std::string& name) {
    const fs::path target = folder / (name + source.extension().string());
    fs::copy_file(source, target, fs::copy_options::overwrite_existing);
    return target;
}

void write_file(const fs::path& p, const std::string& content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    out.flush();
    if (!out) throw std::runtime_error("Could not write " + p.string() + ".");
}

void report(const ExportArgs& args, std::size_t done, std::size_t total) {
    if (args.on_event) args.on_event(Json{{"type", "progress"}, {"current", done}, {"total", total}});
}

std::int64_t frames(const Json& scene, std::int64_t fps) {
    const double seconds = scene.value("duration", 0.0);
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::llround(seconds * static_cast<double>(fps))));
}

std::int64_t transition_half_frames(std::int64_t before, std::int64_t after, std::int64_t fps) {
    return std::min({before, after, fps}) / 2;
}

std::string srt_text(const Json& scenes, std::int64_t fps) {
    // The time of a frame position to the nearest millisecond: rounding each position, never each length,
    // keeps the error of a caption's start and end under a millisecond however many lines come before it.
    auto stamp = [fps](std::int64_t frame) {
        const std::int64_t ms = (frame * 1000 + fps / 2) / fps;
        char buf[32];
        std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld,%03lld", static_cast<long long>(ms / 3600000),
                      static_cast<long long>(ms / 60000 % 60), static_cast<long long>(ms / 1000 % 60),
                      static_cast<long long>(ms % 1000));
        return std::string(buf);
    };
    std::string out;
    std::int64_t at = 0;
    int n = 0;
    for (const auto& scene : scenes) {
        const std::int64_t length = frames(scene, fps);
        out += std::to_string(++n) + "\n" + stamp(at) + " --> " + stamp(at + length) + "\n" +
               scene.value("text", std::string()) + "\n\n";
        at += length;
    }
    return out;
}

}  // namespace detail

}  // namespace kelvo::scene_service
