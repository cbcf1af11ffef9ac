#pragma once
// The shell's window on the test page, for tests that drive it: the page's commands go to the real command
// layer, links are recorded instead of opened, and native question boxes are answered for the user.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gtk_harness.hpp"
#include "lib/assets.hpp"
#include "lib/commands.hpp"
#include "lib/shell_config.hpp"
#include "platform/gtk_desktop.hpp"
#include "platform/web_window.hpp"

namespace kelvo::shell::testing {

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

    void open(const std::string& engine_origin, const std::string& engine_token = {}) {
        config_ = build_shell_config(embedded_assets());
        config_.engine_origin = engine_origin;
        auto commands = [this](std::string_view name, std::string_view args, const Reply& reply) {
            return dispatch_command(name, args, reply, desktop_, log_path_, config_.engine_origin);
        };
        window_ = std::make_unique<platform::WebWindow>(nullptr, config_, commands, desktop_,
                                                        platform::StorageFolders{(storage_.path / "data").string(),
                                                                                 (storage_.path / "cache").string()});
        window_->show();
        window_->load_page(engine_token);
        ASSERT_TRUE(wait_for_load(window_->view()));
    }

    std::string js(const std::string& body) { return run_js(window_->view(), body); }

    TempDir storage_;
    std::filesystem::path log_path_ = "/data/logs/engine.log";
    ShellConfig config_;
    RecordingDesktop desktop_;
    std::unique_ptr<platform::WebWindow> window_;
};

/// Answers every native question box the window shows with `response`, keeping their texts.
struct DialogAnswerer {
    int response;
    std::vector<std::string> texts;
    guint source = 0;

    explicit DialogAnswerer(int r) : response(r) {
        source = g_idle_add(+[](gpointer data) -> gboolean {
            auto* self = static_cast<DialogAnswerer*>(data);
            GList* toplevels = gtk_window_list_toplevels();
            for (GList* item = toplevels; item; item = item->next) {
                if (!GTK_IS_MESSAGE_DIALOG(item->data) || !gtk_widget_get_visible(GTK_WIDGET(item->data))) continue;
                gchar* text = nullptr;
                g_object_get(item->data, "text", &text, nullptr);
                self->texts.push_back(text ? text : "");
                g_free(text);
                gtk_dialog_response(GTK_DIALOG(item->data), self->response);
                break;
            }
            g_list_free(toplevels);
            return G_SOURCE_CONTINUE;
        }, this);
    }
    ~DialogAnswerer() { g_source_remove(source); }
};

}  // namespace kelvo::shell::testing
