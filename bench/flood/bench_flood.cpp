// A flood of connections that open and close at once, against an engine started with an access token, the
// engine and the flooding threads sharing one core (the token's holder and the sampler run elsewhere). Each
// round starts a fresh engine and, for `seconds`, floods it from `tasks` threads while the holder asks
// GET /api/projects with the token on a fresh connection every 200 ms; it prints the connections opened, the
// engine's peak resident memory (VmHWM) and most open descriptors, and how many of the holder's requests were
// answered 200 and how long the slowest one took (connect, request, whole answer).
// Every flood is bounded: by its time, by a count of connections, and by the engine's memory (a round whose
// engine passes 3 GB stops there and says so).
// Run: build/bench/bench_flood [rounds [seconds [tasks [core]]]]; defaults 10, 10, 64 and the last core this
// process may use. KELVO_BENCH_ENGINE=<program> measures another engine.
#include "support/engine_process.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace kelvo::bench;
using Clock = std::chrono::steady_clock;

constexpr long kRunawayKb = 3l << 20;            // a round stops when the engine holds this much
constexpr long kMostConnections = 2'000'000;     // per round, whatever the time
constexpr int kHolderPatienceSeconds = 10;       // a request of the holder not answered by then counts as lost
constexpr auto kHolderEvery = std::chrono::milliseconds(200);
const std::string kToken = "bench-launch-token-0123456789abcdefghijklmnopq";

void set_timeouts(int fd, int seconds) {
    timeval t{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);  // bounds connect as well
}

int count_descriptors(pid_t pid) {
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!dir) return -1;
    int n = 0;
    while (::readdir(dir)) ++n;
    ::closedir(dir);
    return n - 2;
}

// One request of the holder: connect, ask, read to the end; the time taken, and what came back instead of a
// 200 (its status line, "no answer", or "refused" when it could not connect).
struct Asked {
    double ms = 0;
    std::string otherwise;
};

Asked ask_as_holder(int port) {
    const auto start = Clock::now();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    set_timeouts(fd, kHolderPatienceSeconds);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    if (connected &&
        send_all(fd, "GET /api/projects HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Kelvo-Token: " + kToken +
                         "\r\nConnection: close\r\n\r\n")) {
        char buf[4096];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    Asked a{std::chrono::duration<double, std::milli>(Clock::now() - start).count(), {}};
    if (!connected) a.otherwise = "refused";
    else if (answer.empty()) a.otherwise = "no answer";
    else if (!answer.starts_with("HTTP/1.1 200")) a.otherwise = answer.substr(0, answer.find('\r'));
    return a;
}

void pin_to(pthread_t thread, int core) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    ::pthread_setaffinity_np(thread, sizeof set, &set);
}

struct Round {
    long opened = 0;
    double flood_seconds = 0;
    long peak_kb = 0, after_kb = 0;
    int most_descriptors = 0;
    int asked = 0, answered = 0;
    double worst_ms = 0;
    std::map<std::string, int> otherwise;
    bool ran_away = false;
};

Round flood_round(const fs::path& dir, int seconds, int tasks, int core) {
    // The engine inherits this thread's core; the holder and the sampler then go back to every core.
    cpu_set_t all;
    ::pthread_getaffinity_np(::pthread_self(), sizeof all, &all);
    pin_to(::pthread_self(), core);
    ::setenv("KELVO_ENGINE_TOKEN", kToken.c_str(), 1);
    Engine e = spawn_engine(engine_program(ENGINE_PROGRAM), dir, true);
    ::unsetenv("KELVO_ENGINE_TOKEN");
    ::pthread_setaffinity_np(::pthread_self(), sizeof all, &all);

    Round r;
    std::atomic<bool> stop{false};
    std::atomic<long> opened{0};
    std::atomic<int> most_fds{0};
    std::thread sampler([&] {
        while (!stop) {
            if (status_kb(e.pid, "VmRSS") > kRunawayKb) {
                r.ran_away = true;
                stop = true;
            }
            most_fds = std::max(most_fds.load(), count_descriptors(e.pid));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    std::vector<std::thread> flood;
    for (int i = 0; i < tasks; ++i) {
        flood.emplace_back([&] {
            while (!stop && Clock::now() < end && opened < kMostConnections) {
                const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                set_timeouts(fd, 1);
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_port = htons(static_cast<std::uint16_t>(e.port));
                to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) ++opened;
                ::close(fd);
            }
        });
        pin_to(flood.back().native_handle(), core);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the flood is under way
    while (!stop && Clock::now() < end) {
        const auto due = Clock::now() + kHolderEvery;
        const Asked a = ask_as_holder(e.port);
        ++r.asked;
        if (a.otherwise.empty()) ++r.answered;
        else ++r.otherwise[a.otherwise];
        r.worst_ms = std::max(r.worst_ms, a.ms);
        std::this_thread::sleep_until(due);
    }
    for (auto& t : flood) t.join();
    r.flood_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    stop = true;
    sampler.join();
    r.opened = opened;
    r.most_descriptors = most_fds;
    // Connections still queued when the flood stopped are served after it: the peak may come later.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    r.after_kb = status_kb(e.pid, "VmRSS");
    r.peak_kb = status_kb(e.pid, "VmHWM");
    stop_engine(e);
    fs::remove_all(dir);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
    const int tasks = argc > 3 ? std::atoi(argv[3]) : 64;
    int core = -1;
    if (argc > 4) {
        core = std::atoi(argv[4]);
    } else {
        cpu_set_t mine;
        ::sched_getaffinity(0, sizeof mine, &mine);
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &mine)) core = c;
    }
    char tmpl[] = "/tmp/kelvo-bench-flood-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    std::printf("%d rounds of %d s: %d threads open and close connections on core %d, beside the engine\n", rounds,
                seconds, tasks, core);
    long worst_peak = 0;
    double worst_ms = 0;
    int over = 0, lost = 0;
    for (int i = 1; i <= rounds; ++i) {
        const Round r = flood_round(dir / std::to_string(i), seconds, tasks, core);
        std::printf("round %2d: %ld connections (%.0f/s); engine peak RSS %ld MB, %ld MB 2 s after, at most %d "
                    "descriptors; holder answered %d of %d, slowest %.0f ms%s\n",
                    i, r.opened, r.opened / r.flood_seconds, r.peak_kb / 1024, r.after_kb / 1024, r.most_descriptors,
                    r.answered, r.asked, r.worst_ms, r.ran_away ? " (ran away: stopped at 3 GB)" : "");
        for (const auto& [what, count] : r.otherwise) std::printf("          otherwise: %d x %s\n", count, what.c_str());
        std::fflush(stdout);
        worst_peak = std::max(worst_peak, r.peak_kb);
        worst_ms = std::max(worst_ms, r.worst_ms);
        if (r.peak_kb > 400 * 1024) ++over;
        lost += r.asked - r.answered;
    }
    std::printf("worst peak RSS %ld MB (%d of %d rounds over 400 MB); holder's slowest answer %.0f ms, %d not "
                "answered\n",
                worst_peak / 1024, over, rounds, worst_ms, lost);
    fs::remove_all(dir);
}
