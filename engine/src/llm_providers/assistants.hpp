#pragma once
// The command-line assistants (Claude Code, Codex): finding their programs, running them, reading their
// answers. Programs start from an argument vector, come from the path the user set or an absolute PATH
// entry (never the working folder), and end with everything they started at their deadline.

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "llm_providers/llm_providers.hpp"

namespace kelvo::llm_providers {

/// An assistant run outlasted its deadline; it and everything it started were ended. Not a ProviderError:
/// routes answer it as an internal error.
class CliTimeout : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// What a finished run gave: exit code (minus the signal that ended it) and both outputs as UTF-8 with
/// every line end turned into a line feed.
struct CliRun {
    int code = 0;
    std::string out;
    std::string err;
};

/// The program path the user set for `provider` (`claude_cli_path`, `codex_cli_path`), or empty.
std::string _cli_override(std::string_view provider, const models::Settings& settings);

/// The program to run: `override` as stored when something exists there (a relative one made absolute
/// against the working folder), else `name` on the absolute PATH entries; nullopt when neither.
std::optional<std::string> _resolve_cli(std::string_view name, const std::string& override_path = {});

/// Whether `provider` has a program and it can be found.
bool cli_available(std::string_view provider, const std::string& override_path = {});

/// The argument vector: the program, then the arguments.
std::vector<std::string> _cli_argv(const std::string& exe, const std::vector<std::string>& args);

/// Runs `argv` to completion with `stdin_text` on standard input (none: /dev/null), in `cwd` (empty: the
/// engine's), with `env` added to the engine's environment. Blocks: call it on a worker. Throws CliTimeout
/// at the deadline and process::SpawnError when the program cannot start.
CliRun _run_cli_sync(const std::vector<std::string>& argv, std::optional<std::string> stdin_text,
                     const std::string& cwd, std::chrono::milliseconds timeout,
                     std::vector<std::pair<std::string, std::string>> env = {});

/// The last `n` characters of `s` after trimming white space.
std::string _tail(std::string_view s, std::size_t n = 400);

/// Tests an assistant for the settings screen: its program must be found, and Codex must say it is signed
/// in. `status_timeout` bounds Codex's status command.
boost::asio::awaitable<TestResult> cli_test(std::string provider, std::string override_path = {},
                                            std::chrono::milliseconds status_timeout = std::chrono::seconds(30));

// Completion through an assistant.

/// One answer from the assistant of `provider` ("claude_code" or "codex"), run on the I/O pool.
boost::asio::awaitable<std::string> _cli_complete(const models::Settings& settings, std::string provider,
                                                  std::string system, std::string user_text,
                                                  std::vector<std::string> images,
                                                  std::chrono::milliseconds deadline = std::chrono::seconds(1200));

/// Blocking runs of the two assistants with program `exe`; each works in a fresh temporary folder that is
/// removed on every way out.
std::string _claude_code_run(const std::string& exe, const models::Settings& settings, const std::string& system,
                             const std::string& user_text, const std::vector<std::string>& images,
                             std::chrono::milliseconds deadline);
std::string _codex_run(const std::string& exe, const models::Settings& settings, const std::string& system,
                       const std::string& user_text, const std::vector<std::string>& images,
                       std::chrono::milliseconds deadline);

/// Claude Code's answer from its JSON output, or from its stream output (one JSON record a line).
std::string _parse_claude_json(std::string_view out, std::string_view err, int code);
std::string _parse_claude_stream(std::string_view out, std::string_view err, int code);

/// The message of Codex's first usable "ERROR:" line on standard error, or empty.
std::string _codex_error(std::string_view err);

}  // namespace kelvo::llm_providers
