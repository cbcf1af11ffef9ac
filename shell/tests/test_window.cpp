#include <cairo.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "gtk_harness.hpp"
#include "lib/assets.hpp"
#include "lib/commands.hpp"
#include "lib/shell_config.hpp"
#include "origins/origins.hpp"
#include "platform/gtk_desktop.hpp"
#include "platform/web_window.hpp"

namespace fs = std::filesystem;
using namespace kelvo::shell;
using namespace kelvo::shell::testing;

namespace {

// Records links instead of opening a browser; everything else is the real desktop layer.
class RecordingDesktop final : public DesktopServices {
public:
    std::vector<std::string> opened;
    std::optional<std::string> open_in_browser(const std::string& url) override {
        opened.push_back(url);
        return std::nullopt;
    }
    std::optional<std::string> open_path(const std::string&) override { return "not in tests"; }
    void run_blocking(std::function<CommandResult()> job, Reply reply) override {
        real_.run_blocking(std::move(job), std::move(reply));
    }

private:
    platform::GtkDesktop real_;
};

class ShellWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "the window tests need a display"; }

    void open(const std::string& engine_origin) {
        config_ = build_shell_config(embedded_assets());
        config_.engine_origin = engine_origin;
        auto commands = [this](std::string_view name, std::string_view args, const Reply& reply) {
            return dispatch_command(name, args, reply, desktop_, log_path_);
        };
        window_ = std::make_unique<platform::WebWindow>(nullptr, config_, commands, desktop_,
                                                        platform::StorageFolders{(storage_.path / "data").string(),
                                                                                 (storage_.path / "cache").string()});
        window_->show_and_load();
        ASSERT_TRUE(wait_for_load(window_->view()));
    }

    std::string js(const std::string& body) { return run_js(window_->view(), body); }

    TempDir storage_;
    fs::path log_path_ = "/data/logs/engine.log";
    ShellConfig config_;
    RecordingDesktop desktop_;
    std::unique_ptr<platform::WebWindow> window_;
};

void save_screenshot(WebKitWebView* view, const fs::path& target) {
    cairo_surface_t* surface = nullptr;
    webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                 +[](GObject* source, GAsyncResult* result, gpointer data) {
                                     *static_cast<cairo_surface_t**>(data) =
                                         webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
                                 },
                                 &surface);
    ASSERT_TRUE(spin_until([&] { return surface != nullptr; }));
    fs::create_directories(target.parent_path());
    EXPECT_EQ(cairo_surface_write_to_png(surface, target.c_str()), CAIRO_STATUS_SUCCESS);
    cairo_surface_destroy(surface);
}

}  // namespace

TEST_F(ShellWindow, ServesThePageUnderItsPolicyAndReachesTheEngine) {
    FakeEngine engine;
    open(engine.origin());
    EXPECT_EQ(js("return location.origin;"), "\"" + std::string(kelvo::origins::shell_origin) + "\"");
    EXPECT_EQ(js("return window.appRan === true && window.inlineRan === undefined;"), "true");
    EXPECT_EQ(js("return window.violations.includes('script-src') || window.violations.includes('script-src-elem');"), "true");

    EXPECT_EQ(js("return (await window.probeEngine('" + engine.origin() + "')).body;"),
              R"({"message":"Veltrane API"})");
    ASSERT_FALSE(engine.seen().empty());
    EXPECT_EQ(engine.seen().back(), "GET /api/ HTTP/1.1 | Origin: " + std::string(kelvo::origins::shell_origin));
    EXPECT_TRUE(kelvo::origins::is_front_end_origin(kelvo::origins::shell_origin));

    // Only the engine is reachable: another loopback port is outside the policy.
    FakeEngine other;
    EXPECT_EQ(js("try { await fetch('" + other.origin() + "/api/'); return 'reached'; } catch (e) { return 'blocked'; }"),
              "\"blocked\"");
    EXPECT_TRUE(other.seen().empty());

    EXPECT_EQ(js("return await window.showChecks();"), "\"/data/logs/engine.log\"");
    save_screenshot(window_->view(), fs::path(KELVO_BINARY_DIR) / "test-artifacts/shell-window.png");
}

TEST_F(ShellWindow, AnswersCommandsThroughTheBridge) {
    open("http://127.0.0.1:9");
    auto call = [&](const std::string& command, const std::string& args) {
        return js("try { return { value: await window.__KELVO_SHELL__.invoke('" + command + "', " + args +
                  ") }; } catch (e) { return { error: e }; }");
    };
    EXPECT_EQ(call("engine_log_path", "{}"), R"({"value":"/data/logs/engine.log"})");
    EXPECT_EQ(call("open_url", "{ url: 'javascript:x' }"), R"({"error":"Only HTTP and HTTPS web links can be opened here."})");
    EXPECT_EQ(call("open_url", "{ url: '  https://example.com/a b \\n' }"), R"({"value":null})");
    EXPECT_EQ(desktop_.opened, std::vector<std::string>{"https://example.com/a b"});
    EXPECT_EQ(call("open_url", "{}"), R"({"error":"The command open_url needs the argument url as text."})");
    EXPECT_EQ(call("inspect_images", "{ paths: ['/nonexistent/kelvo'] }"),
              R"({"error":"Input path does not exist: /nonexistent/kelvo"})");
    EXPECT_EQ(call("no_such_command", "{}"), R"({"error":"Command no_such_command not found"})");
    EXPECT_EQ(call("plugin:fs|read_file", "{}"), R"({"error":"Command plugin:fs|read_file not allowed"})");
    EXPECT_EQ(call("plugin:app|version", "{}"), R"({"value":"0.1.8"})");
    EXPECT_EQ(js("return typeof window.webkit?.messageHandlers?.kelvoShell;"), "\"undefined\"");
}

TEST_F(ShellWindow, StaysOnItsOwnOrigin) {
    FakeEngine elsewhere;
    open(elsewhere.origin());
    std::string page = webkit_web_view_get_uri(window_->view());
    js("location.href = '" + elsewhere.origin() + "/elsewhere'; return null;");
    // A bridge round trip orders after the navigation request, which the window has decided by then.
    EXPECT_EQ(js("return await window.__KELVO_SHELL__.invoke('engine_log_path', {});"), "\"/data/logs/engine.log\"");
    EXPECT_EQ(webkit_web_view_get_uri(window_->view()), page);
    EXPECT_TRUE(elsewhere.seen().empty());
    EXPECT_EQ(js("return typeof window.__KELVO_SHELL__;"), "\"object\"");
}

TEST(OwnPage, AcceptsOnlyTheShellOrigin) {
    const std::pair<const char*, bool> cases[] = {
        {"kelvo://localhost/index.html", true}, {"kelvo://localhost", true},
        {"KELVO://LOCALHOST/x", true},          {"kelvo://localhost.evil/index.html", false},
        {"kelvo://other/index.html", false},    {"http://127.0.0.1:8776/", false},
        {"about:blank", false},                 {"file:///etc/passwd", false},
    };
    for (const auto& [uri, own] : cases) EXPECT_EQ(platform::is_own_page(uri), own) << uri;
}
