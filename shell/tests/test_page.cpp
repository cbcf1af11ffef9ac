// The shell window with the page this build embeds: the shipped front end when it was built, which has no
// sign-in settings and so waits on its sign-in screen without any outside peer.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "gtk_harness.hpp"
#include "lib/assets.hpp"
#include "lib/commands.hpp"
#include "lib/shell_config.hpp"
#include "platform/gtk_desktop.hpp"
#include "platform/web_window.hpp"

namespace fs = std::filesystem;
using namespace kelvo::shell;
using namespace kelvo::shell::testing;

TEST(ShippedPage, WaitsForSignInSettings) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "the window tests need a display";
    const AssetTable& assets = embedded_assets();
    if (assets.script_hashes.empty()) GTEST_SKIP() << "this build embeds the placeholder page";

    TempDir storage;
    ShellConfig config = build_shell_config(assets);
    platform::GtkDesktop desktop;
    auto commands = [&](std::string_view name, std::string_view args, const Reply& reply) {
        return dispatch_command(name, args, reply, desktop, storage.path / "engine.log");
    };
    platform::WebWindow window(nullptr, config, commands, desktop,
                               platform::StorageFolders{(storage.path / "data").string(), (storage.path / "cache").string()});
    window.show();
    window.load_page("");
    ASSERT_TRUE(wait_for_load(window.view()));

    const std::string awaiting = "Account sign-in is awaiting Firebase setup.";
    ASSERT_TRUE(spin_until([&] {
        return run_js(window.view(), "return document.body.innerText.includes('" + awaiting + "');") == "true";
    }));
    EXPECT_EQ(run_js(window.view(),
                     "return [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Sign in').disabled;"),
              "true");
    EXPECT_EQ(run_js(window.view(), "return document.documentElement.className;"), "\"dark\"");
    save_screenshot(window.view(), fs::path(KELVO_BINARY_DIR) / "test-artifacts/shell-page-sign-in.png");
}
