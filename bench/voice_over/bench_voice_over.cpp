// A 200-line chapter voiced through the engine's HTTP application (POST .../voice, the job on the speech pool,
// a progress write per line to a store on disk) against the same per-line calls (synthesis, trim, probe) in a
// plain loop, in one run. The fake engine answers at once by copying a one-second MP3; trimming and ffprobe
// are real. While the job runs, GET /api/ is asked over and over and its latency recorded.

#include <benchmark/benchmark.h>


#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "httpd/testing.hpp"
#include "media_kit.hpp"
#include "models/ids.hpp"
#include "server/app.hpp"
#include "support/assembled_engine.hpp"
#include "store/store.hpp"
#include "testing/temp_dir.hpp"
#include "voice_over/voice_over.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
constexpr int kLines = 200;

kelvo::testing::TempDir& scratch() {
    static kelvo::testing::TempDir dir("kelvo-bench-voice");
    return dir;
}

// One second of speech-like tone with a short pause, as a fake engine would answer it.
const fs::path& answer_mp3() {
    static const fs::path path = [] {
        const fs::path p = scratch().path() / "answer.mp3";
        kelvo::testing::ffmpeg({"-f", "lavfi", "-i", "aevalsrc=if(lt(t\\,0.8)\\,0.4*sin(2*PI*220*t)\\,0):s=24000:d=1",
                                p.string()});
        return p;
    }();
    return path;
}

kelvo::voice_over::Workers fake_engine() {
    auto w = kelvo::voice_over::engine_workers();
    w.synthesize = [](const std::string&, const std::string&, const fs::path& out, const std::string&, const Json&) {
        fs::copy_file(answer_mp3(), out, fs::copy_options::overwrite_existing);
        return out.string();
    };
    return w;
}

void BM_PlainLoop(benchmark::State& state) {
    const auto w = fake_engine();
    const Json silence = kelvo::silence::DEFAULTS();
    const fs::path dir = scratch().path() / "plain";
    fs::create_directories(dir);
    for (auto _ : state) {
        double total = 0;
        for (int i = 0; i < kLines; ++i) {
            const fs::path out = dir / ("line_" + std::to_string(i) + ".mp3");
            const fs::path written = w.synthesize("edge", "Line", out, "", Json::object());
            w.trim(written, silence);
            total += w.probe(written);
        }
        if (total <= 0) throw std::runtime_error("nothing measured");
    }
}

void BM_ThroughTheApi(benchmark::State& state) {
    kelvo::bench::AssembledEngine engine("voice-api");
    engine.config.seams.voice_workers = std::make_shared<kelvo::voice_over::Workers>(fake_engine());
    engine.assemble();
    auto& io = engine.io;
    auto& store = engine.store;
    auto call = [&](std::string method, std::string target) {
        return engine.call(std::move(method), std::move(target));
    };
    Json segments = Json::array();
    for (int i = 0; i < kLines; ++i) segments.push_back({{"id", kelvo::models::_uid()}, {"text", "Line " + std::to_string(i)}});
    const Json project{{"id", "p"}, {"title", "Bench"},
                       {"chapters", Json::array({Json{{"id", "c"}, {"number", 1}, {"segments", segments}}})}};
    std::vector<double> latencies_ms;
    for (auto _ : state) {
        state.PauseTiming();
        store->save_project(project);
        state.ResumeTiming();
        if (call("POST", "/api/projects/p/chapters/c/voice").status != 200) throw std::runtime_error("start refused");
        for (;;) {
            const auto started = Clock::now();
            if (call("GET", "/api/").status != 200) throw std::runtime_error("probe failed");
            latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
            const std::string status = (*store->get_project("p"))["chapters"][0]["status"];
            if (status == "voiced") break;
            if (status != "voicing") throw std::runtime_error("the job failed");
            if (io.stopped()) io.restart();
            io.run_one_for(std::chrono::milliseconds(5));
        }
    }
    std::sort(latencies_ms.begin(), latencies_ms.end());
    auto at = [&](double q) { return latencies_ms[static_cast<std::size_t>(q * (latencies_ms.size() - 1))]; };
    state.counters["api_p50_ms"] = at(0.5);
    state.counters["api_p99_ms"] = at(0.99);
    state.counters["api_max_ms"] = latencies_ms.back();
    state.counters["api_polls"] = static_cast<double>(latencies_ms.size());
}

// Run with --benchmark_enable_random_interleaving=true so that changes in the machine's load fall on both.
BENCHMARK(BM_PlainLoop)->Unit(benchmark::kSecond)->Iterations(1)->Repetitions(2)->UseRealTime();
BENCHMARK(BM_ThroughTheApi)->Unit(benchmark::kSecond)->Iterations(1)->Repetitions(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
