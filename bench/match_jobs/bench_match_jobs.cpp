// The medium generated chapter (60 pages, 80 cut panels and the generator's variants) matched two ways in
// the same run: by the matcher alone on the calling thread, and through the engine's HTTP application (POST
// .../match, the job on the CPU pool with its progress writes to a store on disk, polling the project until
// the job is done). The difference is the job's overhead.

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "chapter_gen.hpp"
#include "httpd/testing.hpp"
#include "match_jobs/match_jobs.hpp"
#include "panel_match/locate.hpp"
#include "server/app.hpp"
#include "support/assembled_engine.hpp"
#include "store/store.hpp"

namespace {

namespace fs = std::filesystem;
namespace pm = kelvo::panel_match;
using Json = nlohmann::ordered_json;

struct Chapter {
    pm::testkit::TempDir dir;
    pm::testkit::Chapter generated;
    std::vector<std::string> paths;
};

const Chapter& medium() {
    static const auto chapter = [] {
        auto c = std::make_unique<Chapter>();
        pm::testkit::ChapterOptions o;
        o.pages = 60;
        o.panels = 80;
        c->generated = pm::testkit::generate_chapter(c->dir.path(), o);
        for (const auto& panel : c->generated.panels) c->paths.push_back(panel.path);
        return c;
    }();
    return *chapter;
}

// CPU seconds of the whole process (every thread), so the matcher's pool threads count as well; on a shared
// machine this moves far less than wall time.
double process_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

Json project_doc(const Chapter& chapter) {
    Json c{{"id", "c"}, {"number", 1}, {"panels", Json::array()}, {"raw_pages", Json::array()}};
    int order = 0;
    for (const auto& page : chapter.generated.pages) {
        c["raw_pages"].push_back({{"id", page.id}, {"order", ++order}, {"filename", "g"}, {"path", "/g"},
                                  {"file_path", page.path}, {"width", page.width}, {"height", page.height}});
    }
    order = 0;
    for (const auto& path : chapter.paths) {
        ++order;
        c["panels"].push_back({{"id", "panel" + std::to_string(order)}, {"order", order}, {"filename", "p"},
                               {"path", "/p"}, {"file_path", path}});
    }
    return Json{{"id", "p"}, {"title", "Bench"}, {"chapters", Json::array({c})}};
}

void BM_MatcherAlone(benchmark::State& state) {
    const Chapter& chapter = medium();
    double cpu = 0;
    for (auto _ : state) {
        const double start = process_cpu_seconds();
        auto result = pm::match_chapter(chapter.generated.pages, chapter.paths, [](double) {},
                                        kelvo::match_jobs::matcher_threads());
        benchmark::DoNotOptimize(result);
        cpu += process_cpu_seconds() - start;
    }
    state.counters["process_cpu_s"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
}

void BM_MatchThroughTheApi(benchmark::State& state) {
    const Chapter& chapter = medium();
    kelvo::bench::AssembledEngine engine("jobs");
    engine.assemble();
    auto& io = engine.io;
    auto& store = engine.store;
    auto call = [&](std::string method, std::string target) {
        return engine.call(std::move(method), std::move(target));
    };
    int polls = 0;
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        store->save_project(project_doc(chapter));
        state.ResumeTiming();
        const double start = process_cpu_seconds();
        if (call("POST", "/api/projects/p/chapters/c/match").status != 200) throw std::runtime_error("start refused");
        // Polls as the front end does, though as fast as the loop allows: each poll also runs the progress
        // writes queued since the last one.
        for (;;) {
            auto answer = call("GET", "/api/projects/p");
            ++polls;
            const Json project = Json::parse(answer.body_text());
            const std::string match_state = project["chapters"][0]["match_state"];
            if (match_state == "done") break;
            if (match_state != "matching") throw std::runtime_error("the job failed: " + answer.body_text());
            if (io.stopped()) io.restart();
            io.run_one_for(std::chrono::milliseconds(50));
        }
        cpu += process_cpu_seconds() - start;
    }
    state.counters["process_cpu_s"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
    state.counters["polls"] = benchmark::Counter(polls, benchmark::Counter::kAvgIterations);
}

// Run with --benchmark_enable_random_interleaving=true so that changes in the machine's load fall on both.
BENCHMARK(BM_MatcherAlone)->Unit(benchmark::kSecond)->Iterations(1)->Repetitions(3)->UseRealTime();
BENCHMARK(BM_MatchThroughTheApi)->Unit(benchmark::kSecond)->Iterations(1)->Repetitions(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
