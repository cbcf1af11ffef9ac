// Saving a large project map: 10 projects x 100 chapters x 60 panels with their narration lines (~50 MB of
// document text). The anchor is Python writing the same map with json.dump(indent=2, ensure_ascii=False)
// and os.replace, run in the same process run so both see the same disk.

#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "models/models.hpp"
#include "store/store.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using kelvo::store::Json;

namespace {

constexpr int kProjects = 10, kChapters = 100, kPanels = 60;

Json make_project(int p) {
    using namespace kelvo::models;
    Project project;
    project.title = "Série " + std::to_string(p);
    for (int c = 1; c <= kChapters; ++c) {
        Chapter ch;
        ch.number = c;
        ch.title = "Chapter " + std::to_string(c);
        ch.status = "voiced";
        Analysis analysis;
        analysis.story_summary = std::string(400, 's');
        for (int i = 1; i <= kPanels; ++i) {
            Panel panel;
            panel.order = i;
            panel.filename = "panel_" + std::to_string(i) + ".png";
            panel.path = "storage/" + project.id + "/" + ch.id + "/panels/" + panel.filename;
            panel.file_path = "/home/u/" + panel.path;
            panel.match = PanelMatch{.page_id = _uid(), .top = 0.25 * i, .bottom = 0.25 * i + 0.2, .right = 1.0,
                                     .score = 0.987654321};
            ch.panels.push_back(std::move(panel));
            ScriptSegment seg;
            seg.panel_order = i;
            seg.panel_orders = {i};
            seg.text = "The hero walks into the rain — «nothing will stop me», he says. 雨。 " + std::to_string(i);
            seg.duration = 4.321;
            seg.audio_filename = "line_" + std::to_string(i) + ".mp3";
            ch.segments.push_back(std::move(seg));
        }
        ch.analysis = std::move(analysis);
        project.chapters.push_back(std::move(ch));
    }
    return model_dump(project);
}

struct Fixture {
    fs::path dir;
    std::vector<Json> projects;
    std::uintmax_t file_bytes = 0;

    Fixture() {
        std::string tmpl = (fs::temp_directory_path() / "kelvo-bench-store-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        for (int p = 0; p < kProjects; ++p) projects.push_back(make_project(p));
    }
    ~Fixture() { fs::remove_all(dir); }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void settle(asio::io_context& ctx, const kelvo::store::Commit& commit) {
    std::exception_ptr error;
    asio::co_spawn(ctx, commit.durable(), [&](std::exception_ptr e) { error = e; });
    ctx.restart();
    ctx.run();
    if (error) std::rethrow_exception(error);
}

// One progress tick: a chapter's progress changes in one project and the map is made durable. Only that
// project is serialised again.
void BM_SaveOneChangedProject(benchmark::State& state) {
    Fixture& f = fixture();
    fs::remove_all(f.dir / "tick");
    asio::io_context ctx;
    kelvo::store::Store store(f.dir / "tick", ctx.get_executor());
    kelvo::store::Commit last;
    for (const auto& p : f.projects) last = store.save_project(p);
    settle(ctx, last);
    int i = 0;
    for (auto _ : state) {
        const Json& p = f.projects[i % kProjects];
        const std::string cid = p["chapters"][i % kChapters]["id"];
        settle(ctx, store.write_chapter(p["id"].get<std::string>(), cid, Json{{"progress", i % 100}},
                                        kelvo::store::Stamp::keep));
        ++i;
    }
    f.file_bytes = fs::file_size(f.dir / "tick" / "projects.json");
    state.counters["MB"] = static_cast<double>(f.file_bytes) / 1e6;
}

// The loop's share of one tick: the patch call itself, without waiting for the disk.
void BM_PatchCallOnTheLoop(benchmark::State& state) {
    Fixture& f = fixture();
    fs::remove_all(f.dir / "call");
    asio::io_context ctx;
    kelvo::store::Store store(f.dir / "call", ctx.get_executor());
    for (const auto& p : f.projects) store.save_project(p);
    int i = 0;
    for (auto _ : state) {
        const Json& p = f.projects[i % kProjects];
        const std::string cid = p["chapters"][i % kChapters]["id"];
        store.write_chapter(p["id"].get<std::string>(), cid, Json{{"progress", i % 100}}, kelvo::store::Stamp::keep);
        ++i;
    }
    ctx.restart();
    ctx.run();
}

// Every project changed: the whole map serialised and written.
void BM_SaveWholeMap(benchmark::State& state) {
    Fixture& f = fixture();
    fs::remove_all(f.dir / "whole");
    asio::io_context ctx;
    kelvo::store::Store store(f.dir / "whole", ctx.get_executor());
    for (auto _ : state) {
        kelvo::store::Commit last;
        for (const auto& p : f.projects) {
            state.PauseTiming();
            Json copy = p;
            state.ResumeTiming();
            last = store.save_project(std::move(copy));
        }
        settle(ctx, last);
    }
}

void BM_PythonJsonDumpAnchor(benchmark::State& state) {
    Fixture& f = fixture();
    const fs::path input = f.dir / "anchor-input.json";
    if (!fs::exists(input)) {
        Json map = Json::object();
        for (const auto& p : f.projects) map[p["id"].get<std::string>()] = p;
        std::ofstream(input) << map.dump();
    }
    const fs::path target = f.dir / "anchor-projects.json";
    const std::string script =
        "import json, os, sys, time\n"
        "doc = json.load(open(sys.argv[1], encoding='utf-8'))\n"
        "t = time.perf_counter()\n"
        "with open(sys.argv[2] + '.tmp', 'w', encoding='utf-8') as f:\n"
        "    json.dump(doc, f, indent=2, ensure_ascii=False)\n"
        "os.replace(sys.argv[2] + '.tmp', sys.argv[2])\n"
        "print(time.perf_counter() - t)\n";
    const fs::path script_file = f.dir / "anchor.py";
    std::ofstream(script_file) << script;
    const std::string cmd = "python3 " + script_file.string() + " " + input.string() + " " + target.string();
    for (auto _ : state) {
        FILE* p = ::popen(cmd.c_str(), "r");
        double seconds = -1;
        if (!p || std::fscanf(p, "%lf", &seconds) != 1) state.SkipWithError("python3 failed");
        if (p) ::pclose(p);
        state.SetIterationTime(seconds);
    }
}

}  // namespace

BENCHMARK(BM_SaveOneChangedProject)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_PatchCallOnTheLoop)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_SaveWholeMap)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_PythonJsonDumpAnchor)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

BENCHMARK_MAIN();
