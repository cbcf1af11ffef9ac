#include <gtest/gtest.h>

#include <cmath>

#include "chapter_gen.hpp"
#include "imaging/resample.hpp"
#include "panel_match/constants.hpp"
#include "panel_match/panel.hpp"

using namespace kelvo::panel_match;
using kelvo::imaging::Image;
using testkit::TempDir;

namespace {

View sized_view(int width, int height) {
    View v;
    v.width = width;
    v.height = height;
    v.image = Image(width, height, 1, 0);
    for (std::size_t i = 0; i < v.image.data.size(); ++i) v.image.data[i] = static_cast<std::uint8_t>((i * 37) % 256);
    return v;
}

}  // namespace

TEST(Panel, ZoomsAndRecordDefaults) {
    const auto& z = zooms();
    EXPECT_EQ(z.size(), 25u);
    EXPECT_EQ(z[0], 0.25);
    EXPECT_GT(z[23], 0.9549);
    EXPECT_LT(z[23], 0.9550);
    EXPECT_EQ(z[24], 1.0);
    const Match m{1, 2, 3, 4, 0.5};
    EXPECT_EQ(m.view, 0);
    EXPECT_FALSE(m.aside);
    EXPECT_EQ(m.checked, 0.0);
}

TEST(Panel, ViewFractions) {
    struct Case {
        int width, native;
        std::vector<double> extra;
        std::vector<double> want;
    };
    const Case cases[] = {
        {800, 800, {}, {1.0, 800.0 / 1200, 0.5}},
        {1500, 1000, {}, {1.0, 0.75, 0.5, 0.375}},
        {800, 800, {0.8, 800.0 / 1200 * 0.8 / 0.8, 0.5, 800.0 / 2400}, {1.0, 800.0 / 1200, 0.5, 0.8}},
        {97, 100, {}, {1.0, 0.97, 97.0 / 150, 97.0 / 200}},  // 1.0 − 0.97 is a little above 0.03
        {100, 100, {0.669, 0.699}, {1.0, 100.0 / 150, 0.5, 0.699}},  // 0.669 within 0.03 of 0.666…
    };
    for (const Case& c : cases) {
        const View v = make_view(Image(c.width, 10, 1, 0), c.native, c.extra);
        ASSERT_EQ(v.fractions.size(), c.want.size()) << c.width;
        for (std::size_t i = 0; i < c.want.size(); ++i) EXPECT_DOUBLE_EQ(v.fractions[i], c.want[i]);
    }
    // Wide sources are reduced by width div 512 for speed, with the size kept from before.
    const View big = make_view(Image(1100, 300, 1, 7), 800);
    EXPECT_EQ(big.image.width, 550);
    EXPECT_EQ(big.image.height, 150);
    EXPECT_EQ(big.width, 1100);
}

TEST(Panel, Bands) {
    auto counts = [](int cols, int at, std::vector<int> noisy = {}) {
        std::vector<int> c(cols, 0);
        for (int i = at; i < cols; ++i) c[i] = 12;
        for (int i : noisy) c[i] = 3;
        return c;
    };
    EXPECT_EQ(band(counts(100, 3)), 3);
    EXPECT_EQ(band(counts(100, 2)), 0);
    EXPECT_EQ(band(counts(100, 50)), 50);
    EXPECT_EQ(band(counts(100, 51)), 0);
    EXPECT_EQ(band(counts(100, 10, {4})), 10);
    EXPECT_EQ(band(counts(100, 10, {4, 6})), 0);
    EXPECT_EQ(band(std::vector<int>(20, 0)), 0);
    // A mask under 8 rows tall can never make a column busy in 8 of its 12 blocks.
    std::vector<bool> mask(7 * 50, false);
    for (int r = 0; r < 7; ++r)
        for (int c = 10; c < 50; ++c) mask[r * 50 + c] = true;
    EXPECT_EQ(fill_bands(mask, 7, 50).first, 0);
}

TEST(Panel, TemplatesAndOffsets) {
    struct T {
        int vw, vh, strip;
        double fraction;
        int tw, th;  // th 0: no template
    };
    const T cases[] = {{600, 900, 48, 0.5, 24, 36}, {600, 900, 48, 0.46875, 22, 33}, {600, 900, 48, 0.05, 4, 6},
                       {600, 900, 48, 1.2, 48, 72}, {960, 100, 48, 0.5, 24, 0},    {1000, 50, 48, 0.5, 24, 0}};
    for (const T& c : cases) {
        const auto t = make_template(sized_view(c.vw, c.vh), c.strip, c.fraction);
        if (c.th == 0) {
            EXPECT_FALSE(t) << c.vw;
            continue;
        }
        ASSERT_TRUE(t) << c.fraction;
        EXPECT_EQ(t->cols, c.tw) << c.fraction;
        EXPECT_EQ(t->rows, c.th) << c.fraction;
    }
    auto range = [](int from, int to, int step) {
        std::vector<int> v;
        for (int i = from; i <= to; i += step) v.push_back(i);
        return v;
    };
    EXPECT_EQ(offsets(48, 28), range(0, 20, 1));
    EXPECT_EQ(offsets(96, 40), range(0, 54, 3));
    EXPECT_EQ(offsets(96, 4), range(0, 92, 4));
    EXPECT_EQ(offsets(48, 48), std::vector<int>{0});
    EXPECT_TRUE(offsets(48, 50).empty());
    EXPECT_EQ(offsets(128, 100, 2, 4), range(0, 6, 1));
    EXPECT_TRUE(offsets(128, 100, 40, 4).empty());
    EXPECT_EQ(offsets(128, 20, 60, 4), range(56, 64, 1));
}

TEST(Panel, LoadingFindsFlatBordersAndMakesTheThumbnail) {
    TempDir dir;
    const Image art = testkit::textured_page(300, 240, 5);
    testkit::write_png(art, dir.path() / "plain.png");
    Image framed(300 + 60, 240 + 60, 3, 250);
    kelvo::imaging::paste(framed, art, 30, 30);
    testkit::write_png(framed, dir.path() / "framed.png");
    testkit::write_png(Image(2000, 10, 3, 9), dir.path() / "flat.png");

    const Panel plain = load_panel((dir.path() / "plain.png").string(), 400);
    EXPECT_EQ(plain.views.size(), 1u);
    EXPECT_EQ(plain.boxes, (std::vector<std::array<int, 4>>{{0, 0, 300, 240}}));
    EXPECT_EQ(plain.colour.width, 96);
    EXPECT_EQ(plain.colour.height, 77);  // 76.8
    EXPECT_EQ(plain.width, 300);

    const Panel bordered = load_panel((dir.path() / "framed.png").string(), 400);
    ASSERT_EQ(bordered.views.size(), 2u);
    const auto box = bordered.boxes[1];
    // Detail near the artwork's edge bleeds a few pixels into the border through the blur.
    for (int i = 0; i < 2; ++i) EXPECT_NEAR(box[i], 30, 5);
    EXPECT_NEAR(box[2], 330, 5);
    EXPECT_NEAR(box[3], 270, 5);
    // The content view searches its own share of the strip as an extra fraction.
    const double share = double(box[2] - box[0]) / 360;
    EXPECT_EQ(bordered.views[1].fractions.back(), share);

    const Panel strip_like = load_panel((dir.path() / "flat.png").string(), 800);
    EXPECT_EQ(strip_like.colour.height, 1);
}
