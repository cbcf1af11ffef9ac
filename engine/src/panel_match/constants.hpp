#pragma once
// The matcher's tuning values. They are fixed: nothing reads them from settings, files or the environment.

#include <array>

namespace kelvo::panel_match {

inline constexpr int FINE_WIDTH = 128;                    // columns of the fine strip; all positions use it
inline constexpr std::array<int, 2> SEARCH_WIDTHS{48, 96};  // coarse strip widths, narrowest first
inline constexpr int MIN_TEMPLATE_COLUMNS = 28;
inline constexpr int MAX_OFFSETS = 24;
inline constexpr int TOP_K = 6;
inline constexpr double SEARCH_FLOOR = 0.35;
inline constexpr double MIN_SCORE = 0.55;
inline constexpr double SURE = 0.9;
inline constexpr double MIN_CONTRAST = 0.35;
inline constexpr double BACKWARD_PENALTY = 0.6;
inline constexpr int LEAP = 25;  // strip widths
inline constexpr double LEAP_PENALTY = 0.3;
inline constexpr double ASIDE_PENALTY = 0.4;
inline constexpr std::array<double, 5> UPSCALES{1, 1.5, 2, 3, 4};
inline constexpr int VERIFY_WIDTH = 160;  // pixels
inline constexpr double VERIFY_MIN = 0.8;
inline constexpr double ANCHOR_VERIFY_MIN = 0.7;
inline constexpr int COLOUR_WIDTH = 48;  // pixels
inline constexpr int COLOUR_MAX = 20;
inline constexpr int CHROMA_MAX = 12;
inline constexpr double ANCHOR_SCORE = 0.8;
inline constexpr int RESCUE_MARGIN = 4;  // strip widths
inline constexpr int RESCUE_MAX = 120;   // strip widths
inline constexpr std::array<double, 4> ZOOM_STEPS{0.97, 0.985, 1.015, 1.03};
inline constexpr int MIN_ZOOM_COLUMNS = 24;
inline constexpr double RESCUE_FLOOR = 0.5;
inline constexpr int RESCUE_TRIES = 6;
inline constexpr int FILL_DETAIL = 4;  // grey levels
inline constexpr double FILL_SHARE = 0.03;
inline constexpr int CONTEXT_WIDTH = 640;        // pixels
inline constexpr int CONTEXT_MAX_HEIGHT = 1560;  // pixels
inline constexpr std::array<unsigned char, 3> OUTLINE{255, 45, 85};

/// Panel-width to strip-width fractions of the rescue zoom search, ascending: 0.25 × 1.06^i for
/// i = 0 … 23 (power first, then product), then exactly 1.0.
const std::array<double, 25>& zooms();

}  // namespace kelvo::panel_match
