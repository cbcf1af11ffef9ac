#pragma once
// Project documents as routes, guards and jobs handle them: the job marks that make a project busy, the
// conversion of the older single-chapter layout, renumbering, and the reset after a panel change. These
// functions never suspend and never touch the store.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "models/project_records.hpp"

namespace kelvo::api {

using Json = nlohmann::ordered_json;

/// Chapter statuses while a job runs on the chapter.
inline constexpr std::array<std::string_view, 5> PROCESSING{"analyzing", "scripting", "voicing", "rendering",
                                                            "exporting"};
/// Project production statuses while a job runs on the whole project.
inline constexpr std::array<std::string_view, 4> BUSY_PROJECT{"voicing", "exporting", "running", "matching"};
/// Most entries kept in a project's autopilot log.
inline constexpr std::size_t LOG_LIMIT = 200;

/// "Chapter <number>".
std::string default_chapter_title(std::int64_t number);

/// True when `segments` is a changing request (POST, PUT, PATCH, DELETE) below /api/projects/<id>, whose id
/// is the third segment.
bool is_project_write(std::string_view method, std::span<const std::string_view> segments);

/// True when a job runs on the project document `doc`: its production status is one of BUSY_PROJECT, or a
/// chapter's status is one of PROCESSING or its match state is "matching". Values of other types count as
/// not busy.
bool busy(const Json& doc);

/// True when the request is the script change a supervised autopilot run waits for: PUT
/// /api/projects/<pid>/chapters/<cid>/script while the run's `waiting` record names stage "script" and <cid>.
bool under_review(const Json& doc, std::string_view method, std::span<const std::string_view> segments);

/// True when `id` can name a folder: one plain path component (not empty, not "." or "..", without "/",
/// "\" or ":").
bool names_folder(std::string_view id);

/// The project document `doc` in the layout with chapters. A document that has a "chapters" key (whatever it
/// holds) comes back unchanged; an older single-chapter document is converted into a project with one
/// chapter. Throws std::out_of_range when an older document has no "id".
Json migrate_doc(const Json& doc);

/// True for an untouched chapter: no panels, raw pages, analysis or segments, and status "draft".
bool is_placeholder(const models::Chapter& chapter);

/// Numbers the chapters 1 to n in the order of their numbers (ties keep list order), leaving the list order
/// as it is; a title equal to the default title of the old number follows the new number.
void renumber(models::Project& project);

/// Sorts the panels by order (stable) and numbers them 1 to n.
void resequence(models::Chapter& chapter);
/// Sorts the raw pages by order (stable) and numbers them 1 to n.
void resequence_pages(models::Chapter& chapter);

/// Drops the chapter's panel matches, story analysis, cloud panel keys, narration lines and video and
/// returns it to "draft" with match state "idle"; panels, raw pages and progress stay.
void forget_matches(models::Chapter& chapter);

/// The panel order a narration line belongs to: its `panel_order` when set (0 included), else the first
/// of its `panel_orders`, else 0.
std::int64_t seg_order(const models::ScriptSegment& segment);

}  // namespace kelvo::api
