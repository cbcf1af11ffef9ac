#pragma once
// The motion plan of an editor timeline: for every scene a camera keyframe preset and, for CapCut, an intro
// and an outro animation, for other editors a transition, drawn from the user's export defaults so that a
// scene does not repeat the previous scene's choice. The upkeep keeps a stored plan in step with changed
// defaults, changed scenes and the user's edits, and turns a plan into the fields of a scene export request.
//
// Every operation is a pure computation on JSON values: nothing is read or written, nothing is kept between
// calls, arguments are left unchanged (except by `mark_edited`). Inputs are the export defaults as a plain
// mapping of all their fields, scene items (mappings with a text "scene_key"), and the scene catalog (kind
// name to a list of {"label", "value"}). A missing field that an operation reads throws std::out_of_range.
// Overrides are looked up through hash indexes, so refreshing a plan of n scenes takes time linear in n.

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvo::motion {

using Json = nlohmann::ordered_json;

/// A source of numbers in [0, 1).
using Rand = std::function<double()>;

/// The fields of a scene override record, in order.
inline constexpr std::array<std::string_view, 5> SCENE_FIELDS{"keyframe", "blur", "intro", "outro", "transition"};
/// The export default fields that decide a plan, in order.
inline constexpr std::array<std::string_view, 12> MOTION_FIELDS{
    "target",        "aspect_ratio", "randomize_camera", "camera_pool",    "camera_default",  "randomize_animation",
    "intro_pool",    "outro_pool",   "intro_default",    "outro_default",  "transition_pool", "transition_default"};
/// The export default fields an export request copies, in order.
inline constexpr std::array<std::string_view, 10> EXPORT_FIELDS{
    "target",     "aspect_ratio", "fps",     "subtitles", "subtitle_style",
    "blur_level", "rotation_deg", "flip_h",  "watermark", "watermark_position"};

/// The keys of a motion plan with their initial values, in order.
const Json& EMPTY_PLAN();

/// The process-wide uniform source: one shared 64-bit Mersenne Twister (seeded at random once) whose output
/// x gives (x >> 11) * 2^-53. Safe from any thread.
double default_rand();

/// "9_16" for "9:16" and "4:5", else "16_9".
std::string orientation(std::string_view aspect);

/// The deciding defaults as a compact JSON array (missing ones null), every non-control character written
/// as itself: equal defaults always give the identical text.
std::string motion_key(const Json& defaults);

/// The `value` of the first entry of catalog list `kind` whose `label` is `name`; null for an empty or null
/// name, no match, or an entry without a value.
Json _value_of(const Json& catalog, std::string_view kind, const Json& name);

/// Scene key to override record, in item order, drawn with `rand` (the default source when empty).
Json plan_motion(const Json& items, const Json& defaults, const Json& catalog, const Rand& rand = {});

/// Keeps only the override fields of each record (in the record's order); records that are not mappings go.
Json clean_overrides(const Json& overrides);

/// Overrides with each keyframe moved to the orientation of `aspect` where the catalog offers that preset.
Json change_aspect(const Json& overrides, std::string_view aspect, const Json& catalog);

/// The stored `plan` (null when none) brought up to date with `items` and `defaults`.
Json refresh(const Json& plan, const Json& items, const Json& defaults, const Json& catalog, const Rand& rand = {});

/// Adds `scene_keys` to the plan's sorted `edited` list, without repeats; changes `plan` and returns it.
Json& mark_edited(Json& plan, const std::vector<std::string>& scene_keys);

/// The stored plan planned afresh: every edit dropped, the other stored keys kept.
Json reapply(const Json& plan, const Json& items, const Json& defaults, const Json& catalog, const Rand& rand = {});

/// The scene export request fields the plan gives for `items`.
Json export_request(const Json& defaults, const Json& plan, const Json& items);

}  // namespace kelvo::motion
