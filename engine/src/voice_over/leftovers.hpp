#pragma once
// What an engine that was killed leaves of its speech files: audio a voice-over job made but never recorded
// on a line, and spoken previews nobody will play again. Blocking; callers on the loop use a worker pool.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kelvo::store {
class Store;
}

namespace kelvo::voice_over {

/// The file in a chapter's audio folder where a voice-over job notes the name (without extension) of each
/// line's file before the file is made. It outlives its job only when the engine was killed during the job;
/// then files it names may never have been recorded on a line.
inline constexpr std::string_view VOICING_JOURNAL = ".voicing";

/// Appends `stem` to the journal of `audio_dir`. Throws std::system_error when it cannot be written, before
/// any audio is made.
void note_voicing(const std::filesystem::path& audio_dir, std::string_view stem);

/// Ends the journal of `audio_dir` for a job that ended on its own (voiced, stopped or failed): whatever it
/// wrote stays in the folder, recorded on a line or not. Never throws; a journal that cannot be removed is
/// logged and settled at the next start-up.
void close_voicing(const std::filesystem::path& audio_dir);

/// Ends the journal of `audio_dir` for a job that failed: the files it notes that no line of `chapter` (the
/// chapter as stored, null when it has gone) names are removed, as at start-up, then the journal. A failure
/// met mid-line (a full disk) leaves a partial file that nothing will ever name. Never throws.
void settle_voicing(const std::filesystem::path& audio_dir, const nlohmann::ordered_json* chapter);

/// Start-up, on the store's loop, for the jobs a kill interrupted: in every chapter audio folder
/// "<storage>/<pid>/<cid>/audio" that still holds a journal, removes the files the journal notes (the stem
/// itself, or the stem followed by a dot and anything) that no line of that chapter in the stored project
/// names in `audio_filename` (`segments`, `standard_segments`, `editorial_segments`; a chapter or project no
/// longer stored names none), then the journal. Other files, such as the audio of lines replaced earlier, are
/// never touched. A project that cannot be read is left alone. Never throws.
void settle_all_voicing(store::Store& store, const std::filesystem::path& storage_dir);

/// How long a spoken preview is kept, and how many at most.
inline constexpr std::chrono::hours PREVIEW_AGE{24};
inline constexpr std::size_t PREVIEW_COUNT = 20;

/// Removes the previews ("preview_…" regular files) of `dir` older than PREVIEW_AGE at `now`, then the oldest
/// of the rest beyond PREVIEW_COUNT. Nothing else in the folder is touched. Never throws.
void prune_previews(const std::filesystem::path& dir, std::filesystem::file_time_type now);

}  // namespace kelvo::voice_over
