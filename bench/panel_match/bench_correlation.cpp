// The 2-D correlation kernel against OpenCV's matchTemplate (TM_CCOEFF_NORMED) on the picture and template
// sizes the matcher's verification and rescue steps use. OpenCV serves only as the yardstick here.

#include <benchmark/benchmark.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <random>

#include "panel_match/ncc.hpp"

namespace {

using kelvo::panel_match::Array2D;
using kelvo::panel_match::Plane;

struct Size {
    int picture_w, picture_h, template_w, template_h;
};

// Shapes the matcher meets: a verification crop around a 160-pixel-wide match, a rescue window searched
// with a small zoomed template, and a square middle case.
constexpr Size kSizes[] = {{176, 264, 160, 240}, {128, 640, 64, 96}, {256, 256, 64, 64}};

Array2D texture(int w, int h, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> noise(-20, 20);
    Array2D a(h, w);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            a(y, x) = std::round(std::clamp(
                128 + 60 * std::sin(x * 0.11) * std::cos(y * 0.07) + 30 * std::sin((x + y) * 0.031) + noise(rng), 0.0,
                255.0));
    return a;
}

Array2D cut(const Array2D& a, int x0, int y0, int w, int h) {
    Array2D t(h, w);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) t(y, x) = a(y0 + y, x0 + x);
    return t;
}

cv::Mat to_mat(const Array2D& a) {
    cv::Mat m(a.rows, a.cols, CV_32F);
    for (int y = 0; y < a.rows; ++y)
        for (int x = 0; x < a.cols; ++x) m.at<float>(y, x) = static_cast<float>(a(y, x));
    return m;
}

struct Inputs {
    Array2D picture, tmpl;
    explicit Inputs(const Size& s)
        : picture(texture(s.picture_w, s.picture_h, 11)),
          tmpl(cut(picture, (s.picture_w - s.template_w) / 2, (s.picture_h - s.template_h) / 3, s.template_w,
                   s.template_h)) {}
};

void label(benchmark::State& state, const Size& s) {
    state.SetLabel(std::to_string(s.picture_w) + "x" + std::to_string(s.picture_h) + " / " +
                   std::to_string(s.template_w) + "x" + std::to_string(s.template_h));
}

void BM_Plane(benchmark::State& state) {
    const Size& s = kSizes[state.range(0)];
    const Inputs in(s);
    for (auto _ : state) {
        Plane plane(in.picture);
        benchmark::DoNotOptimize(plane.scan(in.tmpl));
    }
    label(state, s);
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
    // How far the two kernels' scores lie apart, over every placement.
    const Array2D ours = Plane(in.picture).scan(in.tmpl);
    double worst = 0;
    for (int y = 0; y < ours.rows; ++y)
        for (int x = 0; x < ours.cols; ++x) worst = std::max(worst, std::abs(ours(y, x) - out.at<float>(y, x)));
    state.counters["max_score_diff"] = worst;
    label(state, s);
}

BENCHMARK(BM_Plane)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenCvMatchTemplate)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
