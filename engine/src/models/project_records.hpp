#pragma once
// The project document: a series with its chapters, their panels, raw pages, story analysis, narration
// lines and videos, and the series' autopilot record. Each struct lists its fields in stored order with
// their defaults; the matching field table (project_records.cpp) adds which are required and their rules.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/ids.hpp"
#include "models/record.hpp"

namespace kelvo::models {

/// Where a panel lies on the chapter's raw pages, in strip units (rows from the top of the first page,
/// columns from the strip's left edge). Nothing is rounded or bounded here.
struct PanelMatch {
    std::string page_id;
    double top = 0.0;     // required
    double bottom = 0.0;  // required
    double left = 0.0;
    double right = 0.0;
    double score = 0.0;

    Given given;
    static const detail::RecordType& record_type();
    bool operator==(const PanelMatch&) const = default;
};

/// One cut panel image of a chapter.
struct Panel {
    std::string id = _uid();
    std::int64_t order = 0;  // required
    std::string filename;    // required
    std::string path;        // required
    std::string file_path;   // required
    std::optional<PanelMatch> match;

    Given given;
    static const detail::RecordType& record_type();
    bool operator==(const Panel&) const = default;
};

/// One uncut page strip of a chapter; a width or height of 0 means no size was recorded.
struct RawPage {
    std::string id = _uid();
    std::int64_t order = 0;  // required
    std::string filename;    // required
    std::string path;        // required
    std::string file_path;   // required
    std::int64_t width = 0;
    std::int64_t height = 0;

    Given given;
    static const detail::RecordType& record_type();
    bool operator==(const RawPage&) const = default;
};

/// One character of the story.
struct Character {
    std::string name;  // required
    std::optional<std::string> role = "";
    std::optional<std::string> description = "";
    std::optional<std::string> story = "";
    std::vector<std::string> aliases;
    std::vector<std::int64_t> appears_in;

    Given given;
    static const detail::RecordType& record_type();
    bool operator==(const Character&) const = default;
};

/// One story beat, tied to the panel of that order.
struct PanelBeat {
    std::int64_t panel_order = 0;  // required
    std::string description;

    Given given;
    static const detail::RecordType& record_type();
    bool operator==(const PanelBeat&) const = default;
};

/// The story analysis of one chapter.
struct Analysis {
    std::string genre_detected;
    std::string story_summary;
    std::vector<Character> characters;
    std::vector<PanelBeat> beats;

    Given given;
    static const detail::RecordType& record_type();
    bool operator==(const Analysis&) const = default;
};

/// One narration line.
struct ScriptSegment {
    std::string id = _uid();
    std::optional<std::int64_t> panel_order;
    std::vector<std::int64_t> panel_orders;
    std::string text;
    double duration = 0.0;
    std::optional<std::string> audio_filename;
    std::optional<std::string> source_text;
    std::string origin = "generated";
    std::optional<std::int64_t> sequence;
    std::vector<std::int64_t> source_panel_orders;
    std::string edit_reason;
    std::string event_id;

    Given given;
    static const detail::RecordType& record_type();
    bool operator==(const ScriptSegment&) const = default;
};

/// A line's place in the narration: its `sequence`, else its `panel_order`, else the first of its
/// `panel_orders`, else 0. Only null and emptiness are tested, never zero.
std::int64_t script_order(const ScriptSegment& segment);

/// One finished video as the engine serves it.
struct VideoInfo {
    std::string filename;  // required
    std::string path;      // required
    double duration = 0.0;

    Given given;
    static const detail::RecordType& record_type();
    bool operator==(const VideoInfo&) const = default;
};

/// One chapter of a series.
struct Chapter {
    std::string id = _uid();
    std::int64_t number = 0;  // required
    std::string title;
    std::string genre_module = "A";
    std::string status = "draft";
    std::int64_t progress = 0;
    std::optional<std::string> error;
    std::vector<Panel> panels;
    std::vector<RawPage> raw_pages;
    std::int64_t strip_width = 0;
    std::string match_state = "idle";
    std::int64_t match_progress = 0;
    std::string match_error;
    std::optional<Analysis> analysis;
    std::string analysis_source;
    std::vector<std::string> cloud_panel_keys;
    std::vector<ScriptSegment> segments;
    std::string script_mode = "standard";  // "standard" or "editorial"
    std::vector<ScriptSegment> standard_segments;
    std::vector<ScriptSegment> editorial_segments;
    Json editorial_report = Json::object();
    bool editorial_stale = false;
    std::string editorial_stage;
    std::optional<VideoInfo> video;
    std::string export_path;
    std::string export_target;
    std::string resolve_script;
    std::vector<std::string> export_warnings;
    std::string created_at = _now();
    std::string updated_at = _now();

    Given given;
    static const detail::RecordType& record_type();
    bool operator==(const Chapter&) const = default;
};

/// The stored state of a project's autopilot: what the latest run was asked to do, its plan, its lanes,
/// a pending review, its counts, how it ended and its log.
struct Autopilot {
    std::string state = "idle";
    std::string started_at;
    std::string finished_at;
    std::vector<std::string> chapter_ids;
    std::vector<std::string> steps;
    Dict<Dict<std::string>> plan;  // chapter id -> stage -> stage state
    bool build = false;
    bool redo = false;
    Dict<Json> lanes;  // lane name -> lane entry
    std::string mode = "automated";
    Json waiting = Json::object();
    std::int64_t done = 0;
    std::int64_t total = 0;
    std::string error;
    std::vector<Json> log;  // entries are objects

    Given given;
    static const detail::RecordType& record_type();
    bool operator==(const Autopilot&) const = default;
};

/// The project document of one series.
struct Project {
    std::string id = _uid();
    std::string title;  // required
    std::string genre_module = "A";
    bool editorial_enabled = false;
    std::string voice = "onyx";
    std::string tts_model = "tts-1-hd";
    std::vector<Character> cast;
    std::string story_so_far;
    std::vector<Chapter> chapters;
    std::string production_status = "idle";
    std::int64_t production_progress = 0;
    std::string production_error;
    std::string export_path;
    std::optional<VideoInfo> export_video;
    std::string export_target;
    std::string resolve_script;
    std::vector<std::string> export_warnings;
    std::vector<std::string> export_chapter_ids;
    Json export_options = Json::object();
    Dict<Json> motion;  // scope -> motion plan (an object)
    std::vector<std::string> full_script;
    Autopilot autopilot;
    Json publish = Json::object();
    std::string created_at = _now();
    std::string updated_at = _now();

    Given given;
    static const detail::RecordType& record_type();
    bool operator==(const Project&) const = default;
};

}  // namespace kelvo::models
