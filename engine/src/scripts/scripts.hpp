#pragma once
// Narration scripts written outside the system: a text file's bytes become narration lines by one set of
// rules (decoding, one line per non-blank line, chapter headings dropped), and imported lines are paired with
// a chapter's panels. Nothing here touches the store.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/project_records.hpp"

namespace kelvo::scripts {

/// The text of a script file's bytes: UTF-16 when they begin with a UTF-16 byte-order mark (strict: an odd
/// length or an unpaired surrogate throws kelvo::UserError), else UTF-8 without a leading byte-order mark,
/// else Windows-1252 with its five undefined bytes as U+FFFD. Returns UTF-8.
std::string decode(std::string_view bytes);

/// True when `line` is a chapter heading ("Chapter 12", "ch.5:", "Ep #4)" ...) and nothing else.
bool is_heading(std::string_view line);

/// The narration lines of `text` (each stripped; blank and heading lines dropped) and the number of heading
/// lines dropped.
std::pair<std::vector<std::string>, std::size_t> clean(std::string_view text);

/// `clean` of the whole file at `path`, decoded by `decode`. Throws std::runtime_error naming the file when
/// it cannot be read.
std::pair<std::vector<std::string>, std::size_t> read(const std::filesystem::path& path);

/// The narration lines of the script file at `path`. Throws HttpError 400 "Script file not found: <path>"
/// when `path` names no regular file.
std::vector<std::string> read_script_file(std::string_view path);

/// Renumbers the chapter's panels 1 to n and pairs them in order with `lines` (as many pairs as the shorter
/// list has) as imported narration lines, stored in `standard_segments` in editorial mode, else in
/// `segments`. A chapter whose script was built on (scripted, voiced, exported, rendered, error) goes back to
/// "analyzed" when it has an analysis, else "draft"; its video and export path are cleared. Changes only the
/// record.
void _set_imported_script(models::Chapter& chapter, const std::vector<std::string>& lines);

}  // namespace kelvo::scripts
