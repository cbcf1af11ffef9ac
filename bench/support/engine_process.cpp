#include "support/engine_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace kelvo::bench {

const char* engine_program(const char* built) {
    const char* other = std::getenv("KELVO_BENCH_ENGINE");
    return other && *other ? other : built;
}

long status_kb(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    return -1;
}

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

Engine spawn_engine(const char* program, const std::filesystem::path& data_dir, bool drain_log) {
    int in[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> env = {"PORT=0", "KRS_PARENT_WATCH=1", "APP_DATA_DIR=" + data_dir.string()};
    for (char** e = environ; *e; ++e) {
        std::string_view kv(*e);
        if (kv.starts_with("PORT=") || kv.starts_with("KRS_PARENT_WATCH=") || kv.starts_with("APP_DATA_DIR=")) continue;
        env.emplace_back(kv);
    }
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(program), nullptr};
    Engine e;
    const int spawned = posix_spawn(&e.pid, program, &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(err[1]);
    if (spawned != 0) throw std::runtime_error("spawn");
    e.stdin_fd = in[1];
    e.stderr_fd = err[0];
    static const std::regex serving(R"(Serving on http://127\.0\.0\.1:(\d+))");
    std::string text;
    char buf[512];
    std::smatch m;
    while (!std::regex_search(text, m, serving)) {
        ssize_t n = read(e.stderr_fd, buf, sizeof buf);
        if (n <= 0) throw std::runtime_error("engine ended before serving: " + text);
        text.append(buf, static_cast<std::size_t>(n));
    }
    e.port = std::stoi(m[1]);
    if (drain_log) {
        std::thread([fd = e.stderr_fd] {
            char b[4096];
            while (read(fd, b, sizeof b) > 0) {
            }
            close(fd);
        }).detach();
        e.stderr_fd = -1;
    }
    return e;
}

void stop_engine(Engine& e) {
    close(e.stdin_fd);
    int status;
    waitpid(e.pid, &status, 0);
    if (e.stderr_fd >= 0) close(e.stderr_fd);
}

bool probe(int fd, std::string& scratch) {
    static constexpr std::string_view kProbe = "GET /api/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    static constexpr std::string_view kAnswerEnd = R"({"message":"Veltrane API"})";
    if (write(fd, kProbe.data(), kProbe.size()) != static_cast<ssize_t>(kProbe.size())) return false;
    scratch.clear();
    char buf[1024];
    while (!std::string_view(scratch).ends_with(kAnswerEnd)) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        scratch.append(buf, static_cast<std::size_t>(n));
    }
    return scratch.starts_with("HTTP/1.1 200");
}

int connect_to(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace kelvo::bench
