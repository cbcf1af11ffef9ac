#pragma once
// The bodies of the HTTP API's requests. Each struct lists its fields in declared order with their
// defaults; the matching field table (request_records.cpp) adds which are required and their rules. None
// of them is stored.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/record.hpp"

namespace kelvo::models {

// Projects, chapters and panels.

/// Creates a project. Refuses undeclared keys; strips white space around text.
struct ProjectCreate {
    std::string title;  // required, 1 to 160 characters

    Given given;
    static const detail::RecordType& record_type();
    bool operator==(const ProjectCreate&) const = default;
};

/// Creates or renames a chapter. Refuses undeclared keys; strips white space around text.
struct ChapterCreate {
    std::optional<std::string> title = "";

    Given given;
    static const detail::RecordType& record_type();
    bool operator==(const ChapterCreate&) const = default;
};

struct PanelImportRequest {
    std::vector<std::string> paths;  // required
    bool replace = true;

    Given given;
    static const detail::RecordType& record_type();
    bool operator==(const PanelImportRequest&) const = default;
};

struct PageImportRequest {
    std::vector<std::string> paths;  // required
    bool replace = true;

    Given given;
    static const detail::RecordType& record_type();
    bool operator==(const PageImportRequest&) const = default;
};

struct MatchRequest {
    std::vector<std::string> chapter_ids;

    Given given;
    static const detail::RecordType& record_type();
    bool operator==(const MatchRequest&) const = default;
};

struct DistributeRequest {
    std::vector<std::string> paths;  // required
    std::vector<std::string> chapter_ids;
    std::string script_path;
    bool then_run = false;

    Given given;
    static const detail::RecordType& record_type();
    bool operator==(const DistributeRequest&) const = default;
};

struct ReorderRequest {
    std::vector<std::string> panel_ids;  // required

    Given given;
    static const detail::RecordType& record_type();
    bool operator==(const ReorderRequest&) const = default;
};

// Script editing.

/// One narration line as the user edited it.
struct SegmentUpdate {
    std::string id;    // required
    std::string text;  // required
    std::optional<std::int64_t> panel_order;

    Given given;
    static const detail::RecordType& record_type();
    bool operator==(const SegmentUpdate&) const = default;
};

struct ScriptUpdate {
    std::vector<SegmentUpdate> segments;  // required

    Given given;
    static const detail::RecordType& record_type();
    bool operator==(const ScriptUpdate&) const = default;
};

struct EditorialUpdate {
    bool enabled = false;  // required

    Given given;
    static const detail::RecordType& record_type();
    bool operator==(const EditorialUpdate&) const = default;
};

struct ScriptImportRequest {
    std::vector<std::string> lines;  // required

    Given given;
    static const detail::RecordType& record_type();
    bool operator==(const ScriptImportRequest&) const = default;
};

struct ScriptFileImportRequest {
    std::string path;  // required

    Given given;
    static const detail::RecordType& record_type();
    bool operator==(const ScriptFileImportRequest&) const = default;
};

struct FullScriptRequest {
    std::string path;
    std::string text;

    Given given;
    static const detail::RecordType& record_type();
    bool operator==(const FullScriptRequest&) const = default;
};

/// Prepares a narration text download. Refuses undeclared keys.
struct DownloadRequest {
    std::optional<std::string> chapter_id;  // a non-empty id chooses that chapter, else the whole project
    std::string format;                     // required; "txt"

    Given given;
    static const detail::RecordType& record_type();
    bool operator==(const DownloadRequest&) const = default;
};

// Voice-over, motion plans and scene export.

struct VoiceRequest {
    bool only_missing = true;

    Given given;
    static const detail::RecordType& record_type();
    bool operator==(const VoiceRequest&) const = default;
};

/// A partial change of one stored motion plan: a field left out or null leaves the plan's value.
struct MotionUpdate {
    std::optional<Dict<Json>> overrides;  // scene key -> choices (an object)
    std::optional<bool> reviewed;
    std::optional<std::string> project_name;
    std::optional<std::string> output_folder;
    std::optional<bool> allow_missing_audio;
    std::optional<std::int64_t> kept_edits;

    Given given;
    static const detail::RecordType& record_type();
    bool operator==(const MotionUpdate&) const = default;
};

/// One scene's editor choices; null means no choice. Refuses undeclared keys.
struct SceneOverride {
    std::optional<std::string> keyframe;
    std::optional<bool> blur;
    std::optional<std::string> intro;
    std::optional<std::string> outro;
    std::optional<std::string> transition;

    Given given;
    static const detail::RecordType& record_type();
    bool operator==(const SceneOverride&) const = default;
};

/// An editor timeline export. Which fields were given is what the export stores in `export_options`.
struct SceneExportRequest {
    std::string target = "capcut";  // "capcut", "resolve"
    std::string project_name;
    std::string output_folder;
    std::string aspect_ratio = "16:9";  // "16:9", "9:16", "1:1", "4:5"
    std::int64_t fps = 30;              // 24, 25, 30, 60
    std::optional<std::string> keyframe;
    bool subtitles = false;
    Json subtitle_style = Json::object();
    Dict<SceneOverride> scene_overrides;
    bool allow_missing_audio = false;
    double blur_level = 0.375;      // 0 to 1
    std::int64_t rotation_deg = 0;  // 0, 90, -90, 180
    bool flip_h = false;
    std::string watermark;
    std::string watermark_position = "bottom-right";  // "bottom-right", "bottom-left", "top-right", ...

    Given given;
    static const detail::RecordType& record_type();
    bool operator==(const SceneExportRequest&) const = default;
};

// Bulk chapters, production runs and the autopilot.

struct BulkChapterSpec {
    std::string title;
    std::optional<std::string> genre_module;

    Given given;
    static const detail::RecordType& record_type();
    bool operator==(const BulkChapterSpec&) const = default;
};

struct BulkChaptersRequest {
    std::vector<BulkChapterSpec> chapters;  // required

    Given given;
    static const detail::RecordType& record_type();
    bool operator==(const BulkChaptersRequest&) const = default;
};

struct RunRequest {
    std::vector<std::string> chapter_ids;
    bool analyze = true;
    bool script = true;
    bool voice = true;
    bool only_missing = true;
    bool redo = false;

    Given given;
    static const detail::RecordType& record_type();
    bool operator==(const RunRequest&) const = default;
};

struct ReviewRequest {
    std::string action = "continue";  // "continue", "redo", "continue_all"

    Given given;
    static const detail::RecordType& record_type();
    bool operator==(const ReviewRequest&) const = default;
};

struct AutopilotRequest {
    std::vector<std::string> chapter_ids;
    bool redo = false;
    std::optional<bool> build;

    Given given;
    static const detail::RecordType& record_type();
    bool operator==(const AutopilotRequest&) const = default;
};

// Language-model providers.

/// A key and a model the user typed on the settings screen. Refuses undeclared keys; texts as sent.
struct ProviderRequest {
    std::string api_key;  // at most 2048 characters
    std::string model;    // at most 150 characters

    Given given;
    static const detail::RecordType& record_type();
    bool operator==(const ProviderRequest&) const = default;
};

// Publishing and the comic-library server.

/// A change of a project's publish form; null fields change nothing.
struct PublishUpdate {
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<std::string> tags;
    std::optional<std::string> thumbnail;  // "none", "panel", "file"
    std::optional<std::string> thumbnail_file;
    std::optional<std::string> privacy;  // "private", "unlisted", "public"
    std::optional<std::string> publish_at;
    std::optional<std::string> video;

    Given given;
    static const detail::RecordType& record_type();
    bool operator==(const PublishUpdate&) const = default;
};

struct SuwayomiSetupRequest {
    std::string repo;

    Given given;
    static const detail::RecordType& record_type();
    bool operator==(const SuwayomiSetupRequest&) const = default;
};

struct SuwayomiDownloadRequest {
    std::int64_t manga_id = 0;              // required
    std::vector<std::int64_t> chapter_ids;  // required

    Given given;
    static const detail::RecordType& record_type();
    bool operator==(const SuwayomiDownloadRequest&) const = default;
};

// The voice library.

struct VoiceImportRequest {
    std::string name;  // required
    std::string path;  // required

    Given given;
    static const detail::RecordType& record_type();
    bool operator==(const VoiceImportRequest&) const = default;
};

struct VoiceRename {
    std::string name;  // required

    Given given;
    static const detail::RecordType& record_type();
    bool operator==(const VoiceRename&) const = default;
};

}  // namespace kelvo::models
