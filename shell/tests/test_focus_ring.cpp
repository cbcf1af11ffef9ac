// Keyboard focus on a field or a drop-down shows the page's own ring, in both themes, where the web view would
// draw its own blue one (under 3:1 against the light page). It runs alone: a field shows keyboard focus only
// while its window has the display's focus.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shipped_page.hpp"

namespace fs = std::filesystem;
using namespace kelvo::shell;
using namespace kelvo::shell::testing;

namespace {

// The contrast of two "#rrggbb" colours as the accessibility guidelines compute it.
double contrast_ratio(const std::string& a, const std::string& b) {
    const auto luminance = [](const std::string& colour) {
        double sum = 0;
        const double weights[3] = {0.2126, 0.7152, 0.0722};
        for (int i = 0; i < 3; ++i) {
            const double c = std::stoi(colour.substr(1 + 2 * i, 2), nullptr, 16) / 255.0;
            sum += weights[i] * (c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
        }
        return sum;
    };
    const double x = luminance(a);
    const double y = luminance(b);
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

// Read from the pixels the web view paints beside the field, against the page colour further out.
TEST_F(ShippedPage, DrawsThePagesFocusRingOnFields) {
    open();
    until_sign_in_screen();
    ASSERT_TRUE(spin_until([&] { return js("return document.hasFocus();") == "true"; })) << "the window never had the focus";
    add_field_fixture();

    struct Theme {
        const char* name;
        const char* ring;
    };
    for (const Theme& theme : {Theme{"dark", "#79c8c8"}, Theme{"light", "#3d8f8f"}}) {
        for (const char* field : {"fx-select", "fx-input"}) {
            const std::string where = std::string(theme.name) + " " + field;
            auto measured = nlohmann::json::parse(js(std::string("document.documentElement.classList.toggle('light', ") +
                                                     (theme.name == std::string("light") ? "true" : "false") + R"js();
const field = document.getElementById(")js" + field + R"js(");
field.focus();
await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
const box = field.getBoundingClientRect();
return { right: box.right, top: box.top, height: box.height, visible: field.matches(":focus-visible"),
         outline: getComputedStyle(field).outlineStyle };)js"));
            ASSERT_TRUE(measured.is_object()) << measured;
            EXPECT_EQ(measured["visible"], true) << where;
            EXPECT_EQ(measured["outline"], "solid") << where;
            const int right = static_cast<int>(std::lround(measured["right"].get<double>())) - 1;
            const int middle = static_cast<int>(std::lround(measured["top"].get<double>() + measured["height"].get<double>() / 2));
            Snapshot shot;
            take_snapshot(view(), shot);
            ASSERT_NE(shot.surface, nullptr);
            // 2 px apart from the border, 2 px wide; the page beyond it.
            const std::string ring = shot.colour_at(right + 4, middle);
            const std::string page = shot.colour_at(right + 12, middle);
            EXPECT_EQ(ring, theme.ring) << where;
            EXPECT_GE(contrast_ratio(ring, page), 3.0) << where << ": " << ring << " on " << page;
            if (std::string(field) == "fx-select") {
                fs::path picture = fs::path(KELVO_BINARY_DIR) / ("test-artifacts/shell-focus-ring-" + std::string(theme.name) + ".png");
                fs::create_directories(picture.parent_path());
                cairo_surface_write_to_png(shot.surface, picture.c_str());
            }
        }
    }
}

}  // namespace
