#pragma once
// Child processes for the engine and the shell. Programs are started from an argument vector (never a shell
// string) by absolute path, in a process group of their own, with every descriptor except their three
// standard streams closed, so that no child keeps the engine's port or the shell's life-line pipe.
//
// The process must not reap children it did not start through this layer (no SIGCHLD set to SIG_IGN, no
// waitpid(-1, ...)), or exit statuses are lost. The engine ignores SIGPIPE (`ignore_sigpipe`); children get
// the default disposition back.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace kelvo::process {

/// The program `name` as an absolute path. An absolute `name` is taken as it is; a bare name (no "/") is
/// looked up in each of `tool_dirs` in order, then in each absolute entry of PATH (relative and empty
/// entries are skipped). A candidate counts only when it is a regular file (after links) with an execute
/// bit the caller may use. A relative name with a "/" is never resolved. Returns nullopt when nothing fits.
std::optional<std::filesystem::path> find_program(std::string_view name,
                                                  std::span<const std::filesystem::path> tool_dirs = {});

/// Environment additions: each pair replaces the variable of that name in the parent's environment or adds
/// it. The rest of the parent's environment is passed on unchanged.
using EnvAdditions = std::vector<std::pair<std::string, std::string>>;

/// Where a child's standard output or standard error goes.
struct Sink {
    enum class Kind { null, pipe, fd };
    Kind kind = Kind::null;
    int fd = -1;  ///< only for Kind::fd; the caller keeps ownership, the child gets a copy

    static Sink null() { return {Kind::null, -1}; }
    static Sink pipe() { return {Kind::pipe, -1}; }
    static Sink to_fd(int fd) { return {Kind::fd, fd}; }
};

/// How a long-lived child is started.
struct SpawnOptions {
    EnvAdditions env;
    /// Working folder of the child; empty keeps the parent's.
    std::filesystem::path cwd;
    /// false: standard input is /dev/null. true: a pipe whose write end the parent keeps (close-on-exec, so
    /// no other child inherits it); closing it gives the child end of input.
    bool stdin_pipe = false;
    /// Without `stdin_pipe`: when not -1, standard input is a copy of this descriptor (the caller keeps it), so a
    /// child can read a file the caller opened, and only that file.
    int stdin_fd = -1;
    Sink stdout_sink = Sink::null();
    Sink stderr_sink = Sink::null();
    /// The child gets SIGKILL when this process ends (PR_SET_PDEATHSIG). The fork then happens on a thread
    /// that lives as long as the process, because the signal follows the forking thread, not the process.
    bool die_with_parent = false;
};

/// The program could not be started (not found, not executable, a bad working folder...). `code()` holds
/// the system's reason.
class SpawnError : public std::system_error {
public:
    SpawnError(std::error_code code, const std::string& what) : std::system_error(code, what) {}
};

/// A started child and its process group (the group id is the child's pid). Move-only. Destroying a child
/// that has not been waited for kills its group and reaps it. Not thread-safe: one owner at a time.
class Child {
public:
    /// Starts `argv[0]` (an absolute path; see `find_program`) with `argv` as its arguments. Throws
    /// SpawnError when the program cannot be started and std::invalid_argument for an empty vector or a
    /// program path that is not absolute.
    static Child spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const noexcept { return pid_; }

    /// A descriptor that becomes readable when the child has ended (a pidfd), for poll or an event loop.
    int exit_fd() const noexcept { return pidfd_; }

    /// Write end of the child's standard input (-1 when not piped or already closed).
    int stdin_fd() const noexcept { return stdin_fd_; }
    /// Read ends of the piped outputs (-1 when not piped).
    int stdout_fd() const noexcept { return stdout_fd_; }
    int stderr_fd() const noexcept { return stderr_fd_; }

    /// Closes the parent's end of the standard-input pipe, so the child reads end of input.
    void close_stdin() noexcept;

    /// Sends `signal` to every process of the child's group. Safe until the child is reaped; a no-op after.
    void kill_group(int signal = SIGKILL) noexcept;

    /// The child's return code once it has ended, without blocking: the exit status, or minus the signal
    /// number that ended it. nullopt while it runs.
    std::optional<int> try_wait();

    /// Blocks until the child ends; returns its return code as `try_wait` does.
    int wait();

    /// Blocks until the child ends or `timeout` passes; nullopt on time-out (the child keeps running).
    std::optional<int> wait_for(std::chrono::milliseconds timeout);

    /// Asks the child alone to end (SIGTERM), so that it can stop in order, and gives it up to `grace`; then
    /// kills what is left of its group (SIGKILL) and reaps the child. Returns its return code as `wait` does.
    int terminate(std::chrono::milliseconds grace);

private:
    Child() = default;
    void reap(int status) noexcept;
    void close_all() noexcept;

    pid_t pid_ = -1;
    int pidfd_ = -1;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    int stderr_fd_ = -1;
    std::optional<int> returncode_;
};

/// How a program is run to completion.
struct RunOptions {
    EnvAdditions env;
    std::filesystem::path cwd;
    /// Written to the child's standard input, which is then closed; without it standard input is /dev/null.
    std::optional<std::string> input;
    /// Without `input`: when not -1, standard input is a copy of this descriptor (see SpawnOptions::stdin_fd).
    int input_fd = -1;
    /// After this long the whole process group is killed and the result says `timed_out`. None: no limit.
    std::optional<std::chrono::milliseconds> timeout;
    bool die_with_parent = false;
    /// Keep the outputs as raw bytes instead of decoding them.
    bool raw_output = false;
};

struct RunResult {
    /// The exit status, or minus the signal number that ended the child (SIGKILL after a time-out).
    int returncode = 0;
    bool timed_out = false;
    /// Standard output and standard error, UTF-8 with every undecodable sequence replaced by U+FFFD (unless
    /// `raw_output`). Line ends are left as the program wrote them.
    std::string out;
    std::string err;
};

/// Runs `argv` to completion, draining standard output and error together, and blocks the calling thread
/// meanwhile (run it on a worker thread, never on the event loop). Output is read until both streams reach
/// their end, so a grandchild that keeps them open keeps the call waiting, up to the time-out. Throws as
/// `Child::spawn` does.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

/// Sets SIGPIPE to be ignored for the whole process, so a write to a closed pipe or socket fails with
/// EPIPE instead of ending the program.
void ignore_sigpipe();

/// Marks this process as not dumpable: no core file, and no other process of the same user may trace it or
/// read its memory (/proc/<pid>/mem, environ, maps). The secrets it holds stay in it. Programs it starts get
/// the default back when they load. Call first thing in main, before any secret is read.
void keep_memory_private();

}  // namespace kelvo::process
