#pragma once
// The engine program started as its parent starts it, with pipes on its standard streams, and plain HTTP/1.1
// requests to it.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "access_token/access_token.hpp"

extern char** environ;

namespace kelvo::entry::harness {

namespace fs = std::filesystem;

// A running engine with pipes on its three standard streams.
class Engine {
public:
    Engine(const fs::path& data_dir, std::map<std::string, std::string> env_vars) {
        int in[2], out[2], err[2];
        EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        env_vars["APP_DATA_DIR"] = data_dir.string();
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string_view kv(*e);
            std::string name(kv.substr(0, kv.find('=')));
            if (name == "PORT" || name == "KRS_PARENT_WATCH" || name == "CORS_ORIGINS" ||
                name == access_token::environment_variable || env_vars.count(name)) {
                continue;
            }
            env.emplace_back(kv);
        }
        for (const auto& [k, v] : env_vars) {
            if (v != "<unset>") env.push_back(k + "=" + v);
        }
        std::vector<char*> envp;
        for (auto& s : env) envp.push_back(s.data());
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>(ENGINE_PROGRAM), nullptr};
        EXPECT_EQ(posix_spawn(&pid_, ENGINE_PROGRAM, &fa, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        stderr_ = err[0];
    }
    ~Engine() {
        if (pid_ > 0 && !exit_code_) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        for (int fd : {stdin_, stdout_, stderr_}) {
            if (fd >= 0) ::close(fd);
        }
    }

    // Reads standard error until the server says where it listens; nothing when the engine ends first.
    std::optional<int> wait_until_serving() {
        static const std::regex serving(R"(Serving on http://127\.0\.0\.1:(\d+))");
        while (true) {
            std::smatch m;
            if (std::regex_search(err_text_, m, serving)) return std::stoi(m[1]);
            if (!read_more(stderr_, err_text_)) return std::nullopt;
        }
    }
    // The rest of standard error, up to its end.
    const std::string& all_stderr() {
        while (read_more(stderr_, err_text_)) {
        }
        return err_text_;
    }
    std::string stdout_line() {
        std::string line;
        char c;
        while (::read(stdout_, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }
    void close_stdin() {
        ::close(stdin_);
        stdin_ = -1;
    }
    int wait() {
        if (exit_code_) return *exit_code_;
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return *exit_code_;
    }
    pid_t pid() const { return pid_; }

private:
    static bool read_more(int fd, std::string& into) {
        char buf[1024];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        into.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int stdin_ = -1, stdout_ = -1, stderr_ = -1;
    std::string err_text_;
    std::optional<int> exit_code_;
};

inline int connect_to(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
}

// Sends `request` as written and reads the answer until the engine closes the connection.
inline std::string send_raw(int port, const std::string& request) {
    int fd = connect_to(port);
    EXPECT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

inline std::string http_get(int port, const std::string& target) {
    return send_raw(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

// As a browser asks: the Host header names the port.
inline std::string http_get_at(int port, const std::string& target) {
    return send_raw(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n");
}

class EngineProcess : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kelvo-engine-XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

}  // namespace kelvo::entry::harness
