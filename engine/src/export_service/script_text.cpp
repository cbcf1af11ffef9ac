#include "export_service/script_text.hpp"

#include <algorithm>
#include <vector>

#include "export_service/narration.hpp"
#include "text/text.hpp"

namespace kelvo::export_service {

std::string build_script_text(const models::Chapter& chapter) {
    std::string out;
    for (const auto* line : ordered_lines(chapter)) {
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
