// The shell window with the page this build embeds: the shipped front end when it was built, which has no
// sign-in settings and so waits on its sign-in screen without any outside peer. What the shell's own web
// view paints can differ from Chromium's (it draws form controls with the desktop's toolkit), so the look
// is checked here on the pixels the web view draws.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gtk_harness.hpp"
#include "lib/assets.hpp"
#include "lib/commands.hpp"
#include "lib/shell_config.hpp"
#include "platform/gtk_desktop.hpp"
#include "platform/web_window.hpp"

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

class ShippedPage : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "the window tests need a display"; }

    void SetUp() override {
        if (embedded_assets().script_hashes.empty()) GTEST_SKIP() << "this build embeds the placeholder page";
        config_ = build_shell_config(embedded_assets());
    }

    // A new window on the same storage folder, as at the next start of the studio; `at_start` runs in the
    // page before any of its own scripts.
    void open(const std::string& at_start = {}) {
        window_.reset();
        auto commands = [this](std::string_view name, std::string_view args, const Reply& reply) {
            return dispatch_command(name, args, reply, desktop_, storage_.path / "engine.log");
        };
        window_ = std::make_unique<platform::WebWindow>(
            nullptr, config_, commands, desktop_,
            platform::StorageFolders{(storage_.path / "data").string(), (storage_.path / "cache").string()});
        if (!at_start.empty()) {
            WebKitUserScript* script = webkit_user_script_new(at_start.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view()), script);
            webkit_user_script_unref(script);
        }
        window_->show();
        window_->load_page("");
        ASSERT_TRUE(wait_for_load(view()));
    }

    // A drop-down above a text field in the frame's field style, over the page.
    void add_field_fixture() {
        js(R"(
const host = document.createElement("div");
host.className = "free-app";
host.style.cssText = "position: fixed; inset: 0; z-index: 2147483647; padding: 24px";
host.innerHTML = '<div style="width: 320px; display: grid; gap: 16px"><label>Chapters<select id="fx-select">' +
  '<option>All chapters</option></select></label><label>Title<input id="fx-input" value="Title"></label></div>';
document.body.append(host);)");
    }

    WebKitWebView* view() const { return window_->view(); }
    std::string js(const std::string& body) { return run_js(view(), body); }

    void until_sign_in_screen() {
        ASSERT_TRUE(spin_until([&] { return js("return !!document.querySelector('input[type=\"email\"]');") == "true"; }));
    }

    TempDir storage_;
    ShellConfig config_;
    platform::GtkDesktop desktop_;
    std::unique_ptr<platform::WebWindow> window_;
};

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

// Keyboard focus on a field or a drop-down shows the page's own ring, in both themes, where the web view would
// draw its own blue one (under 3:1 against the light page): read from the pixels it paints beside the field,
// against the page colour further out.
TEST_F(ShippedPage, DrawsThePagesFocusRingOnFields) {
    open();
    until_sign_in_screen();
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
