#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>

#include "panel_match/ncc.hpp"

using namespace kelvo::panel_match;

namespace {

Array2D make(int rows, int cols, std::initializer_list<double> values) {
    Array2D a(rows, cols);
    std::copy(values.begin(), values.end(), a.v.begin());
    return a;
}

// The score straight from its definition, one window at a time.
double brute_score(const Array2D& pic, const Array2D& t, int y, int x) {
    const int th = t.rows, tw = t.cols, area = th * tw;
    double mean = 0;
    for (double v : t.v) mean += v;
    mean /= area;
    double norm2 = 0, corr = 0, s1 = 0, s2 = 0;
    for (int i = 0; i < th; ++i)
        for (int j = 0; j < tw; ++j) {
            const double c = t(i, j) - mean, v = pic(y + i, x + j);
            norm2 += c * c;
            corr += c * v;
            s1 += v;
            s2 += v * v;
        }
    const double norm = std::sqrt(norm2);
    if (norm < 2.0 * std::sqrt(double(area))) return 0.0;
    const double var = s2 - s1 * s1 / area;
    if (!(var > std::max(double(area), 0.35 * 0.35 * norm * norm))) return 0.0;
    return std::clamp(corr / (norm * std::sqrt(var)), -1.0, 1.0);
}

}  // namespace

TEST(Ncc, TwoByTwoWorkedCases) {
    const Array2D tmpl = make(2, 2, {0, 0, 0, 8});
    struct Case {
        std::initializer_list<double> window;
        double score;
    };
    const Case cases[] = {
        {{0, 0, 0, 4}, 1.0}, {{8, 8, 8, 0}, -1.0}, {{10, 10, 10, 18}, 1.0}, {{0, 0, 0, 2}, 0.0}};
    for (const Case& c : cases) {
        const Array2D window = make(2, 2, c.window);
        Plane plane(window);
        const Array2D p = plane.scan(tmpl);
        ASSERT_EQ(p.rows, 1);
        ASSERT_EQ(p.cols, 1);
        EXPECT_NEAR(p(0, 0), c.score, 1e-12);
        Resolution res(window);
        const Array2D r = res.scan(tmpl, {0});
        ASSERT_EQ(r.size(), 1u);
        EXPECT_NEAR(r(0, 0), c.score, 1e-6);
    }
}

TEST(Ncc, FlatTemplateScoresZeroInTheNormalShapeWithoutASpectrum) {
    const Array2D flat = make(2, 2, {0, 0, 0, 4});
    Array2D pic(5, 6);
    for (std::size_t i = 0; i < pic.size(); ++i) pic.v[i] = double((i * 37) % 251);
    Resolution res(pic);
    const Array2D r = res.scan(flat, {0, 2, 4});
    EXPECT_EQ(r.rows, 3);
    EXPECT_EQ(r.cols, 4);
    for (double v : r.v) EXPECT_EQ(v, 0.0);
    EXPECT_FALSE(res.has_spectrum());
    const Array2D p = Plane(pic).scan(flat);
    EXPECT_EQ(p.rows, 4);
    EXPECT_EQ(p.cols, 5);
    for (double v : p.v) EXPECT_EQ(v, 0.0);
}

TEST(Ncc, ResultShapesAtTheEdges) {
    Array2D pic(6, 5);
    for (std::size_t i = 0; i < pic.size(); ++i) pic.v[i] = double((i * 53) % 241);
    Array2D tall(6, 2), taller(7, 2), wide(2, 6), same(6, 5);
    for (Array2D* t : {&tall, &taller, &wide, &same})
        for (std::size_t i = 0; i < t->size(); ++i) t->v[i] = double((i * 91) % 199);
    Resolution res(pic);
    EXPECT_EQ(res.scan(tall, {0, 3}).rows, 2);
    EXPECT_EQ(res.scan(tall, {0, 3}).cols, 1);
    EXPECT_EQ(res.scan(taller, {0, 1}).rows, 2);
    EXPECT_EQ(res.scan(taller, {0, 1}).cols, 0);
    EXPECT_EQ(res.scan(tall, {}).rows, 0);
    EXPECT_EQ(res.scan(tall, {}).cols, 1);
    Plane plane(pic);
    EXPECT_TRUE(plane.scan(wide).empty());
    EXPECT_EQ(plane.scan(wide).rows, 0);
    EXPECT_EQ(plane.scan(same).rows, 1);
    EXPECT_EQ(plane.scan(same).cols, 1);
}

TEST(Ncc, TransformSizes) {
    EXPECT_EQ(column_transform_length(1), 8);
    EXPECT_EQ(column_transform_length(8), 8);
    EXPECT_EQ(column_transform_length(9), 16);
    EXPECT_EQ(column_transform_length(1000), 1024);
    // A plane needs no padding: the smallest sizes at least its own with no prime factor above 7.
    EXPECT_EQ(plane_shape(1, 4), std::make_pair(1, 4));
    EXPECT_EQ(plane_shape(11, 13), std::make_pair(12, 14));
    EXPECT_EQ(plane_shape(1000, 97), std::make_pair(1000, 98));
    EXPECT_EQ(plane_shape(16384, 128), std::make_pair(16384, 128));
}

TEST(Ncc, SpectrumIsComputedOnceOnFirstRealScan) {
    Array2D pic(20, 7);
    for (std::size_t i = 0; i < pic.size(); ++i) pic.v[i] = double((i * 29) % 256);
    Resolution res(pic);
    Array2D t(3, 3);
    for (std::size_t i = 0; i < t.size(); ++i) t.v[i] = double((i * 71) % 256);
    res.scan(t, {});
    EXPECT_FALSE(res.has_spectrum());
    const Array2D first = res.scan(t, {0, 4});
    EXPECT_TRUE(res.has_spectrum());
    EXPECT_EQ(res.scan(t, {0, 4}).v, first.v);
}

TEST(Ncc, BothKernelsAgreeWithBruteForceOnRandomCases) {
    std::mt19937 rng(20261216);
    auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    double worst_column = 0, worst_plane = 0;
    for (int k = 0; k < 200; ++k) {
        const int th = uni(1, 9), tw = uni(1, 9);
        const int R = uni(th, 40), W = uni(tw, 24);
        Array2D pic(R, W);
        // Smooth shapes plus noise, with some flat patches so the contrast floor is exercised.
        const int flat_rows = uni(0, R / 3);
        for (int r = 0; r < R; ++r)
            for (int c = 0; c < W; ++c)
                pic(r, c) = r < flat_rows ? 77.0 : double(std::clamp(int(128 + 90 * std::sin(r * 0.7 + c * 0.3 + k)) + uni(-30, 30), 0, 255));
        Array2D t(th, tw);
        const int ty = uni(0, R - th), tx = uni(0, W - tw);
        for (int i = 0; i < th; ++i)
            for (int j = 0; j < tw; ++j) t(i, j) = std::clamp(pic(ty + i, tx + j) + uni(-20, 20), 0.0, 255.0);

        std::vector<int> offsets;
        for (int x = 0; x <= W - tw; x += uni(1, 3)) offsets.push_back(x);
        Resolution res(pic);
        const Array2D col = res.scan(t, offsets);
        const Array2D full = Plane(pic).scan(t);
        for (std::size_t i = 0; i < offsets.size(); ++i)
            for (int r = 0; r <= R - th; ++r)
                worst_column = std::max(worst_column, std::abs(col(int(i), r) - brute_score(pic, t, r, offsets[i])));
        for (int y = 0; y <= R - th; ++y)
            for (int x = 0; x <= W - tw; ++x)
                worst_plane = std::max(worst_plane, std::abs(full(y, x) - brute_score(pic, t, y, x)));
    }
    EXPECT_LT(worst_column, 1e-4);
    EXPECT_LT(worst_plane, 1e-9);
}

TEST(Ncc, IntegralAndBoxSums) {
    const Array2D a = make(2, 3, {1, 2, 3, 4, 5, 6});
    const Array2D t = integral(a);
    EXPECT_EQ(t.rows, 3);
    EXPECT_EQ(t.cols, 4);
    EXPECT_EQ(t(2, 3), 21);
    EXPECT_EQ(t(1, 2), 3);
    const Array2D s = box_sums(t, 2, 2);
    EXPECT_EQ(std::vector<double>(s.v.begin(), s.v.end()), (std::vector<double>{12, 16}));
}

TEST(Buffers, KeptForReuseWhileARunLastsAndFreedWhenTheLastRunEnds) {
    namespace b = kelvo::panel_match::buffers;
    using kelvo::panel_match::BufferScope;
    const std::size_t mib = std::size_t{1} << 20;
    ASSERT_EQ(b::idle_bytes(), 0u);
    {
        const BufferScope run;
        void* first = b::take(mib);
        b::give(first, mib);
        EXPECT_EQ(b::idle_bytes(), mib);
        // A request a little smaller falls in the same size class and gets the same buffer back.
        void* again = b::take(mib - 100);
        EXPECT_EQ(again, first);
        EXPECT_EQ(b::idle_bytes(), 0u);
        // A kept buffer far larger than the request stays for a request of its own size.
        void* large = b::take(16 * mib);
        b::give(large, 16 * mib);
        void* small = b::take(mib);
        EXPECT_NE(small, large);
        b::give(small, mib);
        b::give(again, mib - 100);
        {
            const BufferScope other_run;
        }
        EXPECT_GT(b::idle_bytes(), 0u);  // another run ending frees nothing while this one lasts
    }
    EXPECT_EQ(b::idle_bytes(), 0u);
    void* outside = b::take(mib);
    b::give(outside, mib);
    EXPECT_EQ(b::idle_bytes(), 0u);  // outside a run nothing is kept
}

TEST(Buffers, ABufferReusedForASmallerRequestIsFreedWhole) {
    namespace b = kelvo::panel_match::buffers;
    const std::size_t kib = 1024, first = 4608 * kib, second = 3840 * kib;
    void* p = nullptr;
    {
        const kelvo::panel_match::BufferScope run;
        p = b::take(first);
        std::memset(p, 1, first);
        b::give(p, first);
        // The smaller request's class is within a quarter of the kept buffer's, so it gets the same one,
        // which is then handed back under the smaller size.
        void* again = b::take(second);
        ASSERT_EQ(again, p);
        std::memset(again, 2, second);
        b::give(again, second);
    }
    EXPECT_EQ(b::idle_bytes(), 0u);
    // Where large buffers are mappings of their own, all of this one is gone, not just as much as the
    // smaller request needed.
    std::ifstream thp("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string modes;
    std::getline(thp, modes);
    if (modes.find("[always]") == std::string::npos && modes.find("[madvise]") == std::string::npos) return;
    std::vector<unsigned char> resident(128);
    for (std::size_t off = 0; off < first; off += 512 * kib)
        EXPECT_NE(::mincore(static_cast<char*>(p) + off, 512 * kib, resident.data()), 0) << off;
}
