#pragma once
// The shell's built-in configuration: identity, the one window, the page's security policy, the scripts
// the window adds to its page and the commands the page may call. Built once at start from constants.

#include <string>
#include <vector>

#include "lib/assets.hpp"

namespace kelvo::shell {

struct PackageInfo {
    std::string name;
    std::string version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct WindowConfig {
    std::string label = "main";
    std::string title = "Veltrane";
    std::string page = "index.html";
    int width = 1380;
    int height = 900;
    int min_width = 1024;
    int min_height = 700;
};

struct ShellConfig {
    std::string product_name;
    std::string version;
    /// The application's identity; also names the web view's storage folder.
    std::string identifier;
    PackageInfo package;
    WindowConfig window;
    /// The engine the page may reach ("http://127.0.0.1:8776").
    std::string engine_origin;
    /// Origins of the sign-in service's identity and token endpoints.
    std::string signin_identity_origin;
    std::string signin_token_origin;
    const AssetTable* assets = nullptr;
    /// Commands of the window layer itself (dialogs, application information) the page may call; every
    /// other built-in command is refused. The shell's own commands are always callable.
    std::vector<std::string> granted_builtin_commands;

    /// The content security policy sent with every page answer, script hashes included.
    std::string content_security_policy() const;
    /// Address of the page's document ("kelvo://localhost/index.html").
    std::string page_url() const;
};

/// The record built from the compiled-in constants and `assets`. Allocates only.
ShellConfig build_shell_config(const AssetTable& assets);

/// The script added to every page of our own origin: the global object "__KELVO_SHELL__" (with
/// `invoke(command, args)` answering a promise, the dialog functions ask, confirm and message, the
/// application's name and version, `engine_origin` (the engine's address, `config.engine_origin`), and
/// `engine_token()` answering `engine_token`, or null when it is empty), and alert and confirm replaced by
/// native dialogs (confirm answers a promise).
std::string page_start_script(const ShellConfig& config, const std::string& engine_token);

/// The script that carries calls from the page to the shell. It runs in its own script world of the top
/// frame only, so frames and other worlds cannot reach the shell.
std::string bridge_script();

/// Names shared by the two scripts and the window layer.
inline constexpr const char* bridge_world = "kelvo-shell-bridge";
inline constexpr const char* bridge_handler = "kelvoShell";

}  // namespace kelvo::shell
