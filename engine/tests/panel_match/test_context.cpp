#include <gtest/gtest.h>

#include "chapter_gen.hpp"
#include "imaging/image.hpp"
#include "panel_match/context.hpp"

namespace kelvo::panel_match {
namespace {

using testkit::TempDir;
using Rows = std::optional<PlacedRows>;

struct BoundsCase {
    const char* name;
    std::vector<Rows> matches;
    std::size_t index;
    double strip_height;
    std::pair<double, double> window;
};

TEST(ContextBounds, MarginsFollowNearestPlacedNeighbours) {
    const std::vector<BoundsCase> cases = {
        {"alone", {PlacedRows{1000, 1200}}, 0, 5000, {800, 1400}},
        {"alone at the top", {PlacedRows{50, 150}}, 0, 5000, {0.0, 350}},
        {"alone at the end", {PlacedRows{4900, 4950}}, 0, 5000, {4700, 5000}},
        {"gap of 2000 above", {PlacedRows{0, 1000}, PlacedRows{3000, 3100}}, 1, 9000, {2300, 3300}},
        {"gap of 100 above", {PlacedRows{0, 1000}, PlacedRows{1100, 1200}}, 1, 9000, {980, 1400}},
        {"overlapping neighbour", {PlacedRows{0, 1200}, PlacedRows{1100, 1300}}, 1, 9000, {980, 1500}},
        {"unplaced panels skipped",
         {PlacedRows{0, 1000}, std::nullopt, std::nullopt, PlacedRows{1600, 1700}, std::nullopt,
          PlacedRows{2100, 2200}},
         3,
         9000,
         {1300, 1900}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(context_bounds(c.matches, c.index, c.strip_height), c.window) << c.name;
    }
}

TEST(Tiles, BandsOverlapByFortyRows) {
    using Bands = std::vector<std::pair<int, int>>;
    EXPECT_EQ(tile_rows(1560, 1560), (Bands{{0, 1560}}));
    EXPECT_EQ(tile_rows(1561, 1560), (Bands{{0, 781}, {741, 1561}}));
    EXPECT_EQ(tile_rows(3120, 1560), (Bands{{0, 1560}, {1520, 3120}}));
    const imaging::Image tall(7, 3120, 3, 9);
    const auto parts = tiles(tall);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].height, 1560);
    EXPECT_EQ(parts[1].height, 1600);
    EXPECT_EQ(parts[1].width, 7);
}

std::array<std::uint8_t, 3> pixel(const imaging::Image& img, int x, int y) {
    return {img.at(x, y, 0), img.at(x, y, 1), img.at(x, y, 2)};
}

constexpr std::array<std::uint8_t, 3> kOutline{OUTLINE[0], OUTLINE[1], OUTLINE[2]};
constexpr std::array<std::uint8_t, 3> kWhite{255, 255, 255};

// Pages of one flat colour each, so every drawn pixel tells which page it came from.
struct FlatPages {
    TempDir dir;
    std::vector<PageInfo> pages;

    void add(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        imaging::Image img(width, height, 3);
        for (std::size_t i = 0; i < img.data.size(); i += 3) {
            img.data[i] = r;
            img.data[i + 1] = g;
            img.data[i + 2] = b;
        }
        const auto path = dir.path() / ("page" + std::to_string(pages.size()) + ".png");
        testkit::write_png(img, path);
        pages.push_back({"p" + std::to_string(pages.size()), path.string(), width, height});
    }
};

TEST(RenderRegion, WidthIsCappedAndNeverEnlarged) {
    struct Case {
        int strip_width, out_width, expect_width, expect_stroke;
    };
    for (const Case& c : {Case{600, 640, 600, 3}, Case{1280, 640, 640, 3}, Case{1200, 1000, 1000, 5}}) {
        FlatPages fx;
        fx.add(c.strip_width, c.strip_width, 0, 0, 0);
        PageCache cache;
        const auto img =
            render_region(fx.pages, c.strip_width, 0, c.strip_width / 2.0,
                          OutlineBox{0, 0, double(c.strip_width), double(c.strip_width) / 4}, "", &cache, c.out_width);
        ASSERT_EQ(img.width, c.expect_width);
        EXPECT_EQ(pixel(img, 0, 40), kOutline) << c.strip_width;
        EXPECT_EQ(pixel(img, c.expect_stroke - 1, 40), kOutline) << c.strip_width;
        EXPECT_NE(pixel(img, c.expect_stroke, 40), kOutline) << c.strip_width;
    }
}

TEST(RenderRegion, CrossesPagesAndDecodesOnlyPagesInTheWindow) {
    FlatPages fx;
    fx.add(400, 400, 200, 0, 0);
    fx.add(800, 800, 0, 0, 200);  // 400 strip rows at width 400
    fx.pages.push_back({"gone", (fx.dir.path() / "missing.png").string(), 400, 400});
    PageCache cache(5);
    const auto img = render_region(fx.pages, 400, 300, 500, std::nullopt, "12", &cache);
    ASSERT_EQ(img.width, 400);
    ASSERT_EQ(img.height, 200);
    EXPECT_EQ(pixel(img, 200, 50), (std::array<std::uint8_t, 3>{200, 0, 0}));
    EXPECT_EQ(pixel(img, 200, 150), (std::array<std::uint8_t, 3>{0, 0, 200}));
    EXPECT_EQ(cache.keys().size(), 2u);
    // A label without a box draws nothing: the top-left corner keeps the page's colour.
    EXPECT_EQ(pixel(img, 8, 8), (std::array<std::uint8_t, 3>{200, 0, 0}));
}

TEST(RenderRegion, WindowAboveTheStripStaysWhite) {
    FlatPages fx;
    fx.add(300, 300, 0, 0, 0);
    const auto img = render_region(fx.pages, 300, -50, 100);
    EXPECT_EQ(pixel(img, 150, 10), kWhite);
    EXPECT_EQ(pixel(img, 150, 80), (std::array<std::uint8_t, 3>{0, 0, 0}));
}

TEST(RenderRegion, DegenerateBoxStillGetsAnOutline) {
    FlatPages fx;
    fx.add(600, 600, 0, 0, 0);
    // left == right == 0 and top == bottom: the box rounds to nothing, yet the panel must stay visible.
    const auto img = render_region(fx.pages, 600, 0, 600, OutlineBox{0, 300, 0, 300}, "");
    EXPECT_EQ(pixel(img, 0, 300), kOutline);
    EXPECT_EQ(pixel(img, 5, 300), (std::array<std::uint8_t, 3>{0, 0, 0}));
}

int count_white(const imaging::Image& img, int x0, int y0, int x1, int y1) {
    int n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) n += pixel(img, x, y) == kWhite;
    return n;
}

TEST(RenderRegion, LabelTagHoldsWhiteDigitsWithEitherFont) {
    FlatPages fx;
    fx.add(600, 600, 0, 0, 0);
    const LabelFont builtin = LabelFont::load("/nonexistent/font.ttf", 22);
    ASSERT_TRUE(builtin.is_builtin());
    for (const LabelFont* font : {&LabelFont::shared(), &builtin}) {
        const auto img =
            render_region(fx.pages, 600, 0, 600, OutlineBox{100, 100, 500, 500}, "12", nullptr, CONTEXT_WIDTH, *font);
        const auto box = font->text_box("12", 103 + 6, 103 + 3);
        EXPECT_GT(box.right - box.left, 8);
        EXPECT_EQ(pixel(img, 103, 103), kOutline);                       // tag corner
        EXPECT_EQ(pixel(img, box.right + 5, box.bottom + 2), kOutline);  // tag's far corner
        EXPECT_EQ(pixel(img, box.right + 7, box.bottom + 4), (std::array<std::uint8_t, 3>{0, 0, 0}));
        EXPECT_GT(count_white(img, box.left, box.top, box.right, box.bottom), 20);
    }
}

}  // namespace
}  // namespace kelvo::panel_match
