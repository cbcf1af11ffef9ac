// The shell window with the page this build embeds: the shipped front end when it was built, which has no
// sign-in settings and so waits on its sign-in screen without any outside peer. What the shell's own web
// view paints can differ from Chromium's (it draws form controls with the desktop's toolkit), so the look
// is checked here on the pixels the web view draws.
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shipped_page.hpp"

namespace fs = std::filesystem;
using namespace kelvo::shell;
using namespace kelvo::shell::testing;

namespace {

TEST_F(ShippedPage, WaitsForSignInSettings) {
    open();
    const std::string awaiting = "Account sign-in is awaiting Firebase setup.";
    ASSERT_TRUE(spin_until([&] { return js("return document.body.innerText.includes('" + awaiting + "');") == "true"; }));
    EXPECT_EQ(js("return [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Sign in').disabled;"),
              "true");
    EXPECT_EQ(js("return document.documentElement.className;"), "\"dark\"");
    save_screenshot(view(), fs::path(KELVO_BINARY_DIR) / "test-artifacts/shell-page-sign-in.png");
}

// The drop-downs of the studio (download scope, provider, engine, language, the MP4 fields) in the frame's
// field style: the field's fill and border, the height of a text field and an arrow of their own, in both
// themes, where the toolkit would paint a grey control of its own height over them.
TEST_F(ShippedPage, DrawsDropDownsInTheFieldStyle) {
    open();
    until_sign_in_screen();
    add_field_fixture();
    auto measured = nlohmann::json::parse(js(R"(
const box = (id) => document.getElementById(id).getBoundingClientRect();
const select = box("fx-select");
return { left: select.left, top: select.top, width: select.width, height: select.height, input: box("fx-input").height,
         appearance: getComputedStyle(document.getElementById("fx-select")).webkitAppearance };
)"));
    ASSERT_TRUE(measured.is_object()) << measured;
    EXPECT_EQ(measured["appearance"], "none");
    EXPECT_EQ(measured["height"], measured["input"]);
    const auto px = [&](const char* key) { return static_cast<int>(std::lround(measured[key].get<double>())); };
    const int left = px("left");
    const int right = left + px("width") - 1;
    const int middle = px("top") + px("height") / 2;

    struct Theme {
        const char* name;
        const char* fill;
        const char* border;
    };
    for (const Theme& theme : {Theme{"dark", "#17191d", "#393c43"}, Theme{"light", "#ffffff", "#bcc5cf"}}) {
        // The arrow is a picture of the theme's own: it is decoded, and painted, after the switch.
        js(std::string("document.documentElement.classList.toggle('light', ") + (theme.name == std::string("light") ? "true" : "false") + R"js();
const picture = getComputedStyle(document.getElementById("fx-select")).backgroundImage.match(/url\("?(.*?)"?\)/);
if (picture) { const image = new Image(); image.src = picture[1]; await image.decode(); }
await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));)js");
        const auto has_arrow = [&](const Snapshot& shot) {
            for (int x = right - 23; x <= right - 11; ++x)
                if (shot.colour_at(x, middle) != theme.fill) return true;
            return false;
        };
        Snapshot shot;
        take_snapshot(view(), shot);
        ASSERT_NE(shot.surface, nullptr);
        // A loaded machine may show a frame from before the picture was painted: look again, a bounded number
        // of times, one painted frame apart.
        for (int look = 0; look < 50 && !has_arrow(shot); ++look) {
            js("await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));");
            cairo_surface_destroy(shot.surface);
            shot.surface = nullptr;
            take_snapshot(view(), shot);
            ASSERT_NE(shot.surface, nullptr);
        }
        EXPECT_EQ(shot.colour_at(left + 5, middle), theme.fill) << theme.name;
        EXPECT_EQ(shot.colour_at(right - 3, middle - 8), theme.fill) << theme.name;
        EXPECT_EQ(shot.colour_at(left, middle), theme.border) << theme.name;
        EXPECT_EQ(shot.colour_at(right, middle), theme.border) << theme.name;
        // The arrow: drawn in the 12 px before the right padding.
        EXPECT_TRUE(has_arrow(shot)) << theme.name;
        fs::path picture = fs::path(KELVO_BINARY_DIR) / ("test-artifacts/shell-drop-down-" + std::string(theme.name) + ".png");
        fs::create_directories(picture.parent_path());
        cairo_surface_write_to_png(shot.surface, picture.c_str());
    }
}

// A stored light theme is already on the root element when the document's body is made, before the
// application script runs, and no frame the web view draws shows the dark page colour.
TEST_F(ShippedPage, PaintsAStoredLightThemeFromTheFirstFrame) {
    open();
    until_sign_in_screen();
    js("localStorage.setItem('vaduz-appearance', 'light');");

    open(R"(
window.__frames = [];
new MutationObserver((changes, observer) => {
  if (!document.body) return;
  window.__rootAtBody = document.documentElement.className;
  observer.disconnect();
}).observe(document.documentElement, { childList: true });
const frame = () => {
  if (document.body) window.__frames.push(getComputedStyle(document.body).backgroundColor);
  if (window.__frames.length < 600 && !document.querySelector('input[type="email"]')) requestAnimationFrame(frame);
};
requestAnimationFrame(frame);
)");
    until_sign_in_screen();
    EXPECT_EQ(js("return window.__rootAtBody;"), "\"light\"");
    auto frames = nlohmann::json::parse(js("return window.__frames;"));
    const std::string page = nlohmann::json::parse(js("return getComputedStyle(document.body).backgroundColor;"));
    for (const auto& colour : frames) {
        if (colour != "rgba(0, 0, 0, 0)") {
            EXPECT_EQ(colour, page) << "a frame before the sign-in screen";
        }
    }
    EXPECT_EQ(js("return document.documentElement.className;"), "\"light\"");
    save_screenshot(view(), fs::path(KELVO_BINARY_DIR) / "test-artifacts/shell-first-paint-light.png");
}

}  // namespace
