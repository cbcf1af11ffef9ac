#pragma once
// The commands the page calls by name with one JSON object of arguments. Each answers one JSON value or
// one sentence for the user.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::shell {

namespace exports {
struct SaveSetup;
}

/// A command's answer: a JSON text when `ok`, else the error sentence.
struct CommandResult {
    bool ok = true;
    std::string value;

    static CommandResult json(std::string text) { return {true, std::move(text)}; }
    static CommandResult null() { return {true, "null"}; }
    static CommandResult error(std::string sentence) { return {false, std::move(sentence)}; }
};

/// Delivers a command's answer; called exactly once, on the UI thread.
using Reply = std::function<void(CommandResult)>;

/// What the commands need of the desktop. The window layer provides it.
class DesktopServices {
public:
    virtual ~DesktopServices() = default;
    /// Opens a checked web link with the user's browser; the error sentence on failure.
    virtual std::optional<std::string> open_in_browser(const std::string& url) = 0;
    /// Opens a folder, or a file with its default application, never running a program; the error sentence
    /// on failure.
    virtual std::optional<std::string> open_path(const std::string& path) = 0;
    /// Runs `job` on the pool for blocking work and hands its result to `reply` on the UI thread.
    virtual void run_blocking(std::function<CommandResult()> job, Reply reply) = 0;
};

/// Where the shell starts its engine unless told otherwise.
inline constexpr std::string_view default_engine_origin = "http://127.0.0.1:8776";

/// Routes one page call. Returns false for a name that is not one of the shell's commands (nothing runs);
/// otherwise decodes the arguments (refusing missing or mistyped ones with a sentence naming the argument
/// and the command), runs the command, answers through `reply` and returns true. Links to
/// `engine_origin` never reach the browser. The save commands need `saves`; without it they answer that
/// saving is not available here.
bool dispatch_command(std::string_view name, std::string_view args_json, const Reply& reply,
                      DesktopServices& desktop, const std::filesystem::path& engine_log,
                      std::string_view engine_origin = default_engine_origin, exports::SaveSetup* saves = nullptr);

/// `bytes` with every sequence that is not valid UTF-8 replaced by U+FFFD.
std::string lossy_utf8(const std::string& bytes);

/// The checks a link passes before it goes to the browser: nullopt when `url` (trimmed of white space) is
/// an http or https link with a host that does not lead to the engine at `engine_origin` (by any name or
/// address of this computer), else the sentence that refuses it.
std::optional<std::string> check_browser_link(std::string_view url, std::string_view engine_origin);

/// `url` without the Unicode white space at both ends.
std::string_view trim_white_space(std::string_view url);

}  // namespace kelvo::shell
