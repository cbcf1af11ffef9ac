#include "models/narration.hpp"

#include <algorithm>

#include "text/text.hpp"

namespace kelvo::models {

namespace {

bool editorial(const Chapter& chapter) { return chapter.script_mode == "editorial"; }

}  // namespace

bool has_script(const Chapter& chapter) {
    if (editorial(chapter) && (chapter.editorial_stale || chapter.editorial_report.empty())) return false;
    return std::any_of(chapter.segments.begin(), chapter.segments.end(),
                       [](const ScriptSegment& s) { return !text::is_blank(s.text); });
}

bool has_import(const Chapter& chapter) {
    const auto& active = editorial(chapter) ? chapter.standard_segments : chapter.segments;
    return std::any_of(active.begin(), active.end(),
                       [](const ScriptSegment& s) { return s.source_text && !text::is_blank(*s.source_text); });
}

bool was_rewritten(const Chapter& chapter) {
    return has_script(chapter) &&
           std::any_of(chapter.segments.begin(), chapter.segments.end(),
                       [](const ScriptSegment& s) { return s.origin == "rewritten" || s.origin == "editorial"; });
}

}  // namespace kelvo::models
