// The desktop shell's entry.
#include "lib/launcher.hpp"
#include "platform/shell_app.hpp"

int main() {
    return kelvo::shell::platform::run_shell({kelvo::shell::resource_dir(), &kelvo::shell::embedded_assets()});
}
