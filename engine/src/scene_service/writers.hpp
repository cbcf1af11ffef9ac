#pragma once
// The two editor writers behind our scene service, and what they share.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "scene_service/scene_service.hpp"

namespace kelvo::scene_service::detail {

/// The timeline "<name>.xml" at `args.fps`, "<name>.srt" when captions are asked for, and a copy of every
/// referenced file in "<name>_media". Returns {"path": the XML, "warnings"}.
Json write_resolve(const Json& scenes, const ExportArgs& args);
/// The draft folder "<name>" with its JSON documents and a copy of every referenced file inside it.
Json write_capcut(const Json& scenes, const ExportArgs& args);

/// A label in the form of the catalog's values: "Dynamic Zoom In" is "dynamic_zoom_in".
std::string slug(std::string_view label);
/// Copies `source` to `folder`/`name` + its extension, replacing any file there; returns the copy's path.
std::filesystem::path copy_media(const std::filesystem::path& source, const std::filesystem::path& folder,
                                 const std::string& name);
/// Writes `content` to `p`, replacing any file there. Throws std::runtime_error naming the file.
void write_file(const std::filesystem::path& p, const std::string& content);
/// Reports the progress of `done` of `total` scenes.
void report(const ExportArgs& args, std::size_t done, std::size_t total);
/// SRT captions of the scenes' texts, back to back, each timed by the frames its clip takes at `fps`, so
/// that a caption starts and ends with its picture however the lines' lengths round to frames.
std::string srt_text(const Json& scenes, std::int64_t fps);
/// The scene's length in frames at `fps` (at least one).
std::int64_t frames(const Json& scene, std::int64_t fps);
/// Half the length, in frames, of a transition centred on the cut between a clip of `before` frames and one
/// of `after`: half a second at most and half of the shorter clip, so that it reaches past neither clip and
/// the transitions at both ends of a short clip never meet. 0 next to a clip of a single frame: a cut.
std::int64_t transition_half_frames(std::int64_t before, std::int64_t after, std::int64_t fps);
/// The warning of a transition left out for want of room (`transition_half_frames` is 0).
inline constexpr std::string_view kTransitionWithoutRoom =
    "A transition next to a scene of a single frame is left out; that scene has no room for it.";

}  // namespace kelvo::scene_service::detail
