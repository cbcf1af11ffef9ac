#include "panel_match/constants.hpp"

#include <cmath>

namespace kelvo::panel_match {

const std::array<double, 25>& zooms() {
    static const std::array<double, 25> values = [] {
        std::array<double, 25> z{};
        for (int i = 0; i < 24; ++i) z[i] = 0.25 * std::pow(1.06, i);
        z[24] = 1.0;
        return z;
    }();
    return values;
}

}  // namespace kelvo::panel_match
