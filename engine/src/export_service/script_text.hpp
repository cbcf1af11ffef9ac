#pragma once
// Narration as plain text: what a downloaded script file and the chapter's text export hold. Pure functions
// of the records they are given.

#include <string>

#include "models/project_records.hpp"

namespace kelvo::export_service {

/// The chapter's narration: the texts of its lines in script order (`script_order`, ties in stored order),
/// each stripped of white space at both ends, blank ones left out, one per line, ending with a line feed. A
/// chapter without narration gives a single line feed.
std::string build_script_text(const models::Chapter& chapter);

/// The series' narration: the title as stored, then per chapter by ascending number (ties in stored order)
/// the heading "Chapter <n>" (with " - <title>" when the title is set and differs from the heading) and the
/// chapter's narration, or "[No saved narration yet]"; blocks separated by a blank line, ending with a line
/// feed.
std::string build_project_text(const models::Project& project);

}  // namespace kelvo::export_service
