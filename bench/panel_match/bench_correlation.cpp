// The 2-D correlation kernel on the picture and template sizes the matcher's verification and rescue steps
// use; where OpenCV is installed, bench_correlation_opencv.cpp adds OpenCV's matchTemplate as the yardstick.

#include <benchmark/benchmark.h>

#include "bench_correlation.hpp"

namespace {

using namespace kelvo::bench_correlation;
using kelvo::panel_match::Plane;

void BM_Plane(benchmark::State& state) {
    const Size& s = kSizes[state.range(0)];
    const Inputs in(s);
    // As inside a matching run, which keeps its large buffers for reuse.
    const kelvo::panel_match::BufferScope kept_buffers;
    for (auto _ : state) {
        Plane plane(in.picture);
        benchmark::DoNotOptimize(plane.scan(in.tmpl));
    }
    state.counters["transform_rows"] = Plane(in.picture).shape().first;
    state.counters["transform_cols"] = Plane(in.picture).shape().second;
    label(state, s);
}

BENCHMARK(BM_Plane)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
