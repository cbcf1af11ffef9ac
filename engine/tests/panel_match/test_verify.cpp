/*
 * Checks the last steps of placing a panel: refining a rough candidate to an exact box, then
 * measuring how well the page agrees there. Flat colours give colour gaps that can be worked out
 * by hand, while a panel cut from a textured page gives a box known in advance. The limits that
 * accept or reject a check are tested right at their edges.
 */
#include <gtest/gtest.h>

#include "chapter_gen.hpp"
#include "imaging/resample.hpp"
#include "panel_match/panel.hpp"
#include "panel_match/verify.hpp"

using namespace kelvo::panel_match;
using kelvo::imaging::Image;
using testkit::TempDir;

namespace {

// Box 0 covers the whole picture and box 1 a part of it, so a view index of 0 or 1 is valid.
// Channels are interleaved, which is why i % 3 picks the colour.
Panel uniform_panel(std::array<std::uint8_t, 3> rgb) {
    Panel p;
    p.width = 96;
    p.boxes = {{0, 0, 96, 48}, {10, 10, 60, 40}};
    p.colour = Image(96, 48, 3);
    for (std::size_t i = 0; i < p.colour.data.size(); ++i) p.colour.data[i] = rgb[i % 3];
    return p;
}

Image uniform(int w, int h, std::array<std::uint8_t, 3> rgb) {
    Image img(w, h, 3);
    for (std::size_t i = 0; i < img.data.size(); ++i) img.data[i] = rgb[i % 3];
    return img;
}

}  // namespace

TEST(Verify, ColourGap) {
    struct Case {
        std::array<std::uint8_t, 3> panel, piece;
        int view;
        double colour, chroma;
    };
    // Raising each channel by 10 gives a colour gap of 10 but no chroma. Differences of 20, 0 and
    // -20 average 40 / 3 in size and give a chroma of 20. The piece is 30 × 17, so its size need
    // not match the panel's.
    const Case cases[] = {
        {{120, 80, 40}, {120, 80, 40}, 0, 0.0, 0.0},
        {{120, 80, 40}, {130, 90, 50}, 1, 10.0, 0.0},
        {{200, 100, 50}, {180, 100, 70}, 0, 40.0 / 3, 20.0},
    };
    for (const Case& c : cases) {
        const auto [colour, chroma] = colour_gap(uniform_panel(c.panel), c.view, uniform(30, 17, c.piece));
        EXPECT_NEAR(colour, c.colour, 1e-12);
        EXPECT_NEAR(chroma, c.chroma, 1e-12);
    }
}

// Fields are ncc, colour, chroma and the aligned box. The colour limit is 20 and the chroma limit
// 12, both inclusive; the ncc minimum is passed in.
TEST(Verify, HoldsAtTheLimitsInclusive) {
    EXPECT_TRUE(holds(Check{0.8, 20.0, 12.0, {}}, 0.8));
    EXPECT_FALSE(holds(Check{0.8, 20.000001, 12.0, {}}, 0.8));
    EXPECT_FALSE(holds(Check{0.8, 20.0, 12.000001, {}}, 0.8));
    EXPECT_FALSE(holds(Check{0.79, 0.0, 0.0, {}}, 0.8));
    EXPECT_FALSE(holds(Check{}, 0.0));  // the fallback check never passes
}

TEST(Verify, RefineAndVerifyACutPanel) {
    TempDir dir;
    const Image page = testkit::textured_page(512, 1024, 9);
    testkit::write_png(page, dir.path() / "page.png");
    // The panel is the page's rows 256..512 and columns 128..384: fine rows 64..128, columns 32..96.
    testkit::write_png(kelvo::imaging::crop(page, 128, 256, 384, 512), dir.path() / "panel.png");
    Strip strip({{"p", (dir.path() / "page.png").string(), 512, 1024}});
    const Panel panel = load_panel((dir.path() / "panel.png").string(), 512);
    // The start lies 1.5 units off the true top and left, so refine has to move it to reach the
    // exact edges 64 and 32.
    const auto m = refine(panel, strip, Candidate{0.7, 62.5, 64, 30.5, 0.5});
    ASSERT_TRUE(m);
    EXPECT_EQ(m->top, 64);
    EXPECT_EQ(m->bottom, 128);
    EXPECT_EQ(m->left, 32);
    EXPECT_EQ(m->right, 96);
    EXPECT_GT(m->score, 0.95);
    PageCache cache;
    const Check check = verify(panel, strip, *m, cache);
    EXPECT_GT(check.ncc, 0.9);
    EXPECT_LT(check.colour, 2.0);
    EXPECT_TRUE(holds(check, 0.8));
    EXPECT_NEAR(check.aligned[0], 64, 1);
    EXPECT_NEAR(check.aligned[3], 96, 1);

    // A flat stretch of page scores 0 everywhere: the fallback check.
    Image flat(512, 512, 3, 200);
    testkit::write_png(flat, dir.path() / "flat.png");
    Strip blank({{"f", (dir.path() / "flat.png").string(), 512, 512}});
    // When nothing correlates, verify returns this box unchanged as the aligned one, in the order
    // top, bottom, left, right.
    Match at{10, 74, 32, 96, 0.9};
    const Check fallback = verify(panel, blank, at, cache);
    EXPECT_EQ(fallback.ncc, 0.0);
    EXPECT_EQ(fallback.colour, 255.0);
    EXPECT_EQ(fallback.aligned, (std::array<double, 4>{10, 74, 32, 96}));
}

// At a fraction of 0.1 the view spans 12.8 columns and about 0.26 rows, too little for a template.
// The result is empty even though the candidate scored 0.9.
TEST(Verify, RefineNeedsATemplate) {
    Panel flat_view;
    View v;
    v.width = 1000;
    v.height = 20;
    v.image = Image(1000, 20, 1, 3);
    flat_view.views.push_back(v);
    Strip strip({});
    EXPECT_FALSE(refine(flat_view, strip, Candidate{0.9, 0, 3, 0, 0.1}));
}
