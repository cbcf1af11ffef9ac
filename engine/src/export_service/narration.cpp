#include "export_service/narration.hpp"

#include <algorithm>

namespace kelvo::export_service {

std::int64_t _seg_order(const models::ScriptSegment& segment) {
    if (segment.panel_order) return *segment.panel_order;
    return segment.panel_orders.empty() ? 0 : segment.panel_orders.front();
}

std::vector<const models::ScriptSegment*> ordered_lines(const models::Chapter& chapter) {
    std::vector<const models::ScriptSegment*> lines;
    for (const auto& segment : chapter.segments) lines.push_back(&segment);
    std::stable_sort(lines.begin(), lines.end(),
                     [](auto* a, auto* b) { return models::script_order(*a) < models::script_order(*b); });
    return lines;
}

std::map<std::int64_t, const models::Panel*> panels_by_order(const models::Chapter& chapter) {
    std::map<std::int64_t, const models::Panel*> panels;
    for (const auto& panel : chapter.panels) panels[panel.order] = &panel;
    return panels;
}

}  // namespace kelvo::export_service
