#pragma once
// Starting the engine as the shell's child: its log, its environment and its life line, and ending it
// when the shell exits.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "process/process.hpp"

namespace kelvo::shell {

/// The shell's data folder, which is the engine's: the same rule as the engine's (empty variables are
/// ignored), except that without HOME it is relative to the working folder.
std::filesystem::path shell_data_dir();

/// `shell_data_dir()` / "logs" / "engine.log". The file need not exist.
std::filesystem::path engine_log_file_path();

/// The folder that holds the shell's own program, or nullopt when it cannot be found.
std::optional<std::filesystem::path> resource_dir();

/// Writes "[shell] " + message + "\n" to the log when `log_fd` is open (a failed write is ignored) and the
/// message behind "[kelvo-shell] " to standard error in every case.
void log_line(int log_fd, std::string_view message);

/// `path` in double quotes, with backslashes and double quotes escaped by a backslash.
std::string quoted_path(const std::filesystem::path& path);

/// The engine child, once started; empty when none was. Shared with the exit hook under its mutex.
struct EngineState {
    std::mutex mutex;
    std::optional<process::Child> child;
};

struct LaunchOptions {
    /// The folder whose "engine" folder holds "kelvo-engine"; nullopt when the shell's own folder is unknown.
    std::optional<std::filesystem::path> resource_dir;
    /// The data folder passed to the engine as APP_DATA_DIR; the log lives in its "logs" folder.
    std::filesystem::path data_dir;
    std::string port = "8776";
    /// The launch's access token, passed as KELVO_ENGINE_TOKEN; empty: none.
    std::string token;
};

/// One running shell per data folder: a lock in the log folder, taken before the log is touched.
class ShellInstance {
public:
    ShellInstance(const ShellInstance&) = delete;
    ShellInstance& operator=(const ShellInstance&) = delete;
    ~ShellInstance();

    /// Takes the lock for `data_dir`. Returns null when another shell holds it. When the folder cannot be
    /// made or locked there is nothing to protect (the run will have no log), so a holder without a lock is
    /// returned.
    static std::unique_ptr<ShellInstance> try_acquire(const std::filesystem::path& data_dir);

private:
    explicit ShellInstance(int fd) : fd_(fd) {}
    int fd_;
};

/// Moves the last run's log aside, opens a fresh one (folder 0700, file 0600), and starts the engine found
/// in `resource_dir`/engine with PORT, KRS_PARENT_WATCH, APP_DATA_DIR and the access token added to the
/// environment, standard input on a pipe the shell keeps open for its whole life, and output and errors
/// into the log, in a process group of its own. Never fails: a missing engine or a failed start is written
/// to the log and the state stays empty. Does not wait for the engine.
std::unique_ptr<EngineState> start_engine(const LaunchOptions& options);

/// Asks the engine to stop (SIGTERM, so that it ends its work in order) and waits up to `grace` for it, then
/// ends whatever is left of its process group (SIGKILL). Safe on an empty state and on one already stopped.
void stop_engine_on_exit(EngineState& state, std::chrono::milliseconds grace = std::chrono::seconds(5));

}  // namespace kelvo::shell
