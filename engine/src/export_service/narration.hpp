#pragma once
// The narration of a chapter as the documents walk it: lines in script order and the panel each one shows.

#include <cstdint>
#include <map>
#include <vector>

#include "models/project_records.hpp"

namespace kelvo::export_service {

/// The panel order a line narrates: its `panel_order` when set (0 included), else the first of its
/// `panel_orders`, else 0.
std::int64_t _seg_order(const models::ScriptSegment& segment);

/// The chapter's lines sorted by `script_order`, ties in stored order.
std::vector<const models::ScriptSegment*> ordered_lines(const models::Chapter& chapter);

/// The chapter's panels by order; of two panels with one order the later one wins.
std::map<std::int64_t, const models::Panel*> panels_by_order(const models::Chapter& chapter);

}  // namespace kelvo::export_service
