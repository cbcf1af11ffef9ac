// Field tables of the request bodies, in the order of the structs' fields.

#include "models/request_records.hpp"
#include "models/export_choices.hpp"

#include "models/detail/record_type.hpp"

namespace kelvo::models {

using detail::record;
using detail::Undeclared;

using namespace export_choices;

const detail::RecordType& ProjectCreate::record_type() {
    static const auto type = record<ProjectCreate>("ProjectCreate", {
        {"title", &ProjectCreate::title, {.required = true, .min_len = 1, .max_len = 160}},
    }, {.undeclared = Undeclared::refuse, .strip_text = true});
    return type;
}

const detail::RecordType& ChapterCreate::record_type() {
    static const auto type = record<ChapterCreate>("ChapterCreate", {
        {"title", &ChapterCreate::title},
    }, {.undeclared = Undeclared::refuse, .strip_text = true});
    return type;
}

const detail::RecordType& PanelImportRequest::record_type() {
    static const auto type = record<PanelImportRequest>("PanelImportRequest", {
        {"paths", &PanelImportRequest::paths, {.required = true}},
        {"replace", &PanelImportRequest::replace},
    });
    return type;
}

const detail::RecordType& PageImportRequest::record_type() {
    static const auto type = record<PageImportRequest>("PageImportRequest", {
        {"paths", &PageImportRequest::paths, {.required = true}},
        {"replace", &PageImportRequest::replace},
    });
    return type;
}

const detail::RecordType& MatchRequest::record_type() {
    static const auto type = record<MatchRequest>("MatchRequest", {
        {"chapter_ids", &MatchRequest::chapter_ids},
    });
    return type;
}

const detail::RecordType& DistributeRequest::record_type() {
    static const auto type = record<DistributeRequest>("DistributeRequest", {
        {"paths", &DistributeRequest::paths, {.required = true}},
        {"chapter_ids", &DistributeRequest::chapter_ids},
        {"script_path", &DistributeRequest::script_path},
        {"then_run", &DistributeRequest::then_run},
    });
    return type;
}

const detail::RecordType& ReorderRequest::record_type() {
    static const auto type = record<ReorderRequest>("ReorderRequest", {
        {"panel_ids", &ReorderRequest::panel_ids, {.required = true}},
    });
    return type;
}

const detail::RecordType& SegmentUpdate::record_type() {
    static const auto type = record<SegmentUpdate>("SegmentUpdate", {
        {"id", &SegmentUpdate::id, {.required = true}},
        {"text", &SegmentUpdate::text, {.required = true}},
        {"panel_order", &SegmentUpdate::panel_order},
    });
    return type;
}

const detail::RecordType& ScriptUpdate::record_type() {
    static const auto type = record<ScriptUpdate>("ScriptUpdate", {
        {"segments", &ScriptUpdate::segments, {.required = true}},
    });
    return type;
}

const detail::RecordType& EditorialUpdate::record_type() {
    static const auto type = record<EditorialUpdate>("EditorialUpdate", {
        {"enabled", &EditorialUpdate::enabled, {.required = true}},
    });
    return type;
}

const detail::RecordType& ScriptImportRequest::record_type() {
    static const auto type = record<ScriptImportRequest>("ScriptImportRequest", {
        {"lines", &ScriptImportRequest::lines, {.required = true}},
    });
    return type;
}

const detail::RecordType& ScriptFileImportRequest::record_type() {
    static const auto type = record<ScriptFileImportRequest>("ScriptFileImportRequest", {
        {"path", &ScriptFileImportRequest::path, {.required = true}},
    });
    return type;
}

const detail::RecordType& FullScriptRequest::record_type() {
    static const auto type = record<FullScriptRequest>("FullScriptRequest", {
        {"path", &FullScriptRequest::path},
        {"text", &FullScriptRequest::text},
    });
    return type;
}

const detail::RecordType& DownloadRequest::record_type() {
    static const auto type = record<DownloadRequest>("DownloadRequest", {
        {"chapter_id", &DownloadRequest::chapter_id},
        {"format", &DownloadRequest::format, {.required = true, .one_of = {"txt"}}},
    }, {.undeclared = Undeclared::refuse});
    return type;
}

const detail::RecordType& VoiceRequest::record_type() {
    static const auto type = record<VoiceRequest>("VoiceRequest", {
        {"only_missing", &VoiceRequest::only_missing},
    });
    return type;
}

const detail::RecordType& MotionUpdate::record_type() {
    static const auto type = record<MotionUpdate>("MotionUpdate", {
        {"overrides", &MotionUpdate::overrides},
        {"reviewed", &MotionUpdate::reviewed},
        {"project_name", &MotionUpdate::project_name},
        {"output_folder", &MotionUpdate::output_folder},
        {"allow_missing_audio", &MotionUpdate::allow_missing_audio},
        {"kept_edits", &MotionUpdate::kept_edits},
    });
    return type;
}

const detail::RecordType& SceneOverride::record_type() {
    static const auto type = record<SceneOverride>("SceneOverride", {
        {"keyframe", &SceneOverride::keyframe},
        {"blur", &SceneOverride::blur},
        {"intro", &SceneOverride::intro},
        {"outro", &SceneOverride::outro},
        {"transition", &SceneOverride::transition},
    }, {.undeclared = Undeclared::refuse});
    return type;
}

const detail::RecordType& SceneExportRequest::record_type() {
    static const auto type = record<SceneExportRequest>("SceneExportRequest", {
        {"target", &SceneExportRequest::target, {.one_of = editor_targets}},
        {"project_name", &SceneExportRequest::project_name},
        {"output_folder", &SceneExportRequest::output_folder},
        {"aspect_ratio", &SceneExportRequest::aspect_ratio, {.one_of = aspect_ratios}},
        {"fps", &SceneExportRequest::fps, {.one_of = editor_frame_rates}},
        {"keyframe", &SceneExportRequest::keyframe},
        {"subtitles", &SceneExportRequest::subtitles},
        {"subtitle_style", &SceneExportRequest::subtitle_style},
        {"scene_overrides", &SceneExportRequest::scene_overrides},
        {"allow_missing_audio", &SceneExportRequest::allow_missing_audio},
        {"blur_level", &SceneExportRequest::blur_level, {.ge = 0.0, .le = 1.0}},
        {"rotation_deg", &SceneExportRequest::rotation_deg, {.one_of = rotations}},
        {"flip_h", &SceneExportRequest::flip_h},
        {"watermark", &SceneExportRequest::watermark},
        {"watermark_position", &SceneExportRequest::watermark_position, {.one_of = watermark_positions}},
    });
    return type;
}

const detail::RecordType& BulkChapterSpec::record_type() {
    static const auto type = record<BulkChapterSpec>("BulkChapterSpec", {
        {"title", &BulkChapterSpec::title},
        {"genre_module", &BulkChapterSpec::genre_module},
    });
    return type;
}

const detail::RecordType& BulkChaptersRequest::record_type() {
    static const auto type = record<BulkChaptersRequest>("BulkChaptersRequest", {
        {"chapters", &BulkChaptersRequest::chapters, {.required = true}},
    });
    return type;
}

const detail::RecordType& RunRequest::record_type() {
    static const auto type = record<RunRequest>("RunRequest", {
        {"chapter_ids", &RunRequest::chapter_ids},
        {"analyze", &RunRequest::analyze},
        {"script", &RunRequest::script},
        {"voice", &RunRequest::voice},
        {"only_missing", &RunRequest::only_missing},
        {"redo", &RunRequest::redo},
    });
    return type;
}

const detail::RecordType& ReviewRequest::record_type() {
    static const auto type = record<ReviewRequest>("ReviewRequest", {
        {"action", &ReviewRequest::action, {.one_of = {"continue", "redo", "continue_all"}}},
    });
    return type;
}

const detail::RecordType& AutopilotRequest::record_type() {
    static const auto type = record<AutopilotRequest>("AutopilotRequest", {
        {"chapter_ids", &AutopilotRequest::chapter_ids},
        {"redo", &AutopilotRequest::redo},
        {"build", &AutopilotRequest::build},
    });
    return type;
}

const detail::RecordType& ProviderRequest::record_type() {
    static const auto type = record<ProviderRequest>("ProviderRequest", {
        {"api_key", &ProviderRequest::api_key, {.max_len = 2048}},
        {"model", &ProviderRequest::model, {.max_len = 150}},
    }, {.undeclared = Undeclared::refuse});
    return type;
}

const detail::RecordType& PublishUpdate::record_type() {
    static const auto type = record<PublishUpdate>("PublishUpdate", {
        {"title", &PublishUpdate::title},
        {"description", &PublishUpdate::description},
        {"tags", &PublishUpdate::tags},
        {"thumbnail", &PublishUpdate::thumbnail, {.one_of = {"none", "panel", "file"}}},
        {"thumbnail_file", &PublishUpdate::thumbnail_file},
        {"privacy", &PublishUpdate::privacy, {.one_of = {"private", "unlisted", "public"}}},
        {"publish_at", &PublishUpdate::publish_at},
        {"video", &PublishUpdate::video},
    });
    return type;
}

const detail::RecordType& SuwayomiSetupRequest::record_type() {
    static const auto type = record<SuwayomiSetupRequest>("SuwayomiSetupRequest", {
        {"repo", &SuwayomiSetupRequest::repo},
    });
    return type;
}

const detail::RecordType& SuwayomiDownloadRequest::record_type() {
    static const auto type = record<SuwayomiDownloadRequest>("SuwayomiDownloadRequest", {
        {"manga_id", &SuwayomiDownloadRequest::manga_id, {.required = true}},
        {"chapter_ids", &SuwayomiDownloadRequest::chapter_ids, {.required = true}},
    });
    return type;
}

const detail::RecordType& VoiceImportRequest::record_type() {
    static const auto type = record<VoiceImportRequest>("VoiceImportRequest", {
        {"name", &VoiceImportRequest::name, {.required = true}},
        {"path", &VoiceImportRequest::path, {.required = true}},
    });
    return type;
}

const detail::RecordType& VoiceRename::record_type() {
    static const auto type = record<VoiceRename>("VoiceRename", {
        {"name", &VoiceRename::name, {.required = true}},
    });
    return type;
}

}  // namespace kelvo::models
