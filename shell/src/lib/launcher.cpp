#include "lib/launcher.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "access_token/access_token.hpp"
#include "datadir/data_dir.hpp"

namespace kelvo::shell {

namespace fs = std::filesystem;

namespace {

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string system_text(const std::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

// Rotates and opens the engine log; -1 when this run has no log.
int open_log(const fs::path& log_path) {
    if (!log_path.has_parent_path()) return -1;
    try {
        datadir::create_private_dir(log_path.parent_path());
    } catch (const std::exception&) {
        return -1;
    }
    std::error_code ignored;
    if (fs::exists(log_path, ignored)) fs::rename(log_path, fs::path(log_path).replace_filename("engine.previous.log"), ignored);
    // O_APPEND: the engine's two streams are copies of this descriptor, and whatever else writes to the
    // file, every line lands at its end.
    int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) ::fchmod(fd, 0600);
    return fd;
}

}  // namespace

fs::path shell_data_dir() { return datadir::resolve(datadir::HomeSource::shell); }

fs::path engine_log_file_path() { return shell_data_dir() / "logs" / "engine.log"; }

std::optional<fs::path> resource_dir() {
    std::error_code ec;
    fs::path program = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !program.has_parent_path()) return std::nullopt;
    return program.parent_path();
}

void log_line(int log_fd, std::string_view message) {
    if (log_fd >= 0) write_all(log_fd, "[shell] " + std::string(message) + "\n");
    write_all(STDERR_FILENO, "[kelvo-shell] " + std::string(message) + "\n");
}

std::string quoted_path(const fs::path& path) {
    std::string out = "\"";
    for (char c : path.native()) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

ShellInstance::~ShellInstance() {
    if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<ShellInstance> ShellInstance::try_acquire(const fs::path& data_dir) {
    const fs::path logs = data_dir / "logs";
    try {
        datadir::create_private_dir(logs);
    } catch (const std::exception&) {
        return std::unique_ptr<ShellInstance>(new ShellInstance(-1));
    }
    int fd = ::open((logs / ".shell.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unique_ptr<ShellInstance>(new ShellInstance(-1));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return nullptr;
        return std::unique_ptr<ShellInstance>(new ShellInstance(-1));
    }
    return std::unique_ptr<ShellInstance>(new ShellInstance(fd));
}

std::unique_ptr<EngineState> start_engine(const LaunchOptions& options) {
    auto state = std::make_unique<EngineState>();
    int log_fd = open_log(options.data_dir / "logs" / "engine.log");

    std::optional<fs::path> engine;
    if (options.resource_dir) {
        fs::path candidate = *options.resource_dir / "engine" / "kelvo-engine";
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) engine = candidate;
    }
    if (!engine) {
        log_line(log_fd, "No engine found: this build has no bundled engine/ folder and no source tree to fall "
                         "back to. Build installers with scripts/build-installer.");
    } else {
        process::SpawnOptions spawn;
        spawn.env = {{"PORT", options.port}, {"KRS_PARENT_WATCH", "1"}, {"APP_DATA_DIR", options.data_dir.string()}};
        // The environment of a process is readable only by its own user, unlike its command line.
        if (!options.token.empty()) spawn.env.emplace_back(access_token::environment_variable, options.token);
        spawn.cwd = engine->parent_path();
        // The engine reads this pipe to its end: the write end stays open (and uninherited) for the shell's
        // whole life, so the engine notices when the shell is gone, however it ended.
        spawn.stdin_pipe = true;
        spawn.stdout_sink = log_fd >= 0 ? process::Sink::to_fd(log_fd) : process::Sink::null();
        spawn.stderr_sink = spawn.stdout_sink;
        log_line(log_fd, "starting engine: " + quoted_path(*engine));
        try {
            state->child = process::Child::spawn({engine->string()}, spawn);
        } catch (const process::SpawnError& e) {
            log_line(log_fd, "failed to start engine: " + system_text(e.code()));
        } catch (const std::exception& e) {
            log_line(log_fd, std::string("failed to start engine: ") + e.what());
        }
    }
    if (log_fd >= 0) ::close(log_fd);
    return state;
}

void stop_engine_on_exit(EngineState& state, std::chrono::milliseconds grace) {
    std::lock_guard lock(state.mutex);
    if (state.child) state.child->terminate(grace);
}

}  // namespace kelvo::shell
