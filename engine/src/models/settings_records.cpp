// Field tables of the settings document, in the order of the structs' fields.

#include "models/settings_records.hpp"
#include "models/export_choices.hpp"

#include "models/detail/record_type.hpp"

namespace kelvo::models {

using detail::Made;
using detail::record;
using detail::Undeclared;

using namespace export_choices;

namespace {
const std::vector<Json> narration_modes{"generate", "rewrite"};
}  // namespace

const detail::RecordType& ExportOptions::record_type() {
    static const auto type = record<ExportOptions>("ExportOptions", {
        {"aspect_ratio", &ExportOptions::aspect_ratio, {.one_of = aspect_ratios}},
        {"resolution", &ExportOptions::resolution, {.one_of = {720, 1080}}},
        {"fps", &ExportOptions::fps, {.one_of = {24, 30, 60}}},
        {"motion", &ExportOptions::motion,
         {.one_of = {"alternate", "still", "zoom_in", "zoom_out", "pan_left", "pan_right", "pan_up", "pan_down"}}},
        {"background", &ExportOptions::background, {.one_of = {"blur", "black"}}},
    }, {.undeclared = Undeclared::refuse});
    return type;
}

const detail::RecordType& ExportDefaults::record_type() {
    static const auto type = record<ExportDefaults>("ExportDefaults", {
        {"target", &ExportDefaults::target, {.one_of = editor_targets}},
        {"aspect_ratio", &ExportDefaults::aspect_ratio, {.one_of = aspect_ratios}},
        {"fps", &ExportDefaults::fps, {.one_of = editor_frame_rates}},
        {"output_folder", &ExportDefaults::output_folder},
        {"subtitles", &ExportDefaults::subtitles},
        {"subtitle_style", &ExportDefaults::subtitle_style},
        {"blur_level", &ExportDefaults::blur_level, {.ge = 0.0, .le = 1.0}},
        {"rotation_deg", &ExportDefaults::rotation_deg, {.one_of = rotations}},
        {"flip_h", &ExportDefaults::flip_h},
        {"watermark", &ExportDefaults::watermark},
        {"watermark_position", &ExportDefaults::watermark_position, {.one_of = watermark_positions}},
        {"randomize_camera", &ExportDefaults::randomize_camera},
        {"camera_pool", &ExportDefaults::camera_pool},
        {"camera_default", &ExportDefaults::camera_default},
        {"randomize_animation", &ExportDefaults::randomize_animation},
        {"intro_pool", &ExportDefaults::intro_pool},
        {"outro_pool", &ExportDefaults::outro_pool},
        {"intro_default", &ExportDefaults::intro_default},
        {"outro_default", &ExportDefaults::outro_default},
        {"transition_pool", &ExportDefaults::transition_pool},
        {"transition_default", &ExportDefaults::transition_default},
    });
    return type;
}

const detail::RecordType& SilenceSettings::record_type() {
    static const auto type = record<SilenceSettings>("SilenceSettings", {
        {"enabled", &SilenceSettings::enabled},
        {"threshold_db", &SilenceSettings::threshold_db, {.ge = -100.0, .le = 0.0}},
        {"min_silence_ms", &SilenceSettings::min_silence_ms, {.ge = 1, .le = 5000}},
        {"keep_ms", &SilenceSettings::keep_ms, {.ge = 0, .le = 2000}},
    });
    return type;
}

const detail::RecordType& AutomationSettings::record_type() {
    static const auto type = record<AutomationSettings>("AutomationSettings", {
        {"mode", &AutomationSettings::mode, {.one_of = {"automated", "supervised"}}},
        {"build_timeline", &AutomationSettings::build_timeline},
        {"overlap_voice", &AutomationSettings::overlap_voice},
    });
    return type;
}

const detail::RecordType& SuwayomiSettings::record_type() {
    static const auto type = record<SuwayomiSettings>("SuwayomiSettings", {
        {"url", &SuwayomiSettings::url},
        {"username", &SuwayomiSettings::username},
        {"password", &SuwayomiSettings::password},
        {"download_folder", &SuwayomiSettings::download_folder},
        {"managed", &SuwayomiSettings::managed},
        {"autostart", &SuwayomiSettings::autostart},
    });
    return type;
}

const detail::RecordType& YouTubeTemplates::record_type() {
    static const auto type = record<YouTubeTemplates>("YouTubeTemplates", {
        {"title", &YouTubeTemplates::title},
        {"description", &YouTubeTemplates::description},
        {"tags", &YouTubeTemplates::tags},
        {"thumbnail", &YouTubeTemplates::thumbnail, {.one_of = {"none", "panel", "file"}}},
        {"thumbnail_file", &YouTubeTemplates::thumbnail_file},
    });
    return type;
}

const detail::RecordType& YouTubeSettings::record_type() {
    static const auto type = record<YouTubeSettings>("YouTubeSettings", {
        {"enabled", &YouTubeSettings::enabled},
        {"client_id", &YouTubeSettings::client_id},
        {"client_secret", &YouTubeSettings::client_secret},
        {"refresh_token", &YouTubeSettings::refresh_token},
        {"channel", &YouTubeSettings::channel},
        {"watch_folder", &YouTubeSettings::watch_folder},
        {"privacy", &YouTubeSettings::privacy, {.one_of = {"private", "unlisted", "public"}}},
        {"category_id", &YouTubeSettings::category_id},
        {"made_for_kids", &YouTubeSettings::made_for_kids},
        {"synthetic_media", &YouTubeSettings::synthetic_media},
        {"templates", &YouTubeSettings::templates},
    });
    return type;
}

const detail::RecordType& ClonedVoice::record_type() {
    static const auto type = record<ClonedVoice>("ClonedVoice", {
        {"id", &ClonedVoice::id, {.required = true}},
        {"name", &ClonedVoice::name, {.required = true}},
        {"file", &ClonedVoice::file, {.required = true}},
        {"seconds", &ClonedVoice::seconds},
        {"created_at", &ClonedVoice::created_at, {.made = Made::now}},
    });
    return type;
}

const detail::RecordType& Settings::record_type() {
    static const auto type = record<Settings>("Settings", {
        {"mp4_defaults", &Settings::mp4_defaults},
        {"voices", &Settings::voices},
        {"narration_mode", &Settings::narration_mode, {.one_of = narration_modes}},
        {"export_defaults", &Settings::export_defaults},
        {"automation", &Settings::automation},
        {"suwayomi", &Settings::suwayomi},
        {"youtube", &Settings::youtube},
        {"llm_provider", &Settings::llm_provider},
        {"llm_model", &Settings::llm_model},
        {"gemini_api_key", &Settings::gemini_api_key},
        {"openai_api_key", &Settings::openai_api_key},
        {"anthropic_api_key", &Settings::anthropic_api_key},
        {"ollama_api_key", &Settings::ollama_api_key},
        {"ollama_base_url", &Settings::ollama_base_url},
        {"claude_cli_path", &Settings::claude_cli_path},
        {"codex_cli_path", &Settings::codex_cli_path},
        {"tts_engine", &Settings::tts_engine},
        {"tts_engine_params", &Settings::tts_engine_params},
        {"tts_engine_keys", &Settings::tts_engine_keys},
        {"tts_provider", &Settings::tts_provider},
        {"tts_voice", &Settings::tts_voice},
        {"tts_model", &Settings::tts_model},
        {"silence", &Settings::silence},
    });
    return type;
}

const detail::RecordType& SettingsUpdate::record_type() {
    static const auto type = record<SettingsUpdate>("SettingsUpdate", {
        {"silence", &SettingsUpdate::silence},
        {"narration_mode", &SettingsUpdate::narration_mode, {.one_of = narration_modes}},
        {"export_defaults", &SettingsUpdate::export_defaults},
        {"automation", &SettingsUpdate::automation},
        {"suwayomi", &SettingsUpdate::suwayomi},
        {"youtube", &SettingsUpdate::youtube},
        {"llm_provider", &SettingsUpdate::llm_provider},
        {"llm_model", &SettingsUpdate::llm_model},
        {"gemini_api_key", &SettingsUpdate::gemini_api_key},
        {"openai_api_key", &SettingsUpdate::openai_api_key},
        {"anthropic_api_key", &SettingsUpdate::anthropic_api_key},
        {"ollama_api_key", &SettingsUpdate::ollama_api_key},
        {"ollama_base_url", &SettingsUpdate::ollama_base_url},
        {"claude_cli_path", &SettingsUpdate::claude_cli_path},
        {"codex_cli_path", &SettingsUpdate::codex_cli_path},
        {"tts_engine", &SettingsUpdate::tts_engine},
        {"tts_engine_params", &SettingsUpdate::tts_engine_params},
        {"tts_engine_keys", &SettingsUpdate::tts_engine_keys},
        {"tts_provider", &SettingsUpdate::tts_provider},
        {"tts_voice", &SettingsUpdate::tts_voice},
        {"tts_model", &SettingsUpdate::tts_model},
        {"mp4_defaults", &SettingsUpdate::mp4_defaults},
    });
    return type;
}

std::string provider_api_key(std::string_view provider, const Settings& s) {
    if (provider == "gemini") return s.gemini_api_key;
    if (provider == "openai") return s.openai_api_key;
    if (provider == "anthropic") return s.anthropic_api_key;
    if (provider == "ollama") return s.ollama_api_key;
    return {};
}

}  // namespace kelvo::models
