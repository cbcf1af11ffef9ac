#pragma once
// The shell's one window: a WebKitGTK view showing the embedded page under its security policy, with the
// scripts the window adds and the bridge that carries the page's calls to the shell's commands.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "lib/commands.hpp"
#include "lib/shell_config.hpp"

namespace kelvo::shell::platform {

/// Handles one of the shell's own commands; returns false for a name it does not know.
using CommandHandler = std::function<bool(std::string_view name, std::string_view args_json, const Reply& reply)>;

/// Where the window keeps the page's browser storage and cache.
struct StorageFolders {
    std::string data;
    std::string cache;
};

/// The per-user folders named after the application's identifier (below the XDG data and cache folders).
StorageFolders storage_folders_for(const std::string& identifier);

/// True when `uri` is a page of the shell's own origin, the only place the window may navigate to.
bool is_own_page(std::string_view uri);

class WebWindow {
public:
    /// Builds the window from `config` (which must outlive it, as must `desktop`), with `commands` answering
    /// the page's calls and `desktop` opening links meant for a new window. `app` may be null. Call on the
    /// GTK thread after gtk_init.
    WebWindow(GtkApplication* app, const ShellConfig& config, CommandHandler commands, DesktopServices& desktop,
              StorageFolders storage);
    ~WebWindow();
    WebWindow(const WebWindow&) = delete;
    WebWindow& operator=(const WebWindow&) = delete;

    /// Shows and focuses the window, still empty.
    void show();
    /// Loads the page, with `engine_token` for it to read from the bridge (empty: none). Call once.
    void load_page(const std::string& engine_token);
    /// Shows `html` (a document of its own, without scripts) in place of the page, which then never loads.
    void show_engine_failure(std::string html);

    GtkWindow* window() const { return window_; }
    WebKitWebView* view() const { return view_; }

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
};

}  // namespace kelvo::shell::platform
