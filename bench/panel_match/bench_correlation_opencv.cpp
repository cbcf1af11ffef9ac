// OpenCV's matchTemplate (TM_CCOEFF_NORMED) on the same sizes as BM_Plane, and how far its scores lie from
// the kernel's. OpenCV serves only as the yardstick here; this file is built only where it is installed.

#include <benchmark/benchmark.h>

#include <opencv2/imgproc.hpp>

#include "bench_correlation.hpp"

namespace {

using namespace kelvo::bench_correlation;
using kelvo::panel_match::Plane;

cv::Mat to_mat(const Array2D& a) {
    cv::Mat m(a.rows, a.cols, CV_32F);
    for (int y = 0; y < a.rows; ++y)
        for (int x = 0; x < a.cols; ++x) m.at<float>(y, x) = static_cast<float>(a(y, x));
    return m;
}

void BM_OpenCvMatchTemplate(benchmark::State& state) {
    const Size& s = kSizes[state.range(0)];
    const Inputs in(s);
    const cv::Mat picture = to_mat(in.picture), tmpl = to_mat(in.tmpl);
    cv::Mat out;
    for (auto _ : state) {
        cv::matchTemplate(picture, tmpl, out, cv::TM_CCOEFF_NORMED);
        benchmark::DoNotOptimize(out.data);
    }
    const Array2D ours = Plane(in.picture).scan(in.tmpl);
    double worst = 0;
    for (int y = 0; y < ours.rows; ++y)
        for (int x = 0; x < ours.cols; ++x) worst = std::max(worst, std::abs(ours(y, x) - out.at<float>(y, x)));
    state.counters["max_score_diff"] = worst;
    label(state, s);
}

BENCHMARK(BM_OpenCvMatchTemplate)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

}  // namespace
