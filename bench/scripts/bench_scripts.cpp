// Cleaning a long script: a generated 5 MB, 200,000-line text (narration with some non-ASCII, blank lines
// and a chapter heading every 40 lines) through `scripts::clean`. The anchor, in the same run, is
// `grep -cP` with the same heading pattern over the same text as a file, a program start included.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "process/process.hpp"
#include "scripts/scripts.hpp"

namespace {

namespace fs = std::filesystem;

const std::string& script_text() {
    static const std::string text = [] {
        std::string out;
        const char* words[] = {"the", "hero", "walks", "into", "a", "dark", "café", "and", "sees", "人影", "again"};
        for (int line = 0; line < 200000; ++line) {
            if (line % 40 == 0) {
                out += "Chapter " + std::to_string(line / 40 + 1) + ":\n";
            } else if (line % 9 == 0) {
                out += "   \n";
            } else {
                for (int w = 0; w < 5; ++w) out += std::string(w ? " " : "  ") + words[(line * 7 + w * 3) % 11];
                out += ".\n";
            }
        }
        return out;
    }();
    return text;
}

const fs::path& script_file() {
    static const fs::path path = [] {
        const fs::path p = fs::temp_directory_path() / "kelvo-bench-script.txt";
        std::ofstream(p, std::ios::binary) << script_text();
        return p;
    }();
    return path;
}

void BM_Clean(benchmark::State& state) {
    const std::string& text = script_text();
    std::size_t headings = 0;
    for (auto _ : state) {
        auto cleaned = kelvo::scripts::clean(text);
        headings = cleaned.second;
        benchmark::DoNotOptimize(cleaned);
    }
    state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
    state.counters["headings"] = static_cast<double>(headings);
}

void BM_GrepAnchor(benchmark::State& state) {
    const auto grep = kelvo::process::find_program("grep");
    if (!grep) throw std::runtime_error("grep is not installed");
    const std::vector<std::string> argv{grep->string(), "-cPi", kelvo::scripts::HEADING, script_file().string()};
    std::string count;
    for (auto _ : state) {
        auto result = kelvo::process::run(argv, {.env = {{"LC_ALL", "C.UTF-8"}}});
        count = result.out;
    }
    state.counters["headings"] = std::stod(count);
}

// 1,000 lines of "ch", 600 spaces, "1", 600 spaces, "x" (1.2 MB): each line looks like a heading up to its
// last letter.
void BM_CleanNearHeadings(benchmark::State& state) {
    const std::string spaces(600, ' ');
    std::string text;
    for (int i = 0; i < 1000; ++i) text += "ch" + spaces + "1" + spaces + "x\n";
    for (auto _ : state) benchmark::DoNotOptimize(kelvo::scripts::clean(text));
    state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}

BENCHMARK(BM_Clean)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CleanNearHeadings)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GrepAnchor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
