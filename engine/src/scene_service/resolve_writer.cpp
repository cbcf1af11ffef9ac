// The DaVinci Resolve timeline: an FCP 7 XML (xmeml) sequence with one video clip per scene on one track and
// the narration on one audio track, every clip pointing into the media folder beside the XML.
//
// A transition centred on a cut plays media from beyond both clips' edit points, and Resolve drops a
// transition that finds none there. So every still clip uses the middle of a longer stretch of its file: a
// handle of one second on each side, more than any transition here takes.

#include <algorithm>

#include "models/settings_records.hpp"
#include "scene_service/writers.hpp"
#include "text/text.hpp"

namespace kelvo::scene_service::detail {

namespace fs = std::filesystem;

namespace {

std::string file_url(const fs::path& p) {
    std::string out = "file://";
    for (const auto& part : p.relative_path()) out.append("/").append(text::percent_encode(part.string()));
    return out;
}

std::string rate(std::int64_t fps) {
    return "<rate><timebase>" + std::to_string(fps) + "</timebase><ntsc>FALSE</ntsc></rate>";
}

// A clip of `length` frames at `start` on the timeline, taken from `handle` frames into a file that runs
// `handle` frames past the clip's end.
std::string clip(const std::string& id, const fs::path& media, std::int64_t start, std::int64_t length,
                 std::int64_t handle, std::int64_t fps, bool video) {
    const std::string name = text::xml_escape(media.filename().string());
    std::string s;
    s += "<clipitem id=\"" + id + "\"><name>" + name + "</name><enabled>TRUE</enabled>";
    s += "<duration>" + std::to_string(length + 2 * handle) + "</duration>" + rate(fps);
    s += "<start>" + std::to_string(start) + "</start><end>" + std::to_string(start + length) + "</end>";
    s += "<in>" + std::to_string(handle) + "</in><out>" + std::to_string(handle + length) + "</out>";
    s += "<file id=\"file-" + id + "\"><name>" + name + "</name><pathurl>" + text::xml_escape(file_url(media)) +
         "</pathurl>" + rate(fps) + "<duration>" + std::to_string(length + 2 * handle) + "</duration><media>" +
         (video ? "<video/>" : "<audio><channelcount>1</channelcount></audio>") + "</media></file>";
    // Resolve links an audio clip to its file's channel through the source track.
    if (!video) s += "<sourcetrack><mediatype>audio</mediatype><trackindex>1</trackindex></sourcetrack>";
    s += "</clipitem>\n";
    return s;
}

// Resolve's name of a transition from the catalog's value ("cross_dissolve" is "Cross Dissolve").
std::string transition_name(const std::string& value) {
    for (auto label : models::TRANSITION_POOL)
        if (slug(label) == value || label == value) return std::string(label);
    return value;
}

}  // namespace

Json write_resolve(const Json& scenes, const ExportArgs& args) {
    const fs::path folder(args.out_folder);
    const fs::path xml = folder / (args.project_name + ".xml");
    const fs::path media = folder / (args.project_name + "_media");
    fs::create_directories(media);
    const auto [width, height] = canvas_size(args.aspect_ratio);
    Json warnings = Json::array();
    bool animations = false, moves = false, squeezed = false;

    std::string video, audio;
    std::int64_t at = 0, previous = 0;
    std::size_t n = 0;
    for (const auto& scene : scenes) {
        ++n;
        char stem[32];
        std::snprintf(stem, sizeof stem, "scene_%04zu", n);
        const std::int64_t length = frames(scene, args.fps);
        const fs::path image = copy_media(scene.at("image").get<std::string>(), media, stem);
        const std::int64_t handle = std::max<std::int64_t>(1, args.fps);
        // A transition leads into this clip, centred on the cut and within the handles.
        const std::int64_t half = transition_half_frames(previous, length, args.fps);
        const Json transition = scene.value("transition", Json(nullptr));
        squeezed = squeezed || (transition.is_string() && n > 1 && half == 0);
        if (transition.is_string() && n > 1 && half > 0) {
            const std::string name = text::xml_escape(transition_name(transition.get<std::string>()));
            video += "<transitionitem><start>" + std::to_string(at - half) + "</start><end>" +
                     std::to_string(at + half) + "</end><alignment>center</alignment>" + rate(args.fps) +
                     "<effect><name>" + name + "</name><effectid>" + name +
                     "</effectid><effecttype>transition</effecttype><mediatype>video</mediatype></effect></"
                     "transitionitem>\n";
        }
        video += clip("clipitem-" + std::to_string(n), image, at, length, handle, args.fps, true);
        if (auto sound = scene.value("audio", Json(nullptr)); sound.is_string())
            audio += clip("clipitem-a" + std::to_string(n), copy_media(sound.get<std::string>(), media, stem), at,
                          length, 0, args.fps, false);
        animations = animations || scene.value("intro", Json(nullptr)).is_string() ||
                     scene.value("outro", Json(nullptr)).is_string();
        moves = moves || scene.value("keyframe", Json(nullptr)).is_string();
        at += length;
        previous = length;
        report(args, n, scenes.size());
    }

    const Json& experimental = args.extra.value("experimental", Json::object());
    if (auto mark = experimental.value("watermark", Json(nullptr)); mark.is_string()) {
        copy_media(mark.get<std::string>(), media, "watermark");
        warnings.push_back("The watermark is in the media folder; place it on a track above the scenes in Resolve.");
    }
    if (experimental.value("rotation_deg", 0) != 0 || experimental.value("flip_h", false))
        warnings.push_back("Rotation and mirroring are not carried into the Resolve timeline.");
    if (squeezed) warnings.push_back(kTransitionWithoutRoom);
    if (moves) warnings.push_back("Camera moves are not carried into the Resolve timeline; the panels stand still.");
    if (animations) warnings.push_back("Intro and outro animations are CapCut's and are left out of the Resolve timeline.");

    std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE xmeml>\n<xmeml version=\"5\">\n";
    doc += "<sequence id=\"sequence-1\"><name>" + text::xml_escape(args.project_name) + "</name><duration>" +
           std::to_string(at) + "</duration>" + rate(args.fps) + "\n<media>\n<video><format><samplecharacteristics>" +
           rate(args.fps) + "<width>" + std::to_string(width) + "</width><height>" + std::to_string(height) +
           "</height><pixelaspectratio>square</pixelaspectratio></samplecharacteristics></format>\n<track>\n" + video +
           "</track>\n</video>\n<audio>\n<track>\n" + audio + "</track>\n</audio>\n</media>\n</sequence>\n</xmeml>\n";
    write_file(xml, doc);
    if (args.subtitle) write_file(folder / (args.project_name + ".srt"), srt_text(scenes, args.fps));
    return Json{{"path", xml.string()}, {"warnings", std::move(warnings)}};
}

}  // namespace kelvo::scene_service::detail
