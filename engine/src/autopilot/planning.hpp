#pragma once
// What the autopilot's planning asks of a chapter's narration. Pure tests of the record in hand.

#include "models/project_records.hpp"

namespace kelvo::autopilot {

/// True when the chapter has narration to voice: some line of `segments` with text that is not blank. An
/// editorial chapter whose cut is stale or missing has none, whatever its lines say.
bool has_script(const models::Chapter& chapter);

/// True when a line of the chapter's active narration (`standard_segments` in editorial mode, else
/// `segments`) carries imported source text that is not blank.
bool has_import(const models::Chapter& chapter);

/// True when the chapter has a script (`has_script`) and some line of `segments` was rewritten or edited
/// editorially (`origin` "rewritten" or "editorial").
bool was_rewritten(const models::Chapter& chapter);

}  // namespace kelvo::autopilot
