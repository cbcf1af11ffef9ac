#pragma once
// What a chapter's narration holds: pure tests of the record in hand, shared by the autopilot's plan and the
// script import.

#include "models/project_records.hpp"

namespace kelvo::models {

/// True when the chapter has narration to voice: some line of `segments` with text that is not blank. An
/// editorial chapter whose cut is stale or missing has none, whatever its lines say.
bool has_script(const Chapter& chapter);

/// True when a line of the chapter's active narration (`standard_segments` in editorial mode, else
/// `segments`) carries imported source text that is not blank.
bool has_import(const Chapter& chapter);

/// True when the chapter has a script (`has_script`) and some line of `segments` was rewritten or edited
/// editorially (`origin` "rewritten" or "editorial").
bool was_rewritten(const Chapter& chapter);

}  // namespace kelvo::models
