/*
 * Checks how recorded page sizes become a strip of stacked rows 128 columns wide, and how pictures
 * are cut back out of it. Textured pages go to PNG files in a temporary folder; a strip built from
 * their recorded sizes is then compared with the same crops and resizes done by hand. The later
 * cases turn to the page cache: which images it shares, which it drops, and what a failed load
 * leaves behind. Expected numbers follow from one scale, 128 fine columns for the strip's native
 * width.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "chapter_gen.hpp"
#include "imaging/codec.hpp"
#include "imaging/resample.hpp"
#include "panel_match/page_cache.hpp"
#include "panel_match/strip.hpp"

using namespace kelvo::panel_match;
using kelvo::panel_match::testkit::TempDir;
using kelvo::panel_match::testkit::textured_page;
using kelvo::panel_match::testkit::write_png;
namespace img = kelvo::imaging;
namespace fs = std::filesystem;

namespace {

// The seed sets the texture, so two pages with different seeds can be told apart when a picture
// joins them. The size here is the decoded one, which tests may deliberately make differ from the
// recorded size.
std::string page_file(const TempDir& dir, const std::string& name, int w, int h, std::uint32_t seed) {
    const fs::path p = dir.path() / name;
    write_png(textured_page(w, h, seed), p);
    return p.string();
}

}  // namespace

// Widths of zero or less are left out before the median is taken. With an even count the higher
// middle value wins: 800, 900, 1000, 1100 gives 1000, and 1000, 0, 800 leaves two widths and gives
// 1000. With no positive width the result is 0.
TEST(Strip, NativeWidthIsTheUpperMedianOfPositiveWidths) {
    auto pages = [](std::vector<int> widths) {
        std::vector<PageInfo> out;
        for (int w : widths) out.push_back({"p", "x", w, 100});
        return out;
    };
    EXPECT_EQ(strip_width_of(pages({1000, 0, 800})), 1000);
    EXPECT_EQ(strip_width_of(pages({800, 900, 1000, 1100})), 1000);
    EXPECT_EQ(strip_width_of(pages({0, 0})), 0);
    EXPECT_EQ(strip_width_of(pages({})), 0);
    EXPECT_EQ(strip_width_of(pages({700})), 700);
}

// Spans are (top, height) pairs in units of the given strip width. At width 800 the first page is
// 1500 × 800 / 1000 = 1200 high, and the second, 500 wide, is scaled up to 800.
TEST(Strip, PageSpansStackUnroundedHeights) {
    const auto spans = page_spans({{"a", "x", 1000, 1500}, {"b", "y", 500, 500}}, 800);
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[0], std::make_pair(0.0, 1200.0));
    EXPECT_EQ(spans[1], std::make_pair(1200.0, 800.0));
}

// The paths do not exist, so a strip that decoded before checking sizes would not report the size
// error expected here. A zero width and a negative height are both refused, and page_spans applies
// the same rule.
TEST(Strip, UnusableRecordedSizeFailsByNameBeforeDecoding) {
    for (const PageInfo& bad : {PageInfo{"page-7", "/nonexistent/a.png", 0, 100}, PageInfo{"page-7", "/nonexistent/a.png", 800, -1}}) {
        std::vector<PageInfo> pages{bad};
        try {
            Strip strip(pages);
            FAIL() << "no error";
        } catch (const PageSizeError& e) {
            // The message has to carry the page's id, which is why the exception is caught by hand
            // instead of with EXPECT_THROW.
            EXPECT_NE(std::string(e.what()).find("page-7"), std::string::npos);
        }
        EXPECT_THROW(page_spans(pages, 800), PageSizeError);
    }
}

// The files are 200 × 150 and 90 × 40, while the records say 800 × 1200 and 800 × 400. The layout
// uses the records: 1200 × 128 / 800 = 192 rows, then 64.
TEST(Strip, LayoutFollowsRecordedSizesNotDecodedOnes) {
    TempDir dir;
    const std::string a = page_file(dir, "a.png", 200, 150, 1), b = page_file(dir, "b.png", 90, 40, 2);
    std::vector<int> seen;
    Strip strip({{"a", a, 800, 1200}, {"b", b, 800, 400}}, [&](int i) { seen.push_back(i); });
    EXPECT_EQ(strip.tops(), (std::vector<int>{0, 192}));
    EXPECT_EQ(strip.page_rows(), (std::vector<std::pair<int, int>>{{0, 192}, {192, 64}}));
    EXPECT_EQ(strip.rows(), 256);
    EXPECT_EQ(strip.native_width(), 800);
    // The progress callback gets the number of pages finished, counting from 1.
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
    // Each page is its decoded grey picture reduced and box-resampled to 128 × its fine rows.
    const img::Image want = img::resize_reducing_gap(img::load_grey(a), 128, 192, img::Filter::box, 2.0);
    EXPECT_TRUE(std::equal(want.data.begin(), want.data.end(), strip.fine().data.begin()));
}

// Rounding applies to the running position, not to each page's height. Three pages of 64.5 rows
// have edges at 64.5 and 129, so the tops are 64 and 129 and the second page gets 65 rows;
// rounding errors do not pile up.
TEST(Strip, HalfRowsRoundToEvenAndTinyPagesKeepOneRow) {
    TempDir dir;
    const std::string f = page_file(dir, "p.png", 64, 32, 3);
    Strip halves({{"1", f, 256, 129}, {"2", f, 256, 129}, {"3", f, 256, 129}});
    EXPECT_EQ(halves.tops(), (std::vector<int>{0, 64, 129}));
    EXPECT_EQ(halves.page_rows()[0].second, 64);
    EXPECT_EQ(halves.page_rows()[1].second, 65);

    // The middle page is only 0.128 rows high, so its successor has the same rounded top, 128, yet
    // it still keeps one row. Looking up row 128 gives the later of the two pages.
    Strip tiny({{"1", f, 128, 128}, {"2", f, 1000, 1}, {"3", f, 128, 128}});
    EXPECT_EQ(tiny.tops(), (std::vector<int>{0, 128, 128}));
    EXPECT_EQ(tiny.page_rows()[1], std::make_pair(128, 1));
    EXPECT_EQ(tiny.rows(), 257);
    EXPECT_EQ(tiny.page_at(128), 2);
}

// Rows outside the strip are clamped to the first or last page, and a boundary row belongs to the
// page that starts there. An empty strip answers 0, so that index must not be used without
// checking for pages.
TEST(Strip, PageLookup) {
    TempDir dir;
    const std::string f = page_file(dir, "p.png", 64, 32, 3);
    Strip strip({{"1", f, 128, 128}, {"2", f, 128, 64}});
    const std::pair<double, int> cases[] = {{-5, 0}, {0, 0}, {127.9, 0}, {128, 1}, {5000, 1}};
    for (const auto& [row, page] : cases) EXPECT_EQ(strip.page_at(row), page) << row;
    EXPECT_EQ(Strip({}).page_at(3), 0);
}

TEST(Strip, SearchResolutionsRoundHalfToEvenAndAreMadeOnce) {
    TempDir dir;
    const std::string f = page_file(dir, "p.png", 64, 32, 4);
    Strip twelve({{"1", f, 128, 12}});
    Resolution& r = twelve.search(48);
    EXPECT_EQ(r.rows(), 4);  // 4.5 rounds to 4
    EXPECT_EQ(r.width(), 48);
    // Same address, so a repeated request returns the stored resolution and earlier references
    // stay usable.
    EXPECT_EQ(&twelve.search(48), &r);
    Strip four({{"1", f, 128, 4}});
    EXPECT_EQ(four.search(48).rows(), 2);  // 1.5 rounds to 2
}

TEST(Strip, EmptyPageListIsNoError) {
    int calls = 0;
    Strip strip({}, [&](int) { ++calls; });
    EXPECT_EQ(strip.rows(), 0);
    EXPECT_EQ(strip.native_width(), 0);
    EXPECT_TRUE(strip.tops().empty());
    EXPECT_EQ(calls, 0);
}

TEST(Strip, PicturesCutTheDocumentedBoxes) {
    TempDir dir;
    const std::string a = page_file(dir, "a.png", 1280, 1920, 5), b = page_file(dir, "b.png", 1280, 640, 6);
    PageCache cache(4);
    const auto pa = cache.get(a);
    const auto pb = cache.get(b);

    Strip one({{"a", a, 1280, 1920}});
    // Arguments run top, bottom, left, right, scale. One fine unit is 10 page pixels here, so rows
    // 10..30 and columns 16..48 are the crop (160, 100, 480, 300), and scale 2 turns 32 × 20 units
    // into 64 × 40 pixels.
    const img::Image got = one.picture(10, 30, 16, 48, 2, cache);
    EXPECT_EQ(got, img::resize(img::crop(*pa, 160, 100, 480, 300), 64, 40, img::Filter::box));

    Strip two({{"a", a, 1280, 1920}, {"b", b, 1280, 640}});
    // Page a ends at fine row 192, so rows 180..200 take 12 rows from its foot and 8 from the head
    // of page b. Each part is resized by itself and then pasted.
    const img::Image joined = two.picture(180, 200, 0, 128, 1, cache);
    img::Image want(128, 20, 3, 255);
    img::paste(want, img::resize(img::crop(*pa, 0, 1800, 1280, 1920), 128, 12, img::Filter::box), 0, 0);
    img::paste(want, img::resize(img::crop(*pb, 0, 0, 1280, 80), 128, 8, img::Filter::box), 0, 12);
    EXPECT_EQ(joined, want);
}

TEST(Strip, PictureOutsideThePagesIsWhiteAboveAndBlackBeside) {
    TempDir dir;
    const std::string a = page_file(dir, "a.png", 128, 128, 7);
    PageCache cache;
    Strip strip({{"a", a, 128, 128}});
    const img::Image pic = strip.picture(-10, 20, -10, 50, 1, cache);
    ASSERT_EQ(pic.width, 60);
    ASSERT_EQ(pic.height, 30);
    EXPECT_EQ(pic.at(30, 0, 0), 255);  // above row 0: white canvas
    EXPECT_EQ(pic.at(0, 15, 0), 0);    // left of column 0: black crop
}

// Asking again for p0 makes it the most recent entry, so p3 pushes out p1 instead. The keys run
// from least to most recently used.
TEST(PageCache, HitsShareOneImageAndLeastRecentIsDropped) {
    TempDir dir;
    std::vector<std::string> p;
    for (int i = 0; i < 4; ++i) p.push_back(page_file(dir, "p" + std::to_string(i) + ".png", 8, 6, 10 + i));
    PageCache cache(3);
    const auto first = cache.get(p[0]);
    fs::remove(p[0]);  // a hit must not touch the file
    EXPECT_EQ(cache.get(p[0]).get(), first.get());
    cache.get(p[1]);
    cache.get(p[2]);
    cache.get(p[0]);
    cache.get(p[3]);
    EXPECT_EQ(cache.keys(), (std::list<std::string>{p[2], p[0], p[3]}));
    EXPECT_EQ(first->width, 8);  // still valid after eviction elsewhere
}

TEST(PageCache, SizeZeroKeepsNothingAndFailuresChangeNothing) {
    TempDir dir;
    const std::string a = page_file(dir, "a.png", 8, 6, 1);
    PageCache none(0);
    // Both returned handles live until the comparison ends, so two loads cannot land on the same
    // address by chance.
    EXPECT_NE(none.get(a).get(), none.get(a).get());
    EXPECT_TRUE(none.keys().empty());

    PageCache cache(2);
    cache.get(a);
    const fs::path bad = dir.path() / "bad.png";
    std::ofstream(bad) << "<svg xmlns='http://www.w3.org/2000/svg'/>";
    // A file that cannot be decoded and one that is missing both throw, and neither adds a key nor
    // displaces the good page.
    EXPECT_THROW(cache.get(bad.string()), kelvo::imaging::ImageError);
    EXPECT_THROW(cache.get((dir.path() / "missing.png").string()), kelvo::imaging::ImageError);
    EXPECT_EQ(cache.keys(), (std::list<std::string>{a}));
}
