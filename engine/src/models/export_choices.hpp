#pragma once
// The values an export's options may take: the export defaults and a scene export request accept the same
// sets, so that a scene export built from the defaults validates.

#include <vector>

#include <nlohmann/json.hpp>

namespace kelvo::models::export_choices {

using Json = nlohmann::ordered_json;

inline const std::vector<Json> aspect_ratios{"16:9", "9:16", "1:1", "4:5"};
inline const std::vector<Json> editor_targets{"capcut", "resolve"};
inline const std::vector<Json> editor_frame_rates{24, 25, 30, 60};
inline const std::vector<Json> rotations{0, 90, -90, 180};
inline const std::vector<Json> watermark_positions{"bottom-right", "bottom-left", "top-right", "top-left", "center"};

}  // namespace kelvo::models::export_choices
