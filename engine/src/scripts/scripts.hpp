#pragma once
// Narration scripts written outside the system: a text file's bytes become narration lines by one set of
// rules (decoding, one line per non-blank line, chapter headings dropped), imported lines are paired with a
// chapter's panels, and one script for a whole series is spread over its chapters. Nothing here touches the
// store; callers save what changed.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/project_records.hpp"

namespace kelvo::api {
struct Assembly;
}

namespace kelvo::scripts {

/// Largest script file read. A script is a few hundred kilobytes at most; anything larger is the wrong file.
inline constexpr std::uint64_t MAX_SCRIPT_BYTES = 16ull << 20;

/// The chapter heading pattern, in PCRE2 syntax, matched against one whole line with the UTF, UCP and
/// caseless options.
extern const char* const HEADING;

/// The text of a script file's bytes: UTF-16 when they begin with a UTF-16 byte-order mark (strict: an odd
/// length or an unpaired surrogate throws kelvo::UserError), else UTF-8 without a leading byte-order mark,
/// else Windows-1252 with its five undefined bytes as U+FFFD. Returns UTF-8.
std::string decode(std::string_view bytes);

/// True when `line` is a chapter heading ("Chapter 12", "ch.5:", "Ep #4)" ...) and nothing else.
bool is_heading(std::string_view line);

/// The narration lines of `text` (each stripped; blank and heading lines dropped) and the number of heading
/// lines dropped.
std::pair<std::vector<std::string>, std::size_t> clean(std::string_view text);

/// `clean` of the whole file at `path` (a relative path is taken from the working folder), decoded by
/// `decode`. Blocks; callers run it on a pool. The file is opened once, without waiting on a FIFO, and every
/// refusal is HttpError 400: "Script file not found: <path>" for anything but a regular file, "Script files
/// can be at most 16 MiB." past MAX_SCRIPT_BYTES, the system's sentence when it cannot be read;
/// undecodable bytes throw decode's kelvo::UserError.
std::pair<std::vector<std::string>, std::size_t> read(const std::filesystem::path& path);

/// The narration lines of the script file at `path`: `read` without the heading count.
std::vector<std::string> read_script_file(std::string_view path);

/// Renumbers the chapter's panels 1 to n and pairs them in order with `lines` (as many pairs as the shorter
/// list has) as imported narration lines, stored in `standard_segments` in editorial mode, else in
/// `segments`. A chapter whose script was built on (scripted, voiced, exported, rendered, error) goes back to
/// "analyzed" when it has an analysis, else "draft"; its video and export path are cleared. Changes only the
/// record.
void _set_imported_script(models::Chapter& chapter, const std::vector<std::string>& lines);

/// The first chapter whose panels outnumber the lines left for it.
struct Shortfall {
    std::int64_t chapter = 0;  ///< its number
    std::size_t needed = 0;    ///< its panel count
    std::size_t had = 0;       ///< the lines that remained
};

/// How a series script was spread: who received lines and where the walk stopped.
struct Report {
    /// Numbers of the chapters that received lines, in the order they were served.
    std::vector<std::int64_t> applied;
    /// Lines after the last served chapter's share; 0 when the walk stopped early.
    std::size_t leftover = 0;
    std::optional<Shortfall> shortfall;
    /// Number of the first chapter without panels, where the walk stopped.
    std::optional<std::int64_t> stopped_at;
};

/// A report with the lines each served chapter received, by chapter id (as many as it has panels).
struct Distribution : Report {
    std::map<std::string, std::vector<std::string>> parts;
};

/// Walks `chapters` in the given order, giving each as many of `lines` as it has panels. The walk stops at
/// the first chapter without panels and at the first whose share falls short (it receives nothing). A
/// chapter that `eligible` refuses still consumes its share, so later chapters receive the lines they would
/// have received anyway. `eligible` is asked once per chapter that reaches its share, in walk order.
Distribution split(const std::vector<std::string>& lines, const std::vector<const models::Chapter*>& chapters,
                   const std::function<bool(const models::Chapter&)>& eligible);

/// Spreads `project.full_script` over its chapters by ascending number (ties keep stored order) and writes
/// each served chapter's lines in with `_set_imported_script`. Chapters whose script was rewritten keep it;
/// with `only_missing`, so do chapters that already hold imported text. Clears the project's export path
/// when any chapter received lines. Changes only the record.
Report apply_full_script(models::Project& project, bool only_missing = false);

/// The report as an answer shows it: "applied", "leftover", "short" ({"chapter", "needed", "had"} or null)
/// and "stopped_at" (or null).
nlohmann::ordered_json report_json(const Report& report);

/// Adds the script editing and import routes at their rows. Needs `a.config.store`.
void register_routes(api::Assembly& a);

}  // namespace kelvo::scripts
