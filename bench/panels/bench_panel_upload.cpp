// The engine program from outside: how long GET /api/ takes while one request uploads 50 panel pictures
// into a chapter. The pictures are decoded and stored on the CPU pool, so the loop keeps answering; the
// counters report the slowest and the 99th-percentile probe seen during the upload.
#include <benchmark/benchmark.h>

#include "support/engine_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "imaging/codec.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using kelvo::bench::connect_to;
using kelvo::bench::Engine;
using kelvo::bench::probe;
using kelvo::bench::spawn_engine;
using kelvo::bench::stop_engine;
using Clock = std::chrono::steady_clock;

int connect_or_throw(int port) {
    const int fd = connect_to(port);
    if (fd < 0) throw std::runtime_error("connect");
    return fd;
}

void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = write(fd, data.data(), data.size());
        if (n <= 0) throw std::runtime_error("write");
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// One request on a new connection (Connection: close); returns the answer's body.
std::string round_trip(int port, const std::string& request) {
    int fd = connect_or_throw(port);
    send_all(fd, request);
    std::string answer;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<std::size_t>(n));
    close(fd);
    const auto at = answer.find("\r\n\r\n");
    if (!answer.starts_with("HTTP/1.1 200") || at == std::string::npos) throw std::runtime_error(answer.substr(0, 300));
    return answer.substr(at + 4);
}

std::string request(std::string_view method, const std::string& target, int port, const std::string& type,
                    const std::string& body) {
    return std::string(method) + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nConnection: close\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// A panel-sized picture with enough detail that decoding and encoding it costs what a real one does.
std::string panel_png(int seed) {
    kelvo::imaging::Image img(1200, 1800, 3);
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x)
            for (int c = 0; c < 3; ++c)
                img.row(y)[x * 3 + c] = static_cast<std::uint8_t>((x * (c + 1) + y * (c + 2) + seed * 7) ^ (x * y >> 6));
    auto bytes = kelvo::imaging::encode_png(img);
    return {bytes.begin(), bytes.end()};
}

void BM_ProbeWhile50PanelsUpload(benchmark::State& state) {
    char tmpl[] = "/tmp/kelvo-bench-XXXXXX";
    const fs::path dir = mkdtemp(tmpl);
    Engine engine = spawn_engine(ENGINE_PROGRAM, dir, true);
    const int port = engine.port;

    const std::string boundary = "bench-boundary";
    std::string form;
    for (int i = 0; i < 50; ++i) {
        form += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"p" +
                std::to_string(i) + ".png\"\r\nContent-Type: image/png\r\n\r\n" + panel_png(i) + "\r\n";
    }
    form += "--" + boundary + "--\r\n";

    std::vector<double> all_ms;
    double upload_s = 0;
    for (auto _ : state) {
        const auto project = nlohmann::json::parse(
            round_trip(port, request("POST", "/api/projects", port, "application/json", R"({"title":"Bench"})")));
        const std::string target = "/api/projects/" + project["id"].get<std::string>() + "/chapters/" +
                                   project["chapters"][0]["id"].get<std::string>() + "/panels";
        const std::string upload = request("POST", target, port, "multipart/form-data; boundary=" + boundary, form);

        std::atomic<bool> done{false};
        std::string failure;
        const auto start = Clock::now();
        std::thread uploader([&] {
            try {
                round_trip(port, upload);
            } catch (const std::exception& e) {
                failure = e.what();
            }
            done = true;
        });
        int fd = connect_or_throw(port);
        std::string scratch;
        while (!done) {
            const auto t0 = Clock::now();
            if (!probe(fd, scratch)) {
                failure = "probe failed";
                break;
            }
            all_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        close(fd);
        uploader.join();
        upload_s += std::chrono::duration<double>(Clock::now() - start).count();
        if (!failure.empty()) {
            state.SkipWithError(failure.c_str());
            break;
        }
    }
    stop_engine(engine);
    fs::remove_all(dir);
    if (all_ms.empty()) return;
    std::sort(all_ms.begin(), all_ms.end());
    state.counters["probes"] = static_cast<double>(all_ms.size());
    state.counters["probe_max_ms"] = all_ms.back();
    state.counters["probe_p99_ms"] = all_ms[std::min(all_ms.size() - 1, all_ms.size() * 99 / 100)];
    state.counters["probe_median_ms"] = all_ms[all_ms.size() / 2];
    state.counters["upload_s"] = upload_s / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ProbeWhile50PanelsUpload)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
