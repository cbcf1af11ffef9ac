// The desktop shell's entry.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/launcher.hpp"
#include "process/process.hpp"
#include "platform/shell_app.hpp"

int main() {
    // The launch token is made and kept in this process from the start.
    kelvo::process::keep_memory_private();
    // A closed standard error must not end the shell (and with it the engine) on the next log line.
    kelvo::process::ignore_sigpipe();
    kelvo::shell::platform::RunOptions options{kelvo::shell::resource_dir(), &kelvo::shell::embedded_assets()};
#if !(defined(KELVO_PACKAGED) && KELVO_PACKAGED)
    // Developer builds may start their engine elsewhere, so that a test run leaves an open studio alone.
    if (const char* port = std::getenv("KELVO_ENGINE_PORT"); port && *port) {
        const std::string text(port);
        const bool digits = text.size() <= 5 && text.find_first_not_of("0123456789") == std::string::npos;
        if (!digits || std::stoi(text) < 1 || std::stoi(text) > 65535) {
            std::fprintf(stderr, "[kelvo-shell] KELVO_ENGINE_PORT must be a port from 1 to 65535, not '%s'.\n", port);
            return 1;
        }
        options.port = text;
    }
#endif
    return kelvo::shell::platform::run_shell(options);
}
