#include "entry/entry.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/system/system_error.hpp>

#include "access_token/access_token.hpp"
#include "autopilot/run_registry.hpp"
#include "datadir/data_dir.hpp"
#include "httpd/server.hpp"
#include "log/log.hpp"
#include "process/process.hpp"
#include "server/app.hpp"
#include "store/store.hpp"
#include "text/text.hpp"

namespace kelvo::entry {

namespace fs = std::filesystem;

namespace {

fs::path program_dir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::current_path() : exe.parent_path();
}

// Ends the process as soon as standard input reaches its end (or cannot be read): the parent that holds the
// other end of the pipe is gone. Nothing is cleaned up on purpose: every document write is atomic.
void start_parent_watch() {
    std::thread([] {
        char buf[4096];
        while (true) {
            ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
            if (n > 0) continue;
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        ::_exit(0);
    }).detach();
}

// Where the environment block the kernel handed the process lies (fields 50 and 51 of /proc/self/stat).
// /proc/<pid>/environ shows that memory for the life of the process, whatever unsetenv does to `environ`.
std::optional<std::pair<std::uintptr_t, std::uintptr_t>> original_environment_block() {
    std::ifstream in("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The program name (field 2) may hold spaces and parentheses; the fields after its last ')' do not.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    std::uintptr_t start = 0, end = 0;
    for (int number = 3; fields >> field; ++number) {
        if (number == 50) start = std::strtoull(field.c_str(), nullptr, 10);
        if (number == 51) {
            end = std::strtoull(field.c_str(), nullptr, 10);
            break;
        }
    }
    if (start == 0 || end <= start) return std::nullopt;
    return std::pair{start, end};
}

// The launch's token, taken out of the environment so that no program the engine starts inherits it, and
// overwritten where the kernel first put it, so that it cannot be read back from /proc either.
std::string take_access_token() {
    char* value = std::getenv(access_token::environment_variable);
    std::string token = value ? value : "";
    ::unsetenv(access_token::environment_variable);
    if (value) {
        char* entry = value - std::strlen(access_token::environment_variable) - 1;
        const auto at = reinterpret_cast<std::uintptr_t>(entry);
        // Only the kernel's block is ours to overwrite; a value set later lives in memory the C library owns.
        if (auto block = original_environment_block(); block && at >= block->first && at < block->second) {
            std::memset(entry, 0, std::min<std::uintptr_t>(std::strlen(entry), block->second - at));
        }
    }
    return token;
}

}  // namespace

std::optional<long long> parse_port(std::string_view text) {
    text = text::strip(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    long long value = 0;
    bool last_digit = false;
    for (char c : text) {
        if (c == '_') {
            if (!last_digit) return std::nullopt;
            last_digit = false;
            continue;
        }
        if (c < '0' || c > '9') return std::nullopt;
        // Anything this large is no port; keep the value from overflowing and let the bind refuse it.
        value = std::min<long long>(value * 10 + (c - '0'), 1'000'000'000LL);
        last_digit = true;
    }
    if (!last_digit) return std::nullopt;
    return negative ? -value : value;
}

int run() {
    // The launch token lives in this process's memory from here on.
    process::keep_memory_private();
    std::signal(SIGPIPE, SIG_IGN);
    httpd::configure_heap();
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    auto logger = log::get("entry");
    // Taken before any other thread exists: the environment is not safe to change once one does.
    const std::string launch_token = take_access_token();

    // Loading: one engine per data folder, decided before anything in it is read. The loop outlives the
    // application, whose module state may post to it until destroyed.
    fs::path data_dir;
    std::unique_ptr<datadir::InstanceLock> lock;
    // The store completes its writes on the loop, so the loop comes first and goes last; the application,
    // whose routes use the store and the run registry, goes first.
    boost::asio::io_context io(1);
    // Caught from here on, so that no stop request ends the process before its shutdown can run; they are
    // answered once the server runs.
    boost::asio::signal_set interrupt(io, SIGINT, SIGTERM);
    std::unique_ptr<store::Store> store;
    autopilot::RunRegistry runs;
    std::unique_ptr<httpd::App> app;
    std::shared_ptr<api::Config::YouTubeWork> youtube;
    const char* port_env = std::getenv("PORT");
    const std::string port_text = port_env ? port_env : "8776";
    const std::optional<long long> port = parse_port(port_text);
    try {
        data_dir = datadir::resolve();
        lock = datadir::InstanceLock::try_acquire(data_dir);
        if (!lock) {
            logger->error("Another engine is already running with the data folder {}; this one stops.",
                          data_dir.string());
            log::flush_all();
            return 1;
        }
        server::Config config;
        config.data_dir = data_dir;
        config.storage_dir = store::prepare_data_dir(data_dir).storage_dir;
        store = std::make_unique<store::Store>(data_dir, io.get_executor());
        config.store = store.get();
        config.runs = &runs;
        config.frontend_build = server::frontend_build_for(program_dir());
        config.cors_origins = server::cors_origins_from_environment(port && *port > 0 && *port < 65536 ? int(*port) : 8776);
        config.loop = io.get_executor();
        config.access_token = launch_token;
        if (config.access_token.empty()) {
            logger->warn("No access token was given ({} is not set): any program on this computer can use "
                         "this engine.", access_token::environment_variable);
        }
        app = server::assemble(config);
        youtube = config.youtube;
    } catch (const std::exception& e) {
        logger->error("The engine could not load: {}", e.what());
        log::flush_all();
        return 1;
    }

    if (const char* watch = std::getenv("KRS_PARENT_WATCH"); watch && std::string_view(watch) == "1") {
        start_parent_watch();
    }

    if (!port) {
        logger->error("PORT must be a whole number, not '{}'.", port_text);
        log::flush_all();
        return 1;
    }

    httpd::server_log("INFO", "Started server process [" + std::to_string(::getpid()) + "]");
    httpd::server_log("INFO", "Waiting for application startup.");
    std::exception_ptr startup_error;
    bool started = false;
    boost::asio::co_spawn(io, app->run_startup(), [&](std::exception_ptr e) {
        startup_error = e;
        started = true;
    });
    io.run();
    io.restart();
    if (startup_error || !started) {
        try {
            if (startup_error) std::rethrow_exception(startup_error);
        } catch (const std::exception& e) {
            httpd::server_log("ERROR", std::string("Start-up failed: ") + e.what());
        } catch (...) {
        }
        httpd::server_log("ERROR", "Application startup failed. Exiting.");
        return 3;
    }
    httpd::server_log("INFO", "Application startup complete.");

    httpd::Server server(io, *app);
    const std::string where = "('127.0.0.1', " + std::to_string(*port) + ")";
    if (*port < 0 || *port > 65535) {
        httpd::server_log("ERROR", "error while attempting to bind on address " + where + ": port must be 0-65535");
        return 1;
    }
    try {
        server.listen("127.0.0.1", static_cast<std::uint16_t>(*port));
    } catch (const boost::system::system_error& e) {
        httpd::server_log("ERROR", "[Errno " + std::to_string(e.code().value()) +
                                       "] error while attempting to bind on address " + where + ": " +
                                       e.code().message());
        return 1;
    }
    server.start();
    // Started only now: the start-up run above lasts until the loop has no work left, and this never ends.
    if (youtube->watch) boost::asio::co_spawn(io, youtube->watch(), boost::asio::detached);
    httpd::server_log("INFO", "Serving on http://127.0.0.1:" + std::to_string(server.port()) +
                                  " (Press CTRL+C to quit)");

    // Ctrl+C, or the termination that service managers and the desktop send: stop accepting, let open
    // requests finish, then end normally. One that came earlier is answered now.
    interrupt.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec) return;
        httpd::server_log("INFO", "Shutting down");
        server.shutdown([&io] { io.stop(); });
    });
    io.run();
    httpd::server_log("INFO", "Finished server process [" + std::to_string(::getpid()) + "]");
    return 0;
}

}  // namespace kelvo::entry
