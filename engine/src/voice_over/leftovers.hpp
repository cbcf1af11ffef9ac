#pragma once
// What an engine that was killed leaves of its speech files: audio a voice-over job made but never recorded
// on a line, and spoken previews nobody will play again. Blocking; callers on the loop use a worker pool.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kelvo::store {
class Store;
}

namespace kelvo::voice_over {

/// The file in a chapter's audio folder where a voice-over job notes the name (without extension) of each
/// line's file before the file is made. While it exists, files it names may not yet be recorded on a line.
inline constexpr std::string_view VOICING_JOURNAL = ".voicing";

/// Appends `stem` to the journal of `audio_dir`. Throws std::system_error when it cannot be written, before
/// any audio is made.
void note_voicing(const std::filesystem::path& audio_dir, std::string_view stem);

/// Removes the files of chapter `cid`'s audio folder `audio_dir` that its journal notes (the stem itself, or
/// the stem followed by a dot and anything) and that no line of that chapter in `project` (the stored
/// document, empty when none is stored) names in `audio_filename` (`segments`, `standard_segments`,
/// `editorial_segments`); then the journal. A chapter no longer stored names none. Other files, such as the
/// audio of lines replaced earlier, are never touched. Never throws; the store is not used.
void settle_voicing(const std::filesystem::path& audio_dir, const std::optional<nlohmann::ordered_json>& project,
                    std::string_view cid);

/// Start-up, on the store's loop: settles every journal found at "<storage>/<pid>/<cid>/audio" against the
/// stored project. A project that cannot be read is left alone.
void settle_all_voicing(store::Store& store, const std::filesystem::path& storage_dir);

/// How long a spoken preview is kept, and how many at most.
inline constexpr std::chrono::hours PREVIEW_AGE{24};
inline constexpr std::size_t PREVIEW_COUNT = 20;

/// Removes the previews ("preview_…" regular files) of `dir` older than PREVIEW_AGE at `now`, then the oldest
/// of the rest beyond PREVIEW_COUNT. Nothing else in the folder is touched. Never throws.
void prune_previews(const std::filesystem::path& dir, std::filesystem::file_time_type now);

}  // namespace kelvo::voice_over
