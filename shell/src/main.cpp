// The desktop shell's entry.
#include "lib/launcher.hpp"
#include "process/process.hpp"
#include "platform/shell_app.hpp"

int main() {
    // A closed standard error must not end the shell (and with it the engine) on the next log line.
    kelvo::process::ignore_sigpipe();
    return kelvo::shell::platform::run_shell({kelvo::shell::resource_dir(), &kelvo::shell::embedded_assets()});
}
