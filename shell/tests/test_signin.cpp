// The shell with the page built for tests (its sign-in calls reach a stand-in): a user signs in through the
// real page with "Remember me on this computer", and a later window on the same storage folder opens signed in
// with the theme the user chose.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gio/gio.h>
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

namespace {

constexpr const char* email = "remembered@example.test";
constexpr const char* password = "correct horse 12";
// Where the page built for tests (frontend/build-test-page) sends its sign-in calls. Nothing of the test
// listens there, so that it leaves the port to a developer's sign-in emulator or another run.
constexpr const char* page_sign_in_origin = "http://127.0.0.1:9099";

// Starts `argv` with `env` added; its standard input stays open until the process object goes away.
GSubprocess* start(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
                   GSubprocessFlags flags) {
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(flags);
    for (const auto& [name, value] : env) g_subprocess_launcher_setenv(launcher, name.c_str(), value.c_str(), TRUE);
    std::vector<const gchar*> args;
    for (const auto& a : argv) args.push_back(a.c_str());
    args.push_back(nullptr);
    GError* error = nullptr;
    GSubprocess* child = g_subprocess_launcher_spawnv(launcher, args.data(), &error);
    g_object_unref(launcher);
    EXPECT_NE(child, nullptr) << (error ? error->message : "");
    if (error) g_error_free(error);
    return child;
}

void stop(GSubprocess* child) {
    if (!child) return;
    g_subprocess_send_signal(child, SIGTERM);
    g_subprocess_wait(child, nullptr, nullptr);
    g_object_unref(child);
}

class SignedInShell : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "the window tests need a display"; }

    void SetUp() override {
        // The page reaches the engine where the window says, and the stand-in through the window's proxy.
        engine_ = start({KELVO_ENGINE}, {{"PORT", std::to_string(engine_port_)},
                                         {"APP_DATA_DIR", (tmp_.path / "data").string()},
                                         {"HOME", tmp_.path.string()}},
                        GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_SILENCE));
        peer_ = start({KELVO_NODE, KELVO_SIGN_IN_PEER, email, password}, {},
                      GSubprocessFlags(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE));
        ASSERT_TRUE(engine_ && peer_);
        GDataInputStream* out = g_data_input_stream_new(g_subprocess_get_stdout_pipe(peer_));
        gchar* line = g_data_input_stream_read_line(out, nullptr, nullptr, nullptr);
        ASSERT_NE(line, nullptr) << "the sign-in stand-in ended at start";
        peer_port_ = std::atoi(line);
        g_free(line);
        g_object_unref(out);
        ASSERT_GT(peer_port_, 0);
    }

    void TearDown() override {
        window_.reset();
        stop(peer_);
        stop(engine_);
    }

    void open() {
        config_ = build_shell_config(embedded_assets());
        config_.engine_origin = "http://127.0.0.1:" + std::to_string(engine_port_);
        config_.signin_identity_origin = config_.signin_token_origin = page_sign_in_origin;
        auto commands = [this](std::string_view name, std::string_view args, const Reply& reply) {
            return dispatch_command(name, args, reply, desktop_, tmp_.path / "data/logs/engine.log", config_.engine_origin);
        };
        window_ = std::make_unique<platform::WebWindow>(
            nullptr, config_, commands, desktop_,
            platform::StorageFolders{(tmp_.path / "web/data").string(), (tmp_.path / "web/cache").string()});
        // Everything but the engine goes through the stand-in as the window's proxy, so the page's calls to its
        // built-in sign-in address land there.
        const std::string proxy = "http://127.0.0.1:" + std::to_string(peer_port_);
        const std::string engine = "127.0.0.1:" + std::to_string(engine_port_);
        const gchar* direct[] = {engine.c_str(), nullptr};
        WebKitNetworkProxySettings* proxies = webkit_network_proxy_settings_new(proxy.c_str(), direct);
        webkit_website_data_manager_set_network_proxy_settings(webkit_web_view_get_website_data_manager(window_->view()),
                                                               WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxies);
        webkit_network_proxy_settings_free(proxies);
        window_->show();
        window_->load_page("");
        ASSERT_TRUE(wait_for_load(window_->view()));
    }

    // Runs `body` in the page with helpers to find, wait for, type into and press its elements.
    std::string page(const std::string& body) {
        return run_js(window_->view(), R"(
const all = (selector) => [...document.querySelectorAll(selector)];
const byText = (selector, text) => all(selector).find((el) => el.textContent.trim() === text);
const until = (find) => new Promise((ok) => { const look = () => { const found = find(); found ? ok(found) : setTimeout(look, 20); }; look(); });
const type = (input, value) => {
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, value);
  input.dispatchEvent(new Event("input", { bubbles: true }));
};
const press = (el) => {
  el.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true, button: 0, pointerType: "mouse" }));
  el.click();
};
)" + body);
    }

    TempDir tmp_;
    int engine_port_ = free_port();
    GSubprocess* engine_ = nullptr;
    GSubprocess* peer_ = nullptr;
    int peer_port_ = 0;
    ShellConfig config_;
    platform::GtkDesktop desktop_;
    std::unique_ptr<platform::WebWindow> window_;
};

TEST_F(SignedInShell, ARememberedSessionAndItsThemeOpenInTheNextWindow) {
    open();
    EXPECT_EQ(page(std::string(R"(
type(await until(() => document.querySelector('input[type="email"]')), ")") + email + R"(");
type(document.querySelector('input[type="password"]'), ")" + password + R"(");
press(byText("label", "Remember me on this computer").querySelector("input"));
press(byText("button", "Sign in"));
press(await until(() => byText("button", "Maybe later")));
press(await until(() => document.querySelector('[aria-label^="Account menu: "]')));
press(await until(() => all('[role="menuitemradio"]').find((el) => el.textContent.includes("Light"))));
return [document.documentElement.className, document.querySelector('[aria-label^="Account menu: "]').getAttribute("aria-label")];
)"),
              R"(["light","Account menu: remembered"])");
    save_screenshot(window_->view(), fs::path(KELVO_BINARY_DIR) / "test-artifacts/shell-signed-in.png");

    // The settings screen's drop-downs as the page draws them, as tall as its text fields, not as the
    // toolkit's own controls.
    EXPECT_EQ(page(R"(
location.hash = "#/settings";
const select = await until(() => document.querySelector(".free-settings select"));
const input = document.querySelector(".free-settings input[type='password']");
return [getComputedStyle(select).webkitAppearance, select.getBoundingClientRect().height === input.getBoundingClientRect().height];
)"),
              R"(["none",true])");
    save_screenshot(window_->view(), fs::path(KELVO_BINARY_DIR) / "test-artifacts/shell-settings-light.png");
    window_.reset();

    // As at the next start of the studio: a new window on the same storage folder.
    open();
    EXPECT_EQ(page(R"(
const menu = await until(() => document.querySelector('[aria-label^="Account menu: "]') || document.querySelector('input[type="password"]'));
return [document.documentElement.className, menu.getAttribute("aria-label"), !!byText("h2", "Welcome to Veltrane")];
)"),
              R"(["light","Account menu: remembered",false])");
    save_screenshot(window_->view(), fs::path(KELVO_BINARY_DIR) / "test-artifacts/shell-remembered.png");
}

}  // namespace
