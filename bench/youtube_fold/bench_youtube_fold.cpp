// youtube::fold of a name with a long run of white space in it, against the regular-expression search for
// the trailing counter that it replaced (searched from every place in the name). The watch-folder scan folds
// every project's timeline name, and a client may store a name of any length.

#include <string>

#include <benchmark/benchmark.h>

#include "counter_pattern.hpp"
#include "youtube/youtube.hpp"

namespace {

// "a", N spaces, "x": no counter, the worst case of the search.
std::string spaced(benchmark::State& state) {
    return "a" + std::string(static_cast<std::size_t>(state.range(0)), ' ') + "x";
}

void BM_Fold(benchmark::State& state) {
    const std::string name = spaced(state);
    for (auto _ : state) benchmark::DoNotOptimize(kelvo::youtube::fold(name));
}
BENCHMARK(BM_Fold)->Arg(1000)->Arg(16000)->Arg(65536)->Unit(benchmark::kMillisecond);

void BM_CounterSearch(benchmark::State& state) {
    const std::string name = spaced(state);
    for (auto _ : state) benchmark::DoNotOptimize(kelvo::youtube::testing::fold_by_pattern(name));
}
BENCHMARK(BM_CounterSearch)->Arg(1000)->Arg(16000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
