#pragma once
// Pictures and templates of the sizes the matcher's verification and rescue steps correlate, shared by the
// 2-D kernel's benchmark and its comparison with OpenCV.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include "panel_match/ncc.hpp"

namespace kelvo::bench_correlation {

using kelvo::panel_match::Array2D;

struct Size {
    int picture_w, picture_h, template_w, template_h;
};

// Shapes the matcher meets: a verification crop around a 160-pixel-wide match, a rescue window searched
// with a small zoomed template, and a square middle case.
inline constexpr Size kSizes[] = {{176, 264, 160, 240}, {128, 640, 64, 96}, {256, 256, 64, 64}};

inline Array2D texture(int w, int h, unsigned seed) {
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

inline Array2D cut(const Array2D& a, int x0, int y0, int w, int h) {
    Array2D t(h, w);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) t(y, x) = a(y0 + y, x0 + x);
    return t;
}

struct Inputs {
    Array2D picture, tmpl;
    explicit Inputs(const Size& s)
        : picture(texture(s.picture_w, s.picture_h, 11)),
          tmpl(cut(picture, (s.picture_w - s.template_w) / 2, (s.picture_h - s.template_h) / 3, s.template_w,
                   s.template_h)) {}
};

inline void label(benchmark::State& state, const Size& s) {
    state.SetLabel(std::to_string(s.picture_w) + "x" + std::to_string(s.picture_h) + " / " +
                   std::to_string(s.template_w) + "x" + std::to_string(s.template_h));
}

}  // namespace kelvo::bench_correlation
