// The engine program from outside: time from process start to the first answered GET /api/, and GET /api/
// answered per second over keep-alive connections from this (second) process.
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

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using kelvo::bench::connect_to;
using kelvo::bench::Engine;
using kelvo::bench::probe;
using kelvo::bench::spawn_engine;
using kelvo::bench::stop_engine;

fs::path temp_dir() {
    char tmpl[] = "/tmp/kelvo-bench-XXXXXX";
    return mkdtemp(tmpl);
}

// The engine measured: KELVO_BENCH_ENGINE when set (another build, for a comparison in the same minutes),
// else this build's.
const char* engine_program() {
    const char* other = std::getenv("KELVO_BENCH_ENGINE");
    return other && *other ? other : ENGINE_PROGRAM;
}

// Process start to the first 200 answer of GET /api/, with a fresh data folder each time.
void BM_StartToFirstAnswer(benchmark::State& state) {
    fs::path dir = temp_dir();
    std::string scratch;
    for (auto _ : state) {
        Engine e = spawn_engine(engine_program(), dir, false);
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
// One start per repetition, for the median of 20.
BENCHMARK(BM_StartToFirstAnswer)
    ->Name("BM_StartToFirstAnswer_median")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true);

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
    Engine e = spawn_engine(engine_program(), dir, false);
    shared_engine = &e;
    benchmark::RunSpecifiedBenchmarks();
    stop_engine(e);
    fs::remove_all(dir);
    benchmark::Shutdown();
    return 0;
}
