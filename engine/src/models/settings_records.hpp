#pragma once
// The settings document and its sections, the MP4 export options, the editor presets, the voice library
// entry and the settings update body. Each struct lists its fields in stored order with their defaults; the
// matching field table (settings_records.cpp) adds which are required and their rules.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/ids.hpp"
#include "models/record.hpp"

namespace kelvo::models {

/// Camera moves (there is no still move here).
inline constexpr std::array<std::string_view, 6> CAMERA_MOVES{
    "zoom_in", "zoom_out", "pan_up", "pan_down", "pan_left", "pan_right"};
/// CapCut intro animations.
inline constexpr std::array<std::string_view, 9> INTRO_POOL{
    "Fade In",    "Blur Fade In", "Slide Up",        "Slide Down",     "Slide Left",
    "Slide Right", "Zoom In",     "Dynamic Zoom In", "Gentle Zoom In"};
/// CapCut outro animations.
inline constexpr std::array<std::string_view, 8> OUTRO_POOL{
    "Fade Out",    "Blur Fade Out", "Slide Up", "Slide Down", "Slide Left",
    "Slide Right", "Zoom In",       "Gentle Zoom In"};
/// DaVinci Resolve transitions.
inline constexpr std::array<std::string_view, 10> TRANSITION_POOL{
    "Cross Dissolve", "Dip to Color Dissolve", "Non-Additive Dissolve", "Center Wipe", "Edge Wipe",
    "Clock Wipe",     "Venetian Blind Wipe",   "Cross Iris",            "Oval Iris",   "Diamond Iris"};

/// The base address of the hosted Ollama service, the default of `Settings::ollama_base_url`.
inline constexpr std::string_view DEFAULT_OLLAMA_BASE = "https://ollama.com";

/// A fresh list holding a preset list's entries in order.
template <std::size_t N>
std::vector<std::string> preset_copy(const std::array<std::string_view, N>& preset) {
    return {preset.begin(), preset.end()};
}

/// Options of an MP4 export. Refuses keys it does not declare.
struct ExportOptions {
    std::string aspect_ratio = "16:9";  // "16:9", "9:16", "1:1", "4:5"
    std::int64_t resolution = 1080;     // 720, 1080
    std::int64_t fps = 30;              // 24, 30, 60
    std::string motion = "alternate";   // "alternate", "still", "zoom_in", ... "pan_down"
    std::string background = "blur";   // "blur", "black"

    Given given;
    static const detail::RecordType& record_type();
    bool operator==(const ExportOptions&) const = default;
};

/// Defaults of editor timeline exports and of the motion planner.
struct ExportDefaults {
    std::string target = "capcut";       // "capcut", "resolve"
    std::string aspect_ratio = "16:9";   // "16:9", "9:16", "1:1", "4:5"
    std::int64_t fps = 30;               // 24, 25, 30, 60
    std::string output_folder;
    bool subtitles = false;
    Json subtitle_style = Json::object();
    double blur_level = 0.375;           // 0 to 1
    std::int64_t rotation_deg = 0;       // 0, 90, -90, 180
    bool flip_h = false;
    std::string watermark;
    std::string watermark_position = "bottom-right";  // "bottom-right", "bottom-left", "top-right", ...
    bool randomize_camera = true;
    std::vector<std::string> camera_pool = preset_copy(CAMERA_MOVES);
    std::string camera_default = "zoom_in";
    bool randomize_animation = false;
    std::vector<std::string> intro_pool = preset_copy(INTRO_POOL);
    std::vector<std::string> outro_pool = preset_copy(OUTRO_POOL);
    std::string intro_default = "Fade In";
    std::string outro_default = "Fade Out";
    std::vector<std::string> transition_pool = preset_copy(TRANSITION_POOL);
    std::string transition_default;

    Given given;
    static const detail::RecordType& record_type();
    bool operator==(const ExportDefaults&) const = default;
};

/// How silence is cut out of each narration line's audio.
struct SilenceSettings {
    bool enabled = true;
    double threshold_db = -70.0;      // -100 to 0
    std::int64_t min_silence_ms = 10;  // 1 to 5000
    std::int64_t keep_ms = 0;          // 0 to 2000

    Given given;
    static const detail::RecordType& record_type();
    bool operator==(const SilenceSettings&) const = default;
};

/// How autopilot runs behave.
struct AutomationSettings {
    std::string mode = "automated";  // "automated", "supervised"
    bool build_timeline = true;
    bool overlap_voice = true;

    Given given;
    static const detail::RecordType& record_type();
    bool operator==(const AutomationSettings&) const = default;
};

/// How the engine reaches the comic-library server, and where downloaded chapters go.
struct SuwayomiSettings {
    std::string url = "http://127.0.0.1:4567";
    std::string username;
    std::string password;  // secret
    std::string download_folder;
    bool managed = false;
    bool autostart = true;

    Given given;
    static const detail::RecordType& record_type();
    bool operator==(const SuwayomiSettings&) const = default;
};

/// The texts from which a project's publish form is first filled.
struct YouTubeTemplates {
    std::string title = "{series} Vaduz | Chapters {chapters}";
    std::string description =
        "The story of {series} so far, chapters {chapters}, recapped with narration.\n\n#kelvo #kelvorecap";
    std::string tags = "kelvo, kelvo vaduz, webtoon, {series}";
    std::string thumbnail = "panel";  // "none", "panel", "file"
    std::string thumbnail_file;

    Given given;
    static const detail::RecordType& record_type();
    bool operator==(const YouTubeTemplates&) const = default;
};

/// Video publishing: the user's OAuth client and sign-in, upload declarations and the watch folder.
struct YouTubeSettings {
    bool enabled = false;
    std::string client_id;
    std::string client_secret;  // secret
    std::string refresh_token;  // secret
    Json channel = Json::object();
    std::string watch_folder;
    std::string privacy = "private";  // "private", "unlisted", "public"
    std::string category_id = "24";
    bool made_for_kids = false;
    bool synthetic_media = false;
    YouTubeTemplates templates;

    Given given;
    static const detail::RecordType& record_type();
    bool operator==(const YouTubeSettings&) const = default;
};

/// One voice of the voice library.
struct ClonedVoice {
    std::string id;    // required
    std::string name;  // required
    std::string file;  // required
    double seconds = 0.0;
    std::string created_at = _now();

    Given given;
    static const detail::RecordType& record_type();
    bool operator==(const ClonedVoice&) const = default;
};

/// The settings document.
struct Settings {
    ExportOptions mp4_defaults;
    std::vector<ClonedVoice> voices;
    std::string narration_mode = "generate";  // "generate", "rewrite"
    ExportDefaults export_defaults;
    AutomationSettings automation;
    SuwayomiSettings suwayomi;
    YouTubeSettings youtube;
    std::string llm_provider = "gemini";
    std::string llm_model;
    std::string gemini_api_key;     // secret
    std::string openai_api_key;     // secret
    std::string anthropic_api_key;  // secret
    std::string ollama_api_key;     // secret
    std::string ollama_base_url = std::string(DEFAULT_OLLAMA_BASE);
    std::string claude_cli_path;
    std::string codex_cli_path;
    std::string tts_engine = "edge";
    Dict<Json> tts_engine_params;        // engine id -> parameters (an object)
    Dict<std::string> tts_engine_keys;   // engine id -> key; secret
    std::string tts_provider = "openai";
    std::string tts_voice = "onyx";
    std::string tts_model = "tts-1-hd";
    SilenceSettings silence;

    Given given;
    static const detail::RecordType& record_type();
    bool operator==(const Settings&) const = default;
};

/// The stored API key of a language-model provider ("gemini", "openai", "anthropic", "ollama", exactly
/// spelled), as stored; the empty text for any other name.
std::string provider_api_key(std::string_view provider, const Settings& s);

/// A partial settings change: a field left out or null leaves the stored value as it is.
struct SettingsUpdate {
    std::optional<SilenceSettings> silence;
    std::optional<std::string> narration_mode;  // "generate", "rewrite"
    std::optional<ExportDefaults> export_defaults;
    std::optional<AutomationSettings> automation;
    std::optional<SuwayomiSettings> suwayomi;
    std::optional<YouTubeSettings> youtube;
    std::optional<std::string> llm_provider;
    std::optional<std::string> llm_model;
    std::optional<std::string> gemini_api_key;
    std::optional<std::string> openai_api_key;
    std::optional<std::string> anthropic_api_key;
    std::optional<std::string> ollama_api_key;
    std::optional<std::string> ollama_base_url;
    std::optional<std::string> claude_cli_path;
    std::optional<std::string> codex_cli_path;
    std::optional<std::string> tts_engine;
    std::optional<Dict<Json>> tts_engine_params;
    std::optional<Dict<std::string>> tts_engine_keys;
    std::optional<std::string> tts_provider;
    std::optional<std::string> tts_voice;
    std::optional<std::string> tts_model;
    std::optional<ExportOptions> mp4_defaults;

    Given given;
    static const detail::RecordType& record_type();
    bool operator==(const SettingsUpdate&) const = default;
};

}  // namespace kelvo::models
