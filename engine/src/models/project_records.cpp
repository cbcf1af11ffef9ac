// Field tables of the project document, in the order of the structs' fields.

#include "models/project_records.hpp"

#include "models/detail/record_type.hpp"

namespace kelvo::models {

using detail::Made;
using detail::record;

const detail::RecordType& PanelMatch::record_type() {
    static const auto type = record<PanelMatch>("PanelMatch", {
        {"page_id", &PanelMatch::page_id},
        {"top", &PanelMatch::top, {.required = true}},
        {"bottom", &PanelMatch::bottom, {.required = true}},
        {"left", &PanelMatch::left},
        {"right", &PanelMatch::right},
        {"score", &PanelMatch::score},
    });
    return type;
}

const detail::RecordType& Panel::record_type() {
    static const auto type = record<Panel>("Panel", {
        {"id", &Panel::id, {.made = Made::uid}},
        {"order", &Panel::order, {.required = true}},
        {"filename", &Panel::filename, {.required = true}},
        {"path", &Panel::path, {.required = true}},
        {"file_path", &Panel::file_path, {.required = true}},
        {"match", &Panel::match},
    });
    return type;
}

const detail::RecordType& RawPage::record_type() {
    static const auto type = record<RawPage>("RawPage", {
        {"id", &RawPage::id, {.made = Made::uid}},
        {"order", &RawPage::order, {.required = true}},
        {"filename", &RawPage::filename, {.required = true}},
        {"path", &RawPage::path, {.required = true}},
        {"file_path", &RawPage::file_path, {.required = true}},
        {"width", &RawPage::width},
        {"height", &RawPage::height},
    });
    return type;
}

const detail::RecordType& Character::record_type() {
    static const auto type = record<Character>("Character", {
        {"name", &Character::name, {.required = true}},
        {"role", &Character::role},
        {"description", &Character::description},
        {"story", &Character::story},
        {"aliases", &Character::aliases},
        {"appears_in", &Character::appears_in},
    });
    return type;
}

const detail::RecordType& PanelBeat::record_type() {
    static const auto type = record<PanelBeat>("PanelBeat", {
        {"panel_order", &PanelBeat::panel_order, {.required = true}},
        {"description", &PanelBeat::description},
    });
    return type;
}

const detail::RecordType& Analysis::record_type() {
    static const auto type = record<Analysis>("Analysis", {
        {"genre_detected", &Analysis::genre_detected},
        {"story_summary", &Analysis::story_summary},
        {"characters", &Analysis::characters},
        {"beats", &Analysis::beats},
    });
    return type;
}

const detail::RecordType& ScriptSegment::record_type() {
    static const auto type = record<ScriptSegment>("ScriptSegment", {
        {"id", &ScriptSegment::id, {.made = Made::uid}},
        {"panel_order", &ScriptSegment::panel_order},
        {"panel_orders", &ScriptSegment::panel_orders},
        {"text", &ScriptSegment::text},
        {"duration", &ScriptSegment::duration},
        {"audio_filename", &ScriptSegment::audio_filename},
        {"source_text", &ScriptSegment::source_text},
        {"origin", &ScriptSegment::origin},
        {"sequence", &ScriptSegment::sequence},
        {"source_panel_orders", &ScriptSegment::source_panel_orders},
        {"edit_reason", &ScriptSegment::edit_reason},
        {"event_id", &ScriptSegment::event_id},
    });
    return type;
}

std::int64_t script_order(const ScriptSegment& segment) {
    if (segment.sequence) return *segment.sequence;
    if (segment.panel_order) return *segment.panel_order;
    if (!segment.panel_orders.empty()) return segment.panel_orders.front();
    return 0;
}

const detail::RecordType& VideoInfo::record_type() {
    static const auto type = record<VideoInfo>("VideoInfo", {
        {"filename", &VideoInfo::filename, {.required = true}},
        {"path", &VideoInfo::path, {.required = true}},
        {"duration", &VideoInfo::duration},
    });
    return type;
}

const detail::RecordType& Chapter::record_type() {
    static const auto type = record<Chapter>("Chapter", {
        {"id", &Chapter::id, {.made = Made::uid}},
        {"number", &Chapter::number, {.required = true}},
        {"title", &Chapter::title},
        {"genre_module", &Chapter::genre_module},
        {"status", &Chapter::status},
        {"progress", &Chapter::progress},
        {"error", &Chapter::error},
        {"panels", &Chapter::panels},
        {"raw_pages", &Chapter::raw_pages},
        {"strip_width", &Chapter::strip_width},
        {"match_state", &Chapter::match_state},
        {"match_progress", &Chapter::match_progress},
        {"match_error", &Chapter::match_error},
        {"analysis", &Chapter::analysis},
        {"analysis_source", &Chapter::analysis_source},
        {"cloud_panel_keys", &Chapter::cloud_panel_keys},
        {"segments", &Chapter::segments},
        {"script_mode", &Chapter::script_mode, {.one_of = {"standard", "editorial"}}},
        {"standard_segments", &Chapter::standard_segments},
        {"editorial_segments", &Chapter::editorial_segments},
        {"editorial_report", &Chapter::editorial_report},
        {"editorial_stale", &Chapter::editorial_stale},
        {"editorial_stage", &Chapter::editorial_stage},
        {"video", &Chapter::video},
        {"export_path", &Chapter::export_path},
        {"export_target", &Chapter::export_target},
        {"resolve_script", &Chapter::resolve_script},
        {"export_warnings", &Chapter::export_warnings},
        {"created_at", &Chapter::created_at, {.made = Made::now}},
        {"updated_at", &Chapter::updated_at, {.made = Made::now}},
    });
    return type;
}

const detail::RecordType& Autopilot::record_type() {
    static const auto type = record<Autopilot>("Autopilot", {
        {"state", &Autopilot::state},
        {"started_at", &Autopilot::started_at},
        {"finished_at", &Autopilot::finished_at},
        {"chapter_ids", &Autopilot::chapter_ids},
        {"steps", &Autopilot::steps},
        {"plan", &Autopilot::plan},
        {"build", &Autopilot::build},
        {"redo", &Autopilot::redo},
        {"lanes", &Autopilot::lanes},
        {"mode", &Autopilot::mode},
        {"waiting", &Autopilot::waiting},
        {"done", &Autopilot::done},
        {"total", &Autopilot::total},
        {"error", &Autopilot::error},
        {"log", &Autopilot::log},
    });
    return type;
}

const detail::RecordType& Project::record_type() {
    static const auto type = record<Project>("Project", {
        {"id", &Project::id, {.made = Made::uid}},
        {"title", &Project::title, {.required = true}},
        {"genre_module", &Project::genre_module},
        {"editorial_enabled", &Project::editorial_enabled},
        {"voice", &Project::voice},
        {"tts_model", &Project::tts_model},
        {"cast", &Project::cast},
        {"story_so_far", &Project::story_so_far},
        {"chapters", &Project::chapters},
        {"production_status", &Project::production_status},
        {"production_progress", &Project::production_progress},
        {"production_error", &Project::production_error},
        {"export_path", &Project::export_path},
        {"export_video", &Project::export_video},
        {"export_target", &Project::export_target},
        {"resolve_script", &Project::resolve_script},
        {"export_warnings", &Project::export_warnings},
        {"export_chapter_ids", &Project::export_chapter_ids},
        {"export_options", &Project::export_options},
        {"motion", &Project::motion},
        {"full_script", &Project::full_script},
        {"autopilot", &Project::autopilot},
        {"publish", &Project::publish},
        {"created_at", &Project::created_at, {.made = Made::now}},
        {"updated_at", &Project::updated_at, {.made = Made::now}},
    });
    return type;
}

}  // namespace kelvo::models
