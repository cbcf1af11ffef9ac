#include "process/process.hpp"

#include "text/text.hpp"
#include "sys/unique_fd.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kelvo::process {
namespace {

namespace fs = std::filesystem;

std::error_code errno_code(int err) { return {err, std::generic_category()}; }

// glibc declares pidfd_open without C linkage for C++ callers; the system call itself is stable.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

using Fd = sys::UniqueFd;

// Descriptors handed to the child sit above the standard three, so that moving them onto 0, 1 and 2 in the
// child can never overwrite one that is still to be moved.
Fd above_std(int fd) {
    if (fd >= 3) return Fd(fd);
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int err = errno;
    ::close(fd);
    if (moved < 0) throw SpawnError(errno_code(err), "Could not prepare a descriptor for a child process");
    return Fd(moved);
}

std::pair<Fd, Fd> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw SpawnError(errno_code(errno), "Could not create a pipe");
    Fd r = above_std(fds[0]);
    Fd w = above_std(fds[1]);
    return {std::move(r), std::move(w)};
}

Fd open_null() {
    int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) throw SpawnError(errno_code(errno), "Could not open /dev/null");
    return above_std(fd);
}

Fd dup_above_std(int fd) {
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) throw SpawnError(errno_code(errno), "Could not duplicate a descriptor for the child");
    return Fd(copy);
}

bool is_executable_file(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return ::access(p.c_str(), X_OK) == 0;
}

// Everything the forked child needs, prepared before the fork: after it only async-signal-safe calls are
// allowed, so no allocation happens there.
struct Launch {
    std::vector<std::string> argv_text;
    std::vector<char*> argv;
    std::vector<std::string> env_text;
    std::vector<char*> envp;
    std::string cwd;
    int in = -1, out = -1, err = -1;
    int report = -1;  // write end of the exec-failure pipe
    bool death_signal = false;
    pid_t parent = 0;
};

struct ChildFailure {
    int stage;
    int err;
};

[[noreturn]] void child_fail(int report, int stage) {
    ChildFailure f{stage, errno};
    [[maybe_unused]] auto n = ::write(report, &f, sizeof f);
    ::_exit(127);
}

// Runs in the forked child.
[[noreturn]] void child_main(const Launch& l) {
    if (l.death_signal) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(l.report, 1);
        // The parent may have ended between the fork and the prctl; then the signal never comes.
        if (::getppid() != l.parent) ::_exit(127);
    }
    if (::setpgid(0, 0) != 0) child_fail(l.report, 2);

    // Ignored dispositions and the signal mask survive exec; the program must start with the defaults.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    ::sigaction(SIGXFSZ, &dfl, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    if (::dup2(l.in, 0) < 0 || ::dup2(l.out, 1) < 0 || ::dup2(l.err, 2) < 0) child_fail(l.report, 3);
    if (!l.cwd.empty() && ::chdir(l.cwd.c_str()) != 0) child_fail(l.report, 4);

    // Everything above the standard three ends at exec; the failure pipe stays usable until then.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        long max_fd = ::sysconf(_SC_OPEN_MAX);
        if (max_fd < 0 || max_fd > 1 << 20) max_fd = 1 << 20;
        for (int fd = 3; fd < max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::execve(l.argv[0], l.argv.data(), l.envp.data());
    child_fail(l.report, 5);
}

// A thread that lives as long as the process and does the forks of children that must die with it.
class Launcher {
public:
    static Launcher& instance() {
        // Never destroyed: the thread must outlive every static destructor.
        static Launcher* launcher = new Launcher;
        return *launcher;
    }

    template <typename F>
    auto submit(F f) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        {
            std::lock_guard lock(mutex_);
            jobs_.emplace_back([t = std::make_shared<decltype(task)>(std::move(task))] { (*t)(); });
        }
        cv_.notify_one();
        return result.get();
    }

private:
    Launcher() {
        std::thread([this] {
            for (;;) {
                std::function<void()> job;
                {
                    std::unique_lock lock(mutex_);
                    cv_.wait(lock, [this] { return !jobs_.empty(); });
                    job = std::move(jobs_.front());
                    jobs_.pop_front();
                }
                job();
            }
        }).detach();
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
};

std::pair<pid_t, int> fork_child(const Launch& l) {
    pid_t pid = ::fork();
    if (pid == 0) child_main(l);
    return {pid, pid < 0 ? errno : 0};
}

int returncode_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1;
}

const char* stage_text(int stage) {
    switch (stage) {
        case 1: return "could not tie the child to its parent";
        case 2: return "could not give the child its own process group";
        case 3: return "could not set up the child's standard streams";
        case 4: return "could not enter the working folder";
        default: return "could not execute the program";
    }
}

}  // namespace

std::optional<fs::path> find_program(std::string_view name, std::span<const fs::path> tool_dirs) {
    if (name.empty()) return std::nullopt;
    fs::path given(name);
    if (given.is_absolute()) return is_executable_file(given) ? std::optional(given) : std::nullopt;
    if (name.find('/') != std::string_view::npos) return std::nullopt;

    for (const auto& dir : tool_dirs) {
        if (!dir.is_absolute()) continue;
        if (auto p = dir / given; is_executable_file(p)) return p;
    }
    const char* path_var = std::getenv("PATH");
    std::string_view rest = path_var ? path_var : "";
    while (true) {
        auto colon = rest.find(':');
        std::string_view entry = rest.substr(0, colon);
        if (!entry.empty() && entry.front() == '/') {
            if (auto p = fs::path(entry) / given; is_executable_file(p)) return p;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

Child Child::spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
    if (argv.empty()) throw std::invalid_argument("A child process needs a program");
    if (argv[0].empty() || argv[0].front() != '/')
        throw std::invalid_argument("A child process needs the program's absolute path");

    Launch l;
    l.argv_text = argv;
    for (auto& a : l.argv_text) l.argv.push_back(a.data());
    l.argv.push_back(nullptr);

    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& [key, value] : options.env) replaced = replaced || key == name;
        if (!replaced) l.env_text.emplace_back(entry);
    }
    for (const auto& [key, value] : options.env) l.env_text.push_back(key + "=" + value);
    for (auto& e : l.env_text) l.envp.push_back(e.data());
    l.envp.push_back(nullptr);
    l.cwd = options.cwd.string();

    Fd null_fd = open_null();
    Fd in_r, in_w, out_r, out_w, err_r, err_w;
    if (options.stdin_pipe) std::tie(in_r, in_w) = make_pipe();
    else if (options.stdin_fd >= 0) in_r = dup_above_std(options.stdin_fd);
    auto sink_fd = [&](const Sink& sink, Fd& read_end, Fd& child_end) {
        switch (sink.kind) {
            case Sink::Kind::null: return null_fd.get();
            case Sink::Kind::pipe: std::tie(read_end, child_end) = make_pipe(); return child_end.get();
            case Sink::Kind::fd: child_end = dup_above_std(sink.fd); return child_end.get();
        }
        return null_fd.get();
    };
    l.in = in_r.get() >= 0 ? in_r.get() : null_fd.get();
    l.out = sink_fd(options.stdout_sink, out_r, out_w);
    l.err = sink_fd(options.stderr_sink, err_r, err_w);

    auto [report_r, report_w] = make_pipe();
    l.report = report_w.get();
    l.death_signal = options.die_with_parent;
    l.parent = ::getpid();

    auto [pid, fork_err] = options.die_with_parent ? Launcher::instance().submit([&l] { return fork_child(l); })
                                                   : fork_child(l);
    if (pid < 0) throw SpawnError(errno_code(fork_err), "Could not start " + argv[0]);

    // The child's copies are its own now; closing ours lets the failure pipe report end of file at exec.
    report_w.reset();
    in_r.reset();
    out_w.reset();
    err_w.reset();
    null_fd.reset();

    ChildFailure failure{};
    ssize_t n;
    do n = ::read(report_r.get(), &failure, sizeof failure);
    while (n < 0 && errno == EINTR);
    if (n > 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        throw SpawnError(errno_code(failure.err), "Could not start " + argv[0] + ": " + stage_text(failure.stage));
    }

    Child child;
    child.pid_ = pid;
    child.pidfd_ = open_pidfd(pid);
    if (child.pidfd_ < 0) {
        int err = errno;
        child.kill_group();
        child.wait();
        throw SpawnError(errno_code(err), "Could not watch " + argv[0]);
    }
    ::fcntl(child.pidfd_, F_SETFD, FD_CLOEXEC);
    child.stdin_fd_ = in_w.release();
    child.stdout_fd_ = out_r.release();
    child.stderr_fd_ = err_r.release();
    return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      stderr_fd_(std::exchange(other.stderr_fd_, -1)),
      returncode_(std::exchange(other.returncode_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        this->~Child();
        new (this) Child(std::move(other));
    }
    return *this;
}

Child::~Child() {
    if (pid_ > 0 && !returncode_) {
        kill_group();
        wait();
    }
    close_all();
}

void Child::close_all() noexcept {
    for (int* fd : {&pidfd_, &stdin_fd_, &stdout_fd_, &stderr_fd_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

void Child::close_stdin() noexcept {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    stdin_fd_ = -1;
}

void Child::kill_group(int signal) noexcept {
    // Only while the child is unreaped: its pid (and so its group id) cannot have been given to another
    // process yet.
    if (pid_ <= 0 || returncode_) return;
    ::killpg(pid_, signal);
    ::kill(pid_, signal);
}

void Child::reap(int status) noexcept { returncode_ = returncode_of(status); }

std::optional<int> Child::try_wait() {
    if (returncode_ || pid_ <= 0) return returncode_;
    int status = 0;
    pid_t r;
    do r = ::waitpid(pid_, &status, WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r == pid_) reap(status);
    return returncode_;
}

int Child::wait() {
    if (returncode_ || pid_ <= 0) return returncode_.value_or(-1);
    int status = 0;
    pid_t r;
    do r = ::waitpid(pid_, &status, 0);
    while (r < 0 && errno == EINTR);
    if (r == pid_) reap(status);
    else returncode_ = -1;
    return *returncode_;
}

std::optional<int> Child::wait_for(std::chrono::milliseconds timeout) {
    if (returncode_ || pid_ <= 0) return returncode_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto rc = try_wait()) return rc;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{pidfd_, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    }
}

int Child::terminate(std::chrono::milliseconds grace) {
    if (returncode_ || pid_ <= 0) return returncode_.value_or(-1);
    ::kill(pid_, SIGTERM);
    // Waited for without reaping: until the group is killed below, its id must stay the child's.
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{pidfd_, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
        if (ready > 0 || (ready < 0 && errno != EINTR)) break;
    }
    kill_group(SIGKILL);
    return wait();
}

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
    SpawnOptions so;
    so.env = options.env;
    so.cwd = options.cwd;
    so.stdin_pipe = options.input.has_value();
    so.stdin_fd = options.input ? -1 : options.input_fd;
    so.stdout_sink = Sink::pipe();
    so.stderr_sink = Sink::pipe();
    so.die_with_parent = options.die_with_parent;

    // A child that stops reading its input must give this thread EPIPE, not a process-ending SIGPIPE.
    sigset_t pipe_set, old_mask, pending_before;
    ::sigemptyset(&pipe_set);
    ::sigaddset(&pipe_set, SIGPIPE);
    ::sigpending(&pending_before);
    bool guard_pipe = options.input.has_value();
    if (guard_pipe) ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);

    RunResult result;
    try {
        Child child = Child::spawn(argv, so);
        using clock = std::chrono::steady_clock;
        std::optional<clock::time_point> deadline;
        if (options.timeout) deadline = clock::now() + *options.timeout;
        auto ms_left = [&]() -> int {
            if (!deadline) return -1;
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - clock::now()).count();
            return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
        };

        int in = child.stdin_fd();
        std::string_view input = options.input ? std::string_view(*options.input) : std::string_view();
        if (in >= 0) {
            ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
            if (input.empty()) {
                child.close_stdin();
                in = -1;
            }
        }
        int out = child.stdout_fd(), err = child.stderr_fd();
        std::string buffer(65536, '\0');

        while (in >= 0 || out >= 0 || err >= 0) {
            pollfd fds[3];
            nfds_t n = 0;
            if (in >= 0) fds[n++] = {in, POLLOUT, 0};
            if (out >= 0) fds[n++] = {out, POLLIN, 0};
            if (err >= 0) fds[n++] = {err, POLLIN, 0};
            int ready = ::poll(fds, n, ms_left());
            if (ready < 0) {
                if (errno == EINTR) continue;
                throw std::system_error(errno_code(errno), "poll");
            }
            if (ready == 0) {
                child.kill_group();
                result.timed_out = true;
                break;
            }
            for (nfds_t i = 0; i < n; ++i) {
                if (fds[i].revents == 0) continue;
                if (fds[i].fd == in) {
                    ssize_t w = ::write(in, input.data(), std::min<size_t>(input.size(), 65536));
                    if (w > 0) input.remove_prefix(static_cast<size_t>(w));
                    if ((w < 0 && errno != EAGAIN && errno != EINTR) || input.empty()) {
                        child.close_stdin();
                        in = -1;
                    }
                    continue;
                }
                ssize_t r = ::read(fds[i].fd, buffer.data(), buffer.size());
                if (r > 0) {
                    (fds[i].fd == out ? result.out : result.err).append(buffer.data(), static_cast<size_t>(r));
                } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                    // The descriptor stays open in the child object until it goes away; only stop polling it.
                    (fds[i].fd == out ? out : err) = -1;
                }
            }
        }

        if (!result.timed_out && deadline) {
            // Both outputs ended, but the child may go on running without them.
            if (!child.wait_for(std::chrono::milliseconds(ms_left()))) {
                child.kill_group();
                result.timed_out = true;
            }
        }
        result.returncode = child.wait();
    } catch (...) {
        if (guard_pipe) ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
        throw;
    }

    if (guard_pipe) {
        sigset_t pending;
        ::sigpending(&pending);
        if (::sigismember(&pending, SIGPIPE) && !::sigismember(&pending_before, SIGPIPE)) {
            timespec zero{0, 0};
            ::sigtimedwait(&pipe_set, nullptr, &zero);
        }
        ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    }

    if (!options.raw_output) {
        result.out = text::decode_lossy(result.out);
        result.err = text::decode_lossy(result.err);
    }
    return result;
}

void ignore_sigpipe() {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ign, nullptr);
}

void keep_memory_private() { ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

}  // namespace kelvo::process
