#pragma once
// The desktop services of the shell's commands on GTK: GIO for opening things, GLib's task pool for
// blocking work.

#include "lib/commands.hpp"

namespace kelvo::shell::platform {

class GtkDesktop final : public DesktopServices {
public:
    std::optional<std::string> open_in_browser(const std::string& url) override;
    std::optional<std::string> open_path(const std::string& path) override;
    /// Runs `job` on GLib's task thread pool; `reply` runs on the main context of the calling thread.
    void run_blocking(std::function<CommandResult()> job, Reply reply) override;
};

}  // namespace kelvo::shell::platform
