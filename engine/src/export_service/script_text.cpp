#include "export_service/script_text.hpp"

#include <algorithm>
#include <vector>

#include "text/text.hpp"

namespace kelvo::export_service {

std::string build_script_text(const models::Chapter& chapter) {
    std::vector<const models::ScriptSegment*> lines;
    for (const auto& segment : chapter.segments) lines.push_back(&segment);
    std::stable_sort(lines.begin(), lines.end(),
                     [](auto* a, auto* b) { return models::script_order(*a) < models::script_order(*b); });
    std::string out;
    for (const auto* line : lines) {
        const std::string_view kept = text::strip(line->text);
        if (kept.empty()) continue;
        if (!out.empty()) out += '\n';
        out += kept;
    }
    return out + '\n';
}

std::string build_project_text(const models::Project& project) {
    std::vector<const models::Chapter*> chapters;
    for (const auto& chapter : project.chapters) chapters.push_back(&chapter);
    std::stable_sort(chapters.begin(), chapters.end(), [](auto* a, auto* b) { return a->number < b->number; });
    std::string out = project.title;
    for (const auto* chapter : chapters) {
        const std::string heading = "Chapter " + std::to_string(chapter->number);
        out += "\n\n" + heading;
        if (!chapter->title.empty() && chapter->title != heading) out += " - " + chapter->title;
        const std::string narration(text::strip(build_script_text(*chapter)));
        out += '\n';
        out += narration.empty() ? "[No saved narration yet]" : narration;
    }
    return out + '\n';
}

}  // namespace kelvo::export_service
