// On Linux CapCut has no build, and Resolve installs below /opt with its user data below ~/.local/share.
// Where the Windows variables are set (a Wine prefix, a test) the folders are built on them as on Windows.

#include <cstdlib>

#include "editors/folders.hpp"
#include "sys/machine.hpp"

namespace kelvo::editors::folders {

namespace fs = std::filesystem;

std::optional<fs::path> env_path(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return fs::path(value);
}

std::optional<fs::path> capcut_user_data() {
    if (auto local = env_path("LOCALAPPDATA")) return *local / "CapCut" / "User Data";
    return std::nullopt;
}

fs::path resolve_program() {
    if (auto programs = env_path("ProgramFiles")) return *programs / "Blackmagic Design" / "DaVinci Resolve";
    return "/opt/resolve";
}

fs::path resolve_user() {
    if (auto roaming = env_path("APPDATA")) return *roaming / "Blackmagic Design" / "DaVinci Resolve";
    return sys::home_folder() / ".local" / "share" / "DaVinciResolve";
}

fs::path resolve_scripts() {
    if (env_path("APPDATA")) return resolve_user() / "Support" / "Fusion" / "Scripts" / "Utility";
    return resolve_user() / "Fusion" / "Scripts" / "Utility";
}

}  // namespace kelvo::editors::folders
