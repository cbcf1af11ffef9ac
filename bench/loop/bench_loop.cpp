// The engine's one event loop under large answers and large imports, measured from outside:
//   list: 50 projects of 11 chapters each; `wrk` keeps 200 keep-alive connections asking GET /api/projects
//         while, every 100 ms, a new connection asks GET /api/ once (connect, request, whole answer): the
//         list's requests a second and latency, and the new connections' latency (p50, p99, max);
//   import: a 15 MiB script of 683,853 lines imported into a project three times (POST …/scripts/full with
//         the file's path; the second and third import load the 17 MB project the first one made), then the
//         project read back with GET /api/projects/{pid}, while GET /api/ is due every 2 ms on one keep-alive
//         connection: each step's time and the probe's latency over the whole run (p50, p99, max), each probe
//         timed from when it was due; then the engine's peak and resident memory 1 s after the last request.
// Run: build/bench/bench_loop list [seconds] | import; KELVO_BENCH_ENGINE=<program> measures another engine.
#include "support/engine_process.hpp"

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace kelvo::bench;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Answer {
    int status = 0;
    std::string body;
};

// One request on a fresh connection; the answer is read to the end of its Content-Length.
Answer call(int port, const std::string& method, const std::string& target, const std::string& body = {}) {
    const int fd = connect_to(port);
    if (fd < 0) throw std::runtime_error("the engine refused a connection");
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!body.empty()) {
        request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    send_all(fd, request + "\r\n" + body);
    std::string raw;
    char buf[1 << 16];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    Answer a;
    const auto head_end = raw.find("\r\n\r\n");
    if (raw.size() < 12 || head_end == std::string::npos) throw std::runtime_error("no answer to " + target);
    a.status = std::stoi(raw.substr(9, 3));
    a.body = raw.substr(head_end + 4);
    return a;
}

// The text value of the first `"key":"…"` in `json`.
std::string field(const std::string& json, const std::string& key) {
    const std::string marker = "\"" + key + "\":\"";
    const auto at = json.find(marker);
    if (at == std::string::npos) throw std::runtime_error("no " + key + " in the answer");
    const auto start = at + marker.size();
    return json.substr(start, json.find('"', start) - start);
}

struct Summary {
    std::size_t n = 0;
    double p50 = 0, p99 = 0, max = 0;
};

Summary summarise(std::vector<double> ms) {
    Summary s;
    if (ms.empty()) return s;
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1))]; };
    s.n = ms.size();
    s.p50 = at(0.5);
    s.p99 = at(0.99);
    s.max = ms.back();
    return s;
}

// GET /api/ on a connection of its own, from connecting to the last byte of the answer.
double new_connection_probe(int port, std::string& scratch) {
    const auto start = Clock::now();
    const int fd = connect_to(port);
    if (fd < 0) return -1;
    const bool ok = probe(fd, scratch);
    ::close(fd);
    return ok ? ms_since(start) : -1;
}

std::string run_wrk(int port, int seconds) {
    const std::string command = "wrk -t4 -c200 -d" + std::to_string(seconds) +
                                "s --timeout 30s --latency http://127.0.0.1:" + std::to_string(port) +
                                "/api/projects 2>&1";
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("wrk could not be started");
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    if (::pclose(pipe) != 0) throw std::runtime_error("wrk failed (apt-get install wrk):\n" + out);
    return out;
}

std::string wrk_figure(const std::string& report, const std::string& pattern) {
    std::smatch m;
    return std::regex_search(report, m, std::regex(pattern)) ? m[1].str() : "-";
}

void list_under_load(const fs::path& dir, int seconds) {
    Engine e = spawn_engine(engine_program(ENGINE_PROGRAM), dir, true);
    std::string bulk = R"({"chapters":[)";
    for (int c = 1; c <= 11; ++c) bulk += c > 1 ? ",{}" : "{}";
    bulk += "]}";
    for (int p = 0; p < 50; ++p) {
        const Answer created = call(e.port, "POST", "/api/projects", R"({"title":"Series )" + std::to_string(p) + R"("})");
        if (call(e.port, "POST", "/api/projects/" + field(created.body, "id") + "/chapters/bulk", bulk).status != 200)
            throw std::runtime_error("the chapters could not be added");
    }
    const Answer list = call(e.port, "GET", "/api/projects");
    std::printf("GET /api/projects answers %zu bytes (50 projects of 11 chapters)\n", list.body.size());

    std::atomic<bool> loaded{false};
    std::vector<double> probes;
    int failed = 0;
    std::thread prober([&] {
        std::string scratch;
        while (!loaded) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::seconds(1));  // every wrk connection is open and asking
        while (loaded) {
            const double took = new_connection_probe(e.port, scratch);
            if (took < 0) ++failed;
            else probes.push_back(took);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    loaded = true;
    const std::string report = run_wrk(e.port, seconds);
    loaded = false;
    prober.join();
    const Summary s = summarise(probes);
    std::printf("wrk, 200 connections, %d s: %s requests/s, latency p50 %s, p99 %s, %s time-outs (30 s)\n", seconds,
                wrk_figure(report, R"(Requests/sec:\s+([0-9.]+))").c_str(),
                wrk_figure(report, R"(50%\s+([0-9.]+\w+))").c_str(), wrk_figure(report, R"(99%\s+([0-9.]+\w+))").c_str(),
                report.find("timeout ") == std::string::npos ? "0" : wrk_figure(report, R"(timeout (\d+))").c_str());
    std::printf("meanwhile, GET /api/ on a new connection every 100 ms: %zu answered, p50 %.2f ms, p99 %.2f ms, "
                "max %.2f ms, %d failed\n",
                s.n, s.p50, s.p99, s.max, failed);
    stop_engine(e);
}

// 683,853 lines in 15 MiB: 23 bytes a line, the line break included.
fs::path write_script(const fs::path& dir) {
    constexpr std::size_t kLines = 683853;
    const fs::path path = dir / "long-script.txt";
    std::string text;
    text.reserve(kLines * 23);
    char line[32];
    for (std::size_t i = 0; i < kLines; ++i) {
        std::snprintf(line, sizeof line, "Line %06zu of a tale.\n", i);
        text += line;
    }
    std::ofstream(path, std::ios::binary) << text;
    std::printf("script: %zu lines, %.2f MiB\n", kLines, static_cast<double>(text.size()) / (1 << 20));
    return path;
}

void import_under_probe(const fs::path& dir) {
    const fs::path script = write_script(dir);
    Engine e = spawn_engine(engine_program(ENGINE_PROGRAM), dir / "data", true);
    const std::string pid = field(call(e.port, "POST", "/api/projects", R"({"title":"Long"})").body, "id");

    std::atomic<bool> running{true};
    std::vector<double> probes;
    std::vector<Clock::time_point> dues;
    std::thread prober([&] {
        // Each probe is timed from when it was due, so a stall counts for every probe it held back, not once.
        const int fd = connect_to(e.port);
        std::string scratch;
        auto due = Clock::now();
        while (running) {
            std::this_thread::sleep_until(due);
            if (!probe(fd, scratch)) break;
            probes.push_back(ms_since(due));
            dues.push_back(due);
            due += std::chrono::milliseconds(2);
        }
        ::close(fd);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const auto idle_end = Clock::now();
    const std::string body = R"({"path":")" + script.string() + R"("})";
    for (int round = 1; round <= 3; ++round) {
        const auto start = Clock::now();
        const Answer imported = call(e.port, "POST", "/api/projects/" + pid + "/scripts/full", body);
        std::printf("import %d: %d in %.0f ms, answer %.1f MB\n", round, imported.status, ms_since(start),
                    static_cast<double>(imported.body.size()) / 1e6);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    const auto start = Clock::now();
    const Answer read = call(e.port, "GET", "/api/projects/" + pid);
    std::printf("GET /api/projects/{pid}: %d in %.0f ms, %.1f MB\n", read.status, ms_since(start),
                static_cast<double>(read.body.size()) / 1e6);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    running = false;
    prober.join();
    std::vector<double> idle, busy;
    for (std::size_t i = 0; i < probes.size(); ++i) (dues[i] < idle_end ? idle : busy).push_back(probes[i]);
    const Summary quiet = summarise(idle);
    std::printf("GET /api/ due every 2 ms in the second before the first import: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
                quiet.p50, quiet.p99, quiet.max);
    const Summary s = summarise(busy);
    std::printf("GET /api/ due every 2 ms on one connection meanwhile: %zu answered, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
                s.n, s.p50, s.p99, s.max);
    // What the engine keeps once no request has come for a while (it gives free heap pages back then).
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::printf("engine peak RSS %ld MB, %ld MB resident 1 s after the last request\n", status_kb(e.pid, "VmHWM") / 1024,
                status_kb(e.pid, "VmRSS") / 1024);
    stop_engine(e);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "list";
    const fs::path dir = fs::temp_directory_path() / ("kelvo-bench-loop-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    try {
        if (mode == "list") {
            list_under_load(dir, argc > 2 ? std::atoi(argv[2]) : 20);
        } else if (mode == "import") {
            import_under_probe(dir);
        } else {
            std::fprintf(stderr, "usage: bench_loop list [seconds] | import\n");
            return 2;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_loop: %s\n", e.what());
        fs::remove_all(dir);
        return 1;
    }
    fs::remove_all(dir);
    return 0;
}
