// The engine program from outside: time from process start to the first answered GET /api/, and GET /api/
// answered per second over keep-alive connections from this (second) process.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Engine {
    pid_t pid = -1;
    int stdin_fd = -1, stderr_fd = -1;
    int port = 0;
};

// Starts the engine on a free port with the parent watch on; its data folder is `data_dir`.
Engine spawn_engine(const fs::path& data_dir) {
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
    char* argv[] = {const_cast<char*>(ENGINE_PROGRAM), nullptr};
    Engine e;
    if (posix_spawn(&e.pid, ENGINE_PROGRAM, &fa, nullptr, argv, envp.data()) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(err[1]);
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
    return e;
}

void stop_engine(Engine& e) {
    close(e.stdin_fd);
    int status;
    waitpid(e.pid, &status, 0);
    close(e.stderr_fd);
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

constexpr std::string_view kProbe = "GET /api/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
constexpr std::string_view kAnswerEnd = R"({"message":"Veltrane API"})";

// Sends one probe on a keep-alive connection and reads its whole answer.
bool probe(int fd, std::string& scratch) {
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

fs::path temp_dir() {
    char tmpl[] = "/tmp/kelvo-bench-XXXXXX";
    return mkdtemp(tmpl);
}

// Process start to the first 200 answer of GET /api/, with a fresh data folder each time.
void BM_StartToFirstAnswer(benchmark::State& state) {
    fs::path dir = temp_dir();
    std::string scratch;
    for (auto _ : state) {
        Engine e = spawn_engine(dir);
        int fd = connect_to(e.port);
        if (fd < 0 || !probe(fd, scratch)) state.SkipWithError("probe failed");
        close(fd);
        state.PauseTiming();
        stop_engine(e);
        fs::remove_all(dir / "storage");
        state.ResumeTiming();
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_StartToFirstAnswer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

Engine* shared_engine = nullptr;

// GET /api/ over one keep-alive connection per client thread.
void BM_ProbeRequests(benchmark::State& state) {
    int fd = connect_to(shared_engine->port);
    std::string scratch;
    for (auto _ : state) {
        if (!probe(fd, scratch)) {
            state.SkipWithError("probe failed");
            break;
        }
    }
    close(fd);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProbeRequests)->UseRealTime()->Threads(1)->Threads(4)->Threads(16);

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    fs::path dir = temp_dir();
    Engine e = spawn_engine(dir);
    shared_engine = &e;
    benchmark::RunSpecifiedBenchmarks();
    stop_engine(e);
    fs::remove_all(dir);
    benchmark::Shutdown();
    return 0;
}
