// Every record type, in declaration order: what the schema registry and lookups by name walk.

#include "models/detail/record_type.hpp"
#include "models/project_records.hpp"
#include "models/request_records.hpp"
#include "models/settings_records.hpp"

namespace kelvo::models::detail {

const std::vector<const RecordType*>& all_record_types() {
    static const std::vector<const RecordType*> types{
        // The project document.
        &PanelMatch::record_type(),
        &Panel::record_type(),
        &RawPage::record_type(),
        &Character::record_type(),
        &PanelBeat::record_type(),
        &Analysis::record_type(),
        &ScriptSegment::record_type(),
        &VideoInfo::record_type(),
        &Chapter::record_type(),
        &Autopilot::record_type(),
        &Project::record_type(),
        // Request bodies.
        &ProjectCreate::record_type(),
        &ChapterCreate::record_type(),
        &PanelImportRequest::record_type(),
        &PageImportRequest::record_type(),
        &MatchRequest::record_type(),
        &DistributeRequest::record_type(),
        &ReorderRequest::record_type(),
        &SegmentUpdate::record_type(),
        &ScriptUpdate::record_type(),
        &EditorialUpdate::record_type(),
        &ScriptImportRequest::record_type(),
        &ScriptFileImportRequest::record_type(),
        &FullScriptRequest::record_type(),
        &DownloadRequest::record_type(),
        &VoiceRequest::record_type(),
        &MotionUpdate::record_type(),
        &SceneOverride::record_type(),
        &SceneExportRequest::record_type(),
        &BulkChapterSpec::record_type(),
        &BulkChaptersRequest::record_type(),
        &RunRequest::record_type(),
        &ReviewRequest::record_type(),
        &AutopilotRequest::record_type(),
        &ProviderRequest::record_type(),
        &PublishUpdate::record_type(),
        &SuwayomiSetupRequest::record_type(),
        &SuwayomiDownloadRequest::record_type(),
        &VoiceImportRequest::record_type(),
        &VoiceRename::record_type(),
        // The settings document.
        &ExportOptions::record_type(),
        &ExportDefaults::record_type(),
        &SilenceSettings::record_type(),
        &AutomationSettings::record_type(),
        &SuwayomiSettings::record_type(),
        &YouTubeTemplates::record_type(),
        &YouTubeSettings::record_type(),
        &ClonedVoice::record_type(),
        &Settings::record_type(),
        &SettingsUpdate::record_type(),
    };
    return types;
}

}  // namespace kelvo::models::detail
