#pragma once
// Tries what any other program of the same user could do to a running program: open its memory through
// /proc/<pid>/mem. Root may read every process's memory (CAP_SYS_PTRACE), so when the tests run as root the
// program and the reader both run as an unprivileged user instead; the reader is the program's parent, so
// that no ptrace scope rule (Yama) decides in place of the program's own setting.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::testing {

/// The user the reading runs as when the tests run as root (nobody on Debian).
inline constexpr uid_t unprivileged_id = 65534;

struct MemoryReading {
    /// Why the reading could not be made; empty when it was.
    std::string setup_error;
    /// 0 when the reader could open the memory of a plain program of the same user (the check works here),
    /// else the error number.
    int control_errno = -1;
    /// 0 when the reader could open the program's memory, else the error number.
    int target_errno = -1;
    /// What the program wrote on its standard output and error until it was ready (or ended).
    std::string output;
};

namespace detail {

inline pid_t spawn_in_own_group(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                int stdin_fd, int output_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
    posix_spawn_file_actions_adddup2(&actions, output_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, output_fd, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, &attributes, args.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return pid;
}

inline int open_memory_of(pid_t pid) {
    int fd = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
}

// Reads `fd` into `seen` until it holds `text`; false when the output ends first.
inline bool read_until(int fd, std::string_view text, std::string& seen) {
    char buffer[4096];
    while (seen.find(text) == std::string::npos) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

inline void end_group(pid_t pid) {
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Writes `text` to the forked reader's answer and ends the reader.
[[noreturn]] inline void answer_and_exit(int answer_fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(answer_fd, text.data(), text.size());
        if (n <= 0) break;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    ::_exit(0);
}

// Runs in the forked reader; answers one line "<control> <target>\n" or "setup: <reason>\n", then the output.
[[noreturn]] inline void read_as_reader(int answer_fd, const std::vector<std::string>& argv,
                                        const std::vector<std::string>& env, std::string_view ready) {
    auto answer = [answer_fd](const std::string& text) { answer_and_exit(answer_fd, text); };
    const uid_t id = unprivileged_id;
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(id, id, id) != 0 || ::setresuid(id, id, id) != 0)) {
        answer(std::string("setup: the tests run as root and cannot become an unprivileged user (") +
               std::strerror(errno) + ")\n");
    }
    int input[2], output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) answer("setup: no pipes\n");
    // Both are read from only once they have said so: until a program runs its own code, its memory still
    // has the settings of the process that started it.
    pid_t target = spawn_in_own_group(argv, env, input[0], output[1]);
    ::close(output[1]);
    if (target < 0) answer("setup: " + argv[0] + " could not be started\n");
    std::string seen;
    if (!read_until(output[0], ready, seen)) {
        end_group(target);
        answer("setup: the program ended before it was ready\n" + seen);
    }
    int control_output[2];
    if (::pipe2(control_output, O_CLOEXEC) != 0) answer("setup: no pipes\n");
    pid_t plain = spawn_in_own_group({"/bin/sh", "-c", "echo ready; read line"}, env, input[0], control_output[1]);
    ::close(control_output[1]);
    std::string said;
    const int control = plain > 0 && read_until(control_output[0], "ready", said) ? open_memory_of(plain) : ENOENT;
    if (plain > 0) end_group(plain);
    const int result = open_memory_of(target);
    end_group(target);
    answer_and_exit(answer_fd, std::to_string(control) + " " + std::to_string(result) + "\n" + seen);
}

}  // namespace detail

/// Starts `argv` (an absolute program path first) with exactly `env` and standard input on a pipe that stays
/// open; once its output holds `ready`, opens the memory of a plain program of the same user (the control)
/// and then the program's; the program's process group is then killed. As root, program and reader run as
/// `unprivileged_id`, and each of `owned` (folders and files the program uses) is handed to that user first.
inline MemoryReading read_memory_as_same_user(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                              std::string_view ready, const std::vector<std::filesystem::path>& owned) {
    MemoryReading reading;
    if (::geteuid() == 0) {
        for (const auto& root : owned) {
            std::error_code ec;
            if (::lchown(root.c_str(), unprivileged_id, unprivileged_id) != 0) {
                reading.setup_error = "cannot hand " + root.string() + " to an unprivileged user";
                return reading;
            }
            if (!std::filesystem::is_directory(root, ec)) continue;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(root, ec)) {
                (void)::lchown(entry.path().c_str(), unprivileged_id, unprivileged_id);
            }
        }
    }
    int answer[2];
    if (::pipe2(answer, O_CLOEXEC) != 0) {
        reading.setup_error = "no pipe";
        return reading;
    }
    pid_t reader = ::fork();
    if (reader == 0) {
        ::close(answer[0]);
        detail::read_as_reader(answer[1], argv, env, ready);
    }
    ::close(answer[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(answer[0], buffer, sizeof buffer)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(answer[0]);
    while (reader > 0 && ::waitpid(reader, nullptr, 0) < 0 && errno == EINTR) {
    }
    const std::string first = text.substr(0, text.find('\n'));
    reading.output = text.find('\n') == std::string::npos ? "" : text.substr(text.find('\n') + 1);
    if (reader < 0 || first.empty()) {
        reading.setup_error = "the reader ended without an answer";
    } else if (first.rfind("setup: ", 0) == 0) {
        reading.setup_error = first.substr(7);
    } else {
        reading.control_errno = std::stoi(first);
        reading.target_errno = std::stoi(first.substr(first.find(' ') + 1));
    }
    return reading;
}

}  // namespace kelvo::testing
