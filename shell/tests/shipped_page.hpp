// The shell window with the page this build embeds, for the tests that look at it (test_page.cpp, and
// test_focus_ring.cpp, which needs the display's keyboard focus to itself).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "gtk_harness.hpp"
#include "lib/assets.hpp"
#include "lib/commands.hpp"
#include "lib/shell_config.hpp"
#include "platform/gtk_desktop.hpp"
#include "platform/web_window.hpp"

namespace kelvo::shell::testing {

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

}  // namespace kelvo::shell::testing
