#pragma once
// The plan of an autopilot run: per chapter the state of each stage, the checks of the settings the run
// needs, the problems that stop it and the warnings that do not. Pure functions over the records in hand.

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "models/narration.hpp"
#include "autopilot/services.hpp"
#include "models/project_records.hpp"
#include "models/settings_records.hpp"

namespace kelvo::autopilot {

inline constexpr std::array<std::string_view, 4> STAGES{"match", "analyze", "script", "voice"};
inline constexpr std::array<std::string_view, 5> ALL_STEPS{"match", "analyze", "script", "voice", "build"};

using Steps = std::set<std::string, std::less<>>;
Steps all_steps();

/// Whether a narration line's recorded audio is there and usable.
using AudioCheck = std::function<bool(const models::Chapter&, const models::ScriptSegment&)>;

/// The check that looks at the line alone: a file name and a positive duration.
bool audio_recorded(const models::Chapter& chapter, const models::ScriptSegment& line);
/// `audio_recorded`, and the file is a regular file in the chapter's audio folder below `project_dir`.
AudioCheck audio_on_disk(std::filesystem::path project_dir);

/// True when the chapter has lines and every one of them is still imported.
bool only_imported(const models::Chapter& chapter);
/// Non-blank lines whose audio check fails.
std::size_t missing_audio(const models::Chapter& chapter, const AudioCheck& audio_ok);

/// Stage name to plan state, in stage order.
using ChapterPlan = Json;

ChapterPlan chapter_plan(const models::Chapter& chapter, const Steps& steps, bool redo, bool rewrite,
                         const AudioCheck& audio_ok);
std::vector<std::string> _chapter_problems(const models::Chapter& chapter, const ChapterPlan& plan, bool rewrite);
std::vector<std::string> _chapter_warnings(const models::Chapter& chapter, const ChapterPlan& plan, bool rewrite);

/// {"ok", "detail"}.
Json model_check(const models::Settings& settings, const PlanServices& services);
Json voice_check(const models::Settings& settings, const PlanServices& services);
Json timeline_check(const models::Settings& settings, bool build, const PlanServices& services);

struct CheckOptions {
    Steps steps = all_steps();
    bool redo = false;
    std::optional<bool> build;              ///< none: as the automation settings say
    std::vector<std::string> chapter_ids;   ///< empty: every chapter
    AudioCheck audio_ok = audio_recorded;
};

/// The plan record.
Json check(const models::Project& project, const models::Settings& settings, const CheckOptions& options,
           const PlanServices& services);

}  // namespace kelvo::autopilot
