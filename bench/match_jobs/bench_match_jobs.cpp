// The medium and large generated chapters (60 pages and 80 cut panels, 150 and 200, with the generator's
// variants) matched two ways in the same run: by the matcher alone, and through the engine's HTTP
// application (POST .../match, the job on the CPU pool with its progress writes to a store on disk, polling
// the project until the job is done). The difference is the job's overhead. `decode_s` is the anchor: every
// page and panel file decoded once on one thread, the time a user waits anyway; `ratio` is the wall time
// over it. `same` is 1 when the job stored exactly the matches the matcher alone found.

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "chapter_gen.hpp"
#include "httpd/testing.hpp"
#include "imaging/codec.hpp"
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

std::unique_ptr<Chapter> generate(int pages, int panels) {
    auto c = std::make_unique<Chapter>();
    pm::testkit::ChapterOptions o;
    o.pages = pages;
    o.panels = panels;
    c->generated = pm::testkit::generate_chapter(c->dir.path(), o);
    for (const auto& panel : c->generated.panels) c->paths.push_back(panel.path);
    return c;
}

// 0: medium, 1: large; each made once, when first asked for.
const Chapter& chapter_of(std::int64_t which) {
    static std::unique_ptr<Chapter> made[2];
    if (!made[which]) made[which] = which == 0 ? generate(60, 80) : generate(150, 200);
    return *made[which];
}

const char* name_of(std::int64_t which) { return which == 0 ? "medium" : "large"; }

// Every page and panel file decoded once, on one thread.
double decode_once(const Chapter& chapter) {
    const auto start = std::chrono::steady_clock::now();
    for (const auto& page : chapter.generated.pages) benchmark::DoNotOptimize(kelvo::imaging::load_rgb(page.path));
    for (const auto& path : chapter.paths) benchmark::DoNotOptimize(kelvo::imaging::load_rgb(path));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each panel's match as the job stores it (page, edges, score), in panel order.
Json matches_of(const std::vector<std::optional<pm::StripMatch>>& matches) {
    Json out = Json::array();
    for (const auto& m : matches) {
        out.push_back(m ? Json{{"page_id", m->page_id}, {"top", m->top}, {"bottom", m->bottom}, {"left", m->left},
                               {"right", m->right}, {"score", m->score}}
                        : Json(nullptr));
    }
    return out;
}

Json stored_matches(const Json& project) {
    Json out = Json::array();
    for (const Json& panel : project["chapters"][0]["panels"]) {
        const Json& m = panel["match"];
        out.push_back(m.is_null() ? Json(nullptr)
                                  : Json{{"page_id", m["page_id"]}, {"top", m["top"]}, {"bottom", m["bottom"]},
                                         {"left", m["left"]}, {"right", m["right"]}, {"score", m["score"]}});
    }
    return out;
}

// What the matcher alone finds for each chapter, for the job's result to be compared with.
Json alone_results[2];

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
    const Chapter& chapter = chapter_of(state.range(0));
    const double decode = decode_once(chapter);
    double cpu = 0;
    double wall = 0;
    for (auto _ : state) {
        const double start = process_cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        auto result = pm::match_chapter(chapter.generated.pages, chapter.paths, [](double) {},
                                        kelvo::match_jobs::matcher_threads());
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        cpu += process_cpu_seconds() - start;
        alone_results[state.range(0)] = matches_of(result.matches);
    }
    state.counters["process_cpu_s"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
    state.counters["decode_s"] = decode;
    state.counters["ratio"] = wall / static_cast<double>(state.iterations()) / decode;
    state.SetLabel(name_of(state.range(0)));
}

void BM_MatchThroughTheApi(benchmark::State& state) {
    const Chapter& chapter = chapter_of(state.range(0));
    const double decode = decode_once(chapter);
    double wall = 0;
    Json stored;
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
        const auto t0 = std::chrono::steady_clock::now();
        if (call("POST", "/api/projects/p/chapters/c/match").status != 200) throw std::runtime_error("start refused");
        // Polls as the front end does, though as fast as the loop allows: each poll also runs the progress
        // writes queued since the last one.
        for (;;) {
            auto answer = call("GET", "/api/projects/p");
            ++polls;
            const Json project = Json::parse(answer.body_text());
            const std::string match_state = project["chapters"][0]["match_state"];
            if (match_state == "done") {
                stored = stored_matches(project);
                break;
            }
            if (match_state != "matching") throw std::runtime_error("the job failed: " + answer.body_text());
            if (io.stopped()) io.restart();
            io.run_one_for(std::chrono::milliseconds(50));
        }
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        cpu += process_cpu_seconds() - start;
    }
    state.counters["process_cpu_s"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
    state.counters["polls"] = benchmark::Counter(polls, benchmark::Counter::kAvgIterations);
    state.counters["decode_s"] = decode;
    state.counters["ratio"] = wall / static_cast<double>(state.iterations()) / decode;
    // Against the matcher alone's result of the same chapter, when that ran before in this process.
    const Json& alone = alone_results[state.range(0)];
    if (!alone.is_null()) state.counters["same"] = stored == alone;
    state.SetLabel(name_of(state.range(0)));
}

// Run with --benchmark_enable_random_interleaving=true so that changes in the machine's load fall on both.
BENCHMARK(BM_MatcherAlone)->DenseRange(0, 1)->Unit(benchmark::kSecond)->Iterations(1)->Repetitions(3)->UseRealTime();
BENCHMARK(BM_MatchThroughTheApi)->DenseRange(0, 1)->Unit(benchmark::kSecond)->Iterations(1)->Repetitions(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
