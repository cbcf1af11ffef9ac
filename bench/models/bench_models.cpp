// Building and dumping a large project document, as every read and whole save of a project does.

#include <benchmark/benchmark.h>

#include "models/models.hpp"

namespace {

using kelvo::models::Json;

// A series of `chapters` chapters with 80 matched panels, 80 voiced narration lines and an analysis each.
Json large_project(int chapters) {
    kelvo::models::Project project;
    project.title = "Bench";
    for (int c = 1; c <= chapters; ++c) {
        kelvo::models::Chapter chapter;
        chapter.number = c;
        chapter.analysis.emplace();
        for (int p = 1; p <= 80; ++p) {
            kelvo::models::Panel panel;
            panel.order = p;
            panel.filename = "panel_" + std::to_string(p) + "_abcdef.png";
            panel.path = "/api/static/" + project.id + "/" + chapter.id + "/panels/" + panel.filename;
            panel.file_path = "/data/storage/" + project.id + "/" + chapter.id + "/panels/" + panel.filename;
            panel.match.emplace();
            panel.match->page_id = "page";
            panel.match->top = 10.5 * p;
            panel.match->bottom = 10.5 * p + 300;
            chapter.panels.push_back(panel);
            kelvo::models::ScriptSegment segment;
            segment.panel_order = p;
            segment.text = "A narration line that is about as long as the ones the script job writes.";
            segment.duration = 4.25;
            segment.audio_filename = "line_" + std::to_string(p) + ".mp3";
            chapter.segments.push_back(segment);
            auto& beat = chapter.analysis->beats.emplace_back();
            beat.panel_order = p;
            beat.description = "beat";
        }
        project.chapters.push_back(chapter);
    }
    return kelvo::models::model_dump(project);
}

void BM_BuildProject(benchmark::State& state) {
    const Json stored = large_project(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto project = kelvo::models::model_validate<kelvo::models::Project>(stored);
        benchmark::DoNotOptimize(project);
    }
    state.counters["bytes"] = static_cast<double>(stored.dump().size());
}
BENCHMARK(BM_BuildProject)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_DumpProject(benchmark::State& state) {
    const auto project = kelvo::models::model_validate<kelvo::models::Project>(
        large_project(static_cast<int>(state.range(0))));
    for (auto _ : state) {
        Json dumped = kelvo::models::model_dump(project);
        benchmark::DoNotOptimize(dumped);
    }
}
BENCHMARK(BM_DumpProject)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
