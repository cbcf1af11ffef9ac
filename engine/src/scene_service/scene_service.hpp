#pragma once
// The scene service: turns a project's panels and narration lines into editor scenes and writes the editor
// material for CapCut (a draft folder) and DaVinci Resolve (a timeline XML with its media folder and
// captions). The engine and the autopilot use it only through `SceneService`; ours is `make_scene_service`,
// tests put scripted fakes in its place.
//
// Scene items are JSON mappings with at least a text "scene_key" that names the scene across reorders
// (its chapter id and its narration line id). Prepared scenes are whatever `prepare_scenes` returns; only
// `export` reads them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "models/project_records.hpp"
#include "models/request_records.hpp"

namespace kelvo::scene_service {

using Json = nlohmann::ordered_json;

/// The narration line's panel order (the engine passes its own).
using SegOrder = std::function<std::int64_t(const models::ScriptSegment&)>;

/// A request that cannot be met; the message is a sentence for the user.
class InvalidValue : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

/// How `export` writes.
struct ExportArgs {
    std::string project_name;  ///< the draft folder's name, or the timeline file's name without ".xml"
    std::string out_folder;
    std::string target;  ///< "capcut" or "resolve"
    std::string aspect_ratio;
    std::int64_t fps = 30;
    bool subtitle = false;
    double blur_level = 0.375;
    Json subtitle_style = Json::object();
    /// Called from the writer's thread with {"type": "progress", "current", "total"} as scenes are written;
    /// returns once the progress is stored.
    std::function<void(const Json&)> on_event;
    /// {"subtitle_anim": {"intro_name", "outro_name"}, "experimental": {"rotation_deg", "flip_h",
    /// "watermark", "wm_position"}}.
    Json extra = Json::object();
};

class SceneService {
public:
    virtual ~SceneService() = default;
    /// Kind name to a list of {"label", "value"}. Worker thread.
    virtual Json catalog() = 0;
    /// {"scenes", "issues" (sentences), "missingAudio" (count), "items"} of one chapter, or of the whole
    /// project without `cid`. Event loop.
    virtual Json preview(const models::Project& project, const std::filesystem::path& storage_dir,
                         const SegOrder& seg_order, const std::optional<std::string>& cid) = 0;
    /// The scene items of `preview`. Event loop.
    virtual Json build_project_scenes(const models::Project& project, const std::filesystem::path& storage_dir,
                                      const SegOrder& seg_order, const std::optional<std::string>& cid) = 0;
    /// The scenes `export` takes. Throws InvalidValue when the request cannot be met. Worker thread.
    virtual Json prepare_scenes(const Json& items, const models::SceneExportRequest& request) = 0;
    /// Writes into `args.out_folder` and returns {"path", optional "warnings"}. Worker thread.
    virtual Json write(const Json& scenes, const ExportArgs& args) = 0;
};

/// Our scene service.
std::shared_ptr<SceneService> make_scene_service();

/// Canvas width and height for an aspect ratio ("16:9", "9:16", "1:1", "4:5").
std::pair<int, int> canvas_size(std::string_view aspect_ratio);

}  // namespace kelvo::scene_service
