#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "chapter_gen.hpp"
#include "panel_match/distribution.hpp"

namespace kelvo::panel_match {
namespace {

using Counts = std::vector<std::size_t>;
using Starts = std::vector<int>;

TEST(ChapterStarts, EmptyChapterStartsWithTheNextChapterThatHasPages) {
    const std::vector<int> tops{0, 10, 20, 30};
    EXPECT_EQ(chapter_starts({2, 2}, tops, 40), (Starts{0, 20}));
    EXPECT_EQ(chapter_starts({2, 0, 2}, tops, 40), (Starts{0, 20, 20}));
    EXPECT_EQ(chapter_starts({0, 4}, tops, 40), (Starts{0, 0}));
    EXPECT_EQ(chapter_starts({4, 0}, tops, 40), (Starts{0, 40}));
    EXPECT_EQ(chapter_starts({0, 0}, {}, 0), (Starts{0, 0}));
}

TEST(ChapterAt, MiddleRowFindsTheChapterWithPagesThatHoldsIt) {
    struct Case {
        Counts counts;
        Starts starts;
        double middle;
        std::size_t chapter;
    };
    const std::vector<Case> cases = {
        {{2, 2}, {0, 20}, 19.5, 0},        {{2, 2}, {0, 20}, 20.0, 1},  // a chapter's first row belongs to it
        {{2, 0, 2}, {0, 20, 20}, 25.0, 2}, {{2, 0, 2}, {0, 20, 20}, 5.0, 0},
        {{2, 0}, {0, 40}, 45.0, 0},  // past the end: never the trailing empty chapter
        {{2, 2}, {0, 20}, -3.0, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(chapter_at(c.starts, c.counts, c.middle), c.chapter) << c.middle;
}

TEST(PanelOwners, NeighboursDecideForPanelsWithoutAnInOrderMatch) {
    using P = PanelPlace;
    using Owners = std::vector<std::size_t>;
    struct Case {
        const char* name;
        std::vector<PanelPlace> places;
        Owners owners;
    };
    const std::vector<Case> cases = {
        {"gaps take the earlier neighbour", {P{}, P{0}, P{}, P{1}, P{}}, {0, 0, 0, 1, 1}},
        {"aside agreeing with the later neighbour stays", {P{1}, P{2, true}, P{2}}, {1, 2, 2}},
        {"aside in a third chapter goes to the earlier neighbour", {P{1}, P{3, true}, P{2}}, {1, 1, 2}},
        {"nothing placed", {P{}, P{}, P{2, true}}, {0, 0, 0}},
        {"aside in chapter 0 with nothing placed", {P{0, true}}, {0}},
        {"before the first placed panel", {P{}, P{}, P{3}}, {3, 3, 3}},
        {"no panels", {}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(panel_owners(c.places), c.owners) << c.name;
}

}  // namespace
}  // namespace kelvo::panel_match

namespace kelvo::panel_match {
namespace {

TEST(Distribute, EmptyChapterBetweenChaptersKeepsLaterPlacements) {
    testkit::TempDir dir;
    testkit::ChapterOptions a;
    a.pages = 2;
    a.variants = false;
    a.seed = 3;
    testkit::ChapterOptions b = a;
    b.page_width = 720;
    b.seed = 5;
    const auto first = testkit::generate_chapter(dir.path() / "a", a);
    const auto last = testkit::generate_chapter(dir.path() / "b", b);
    std::vector<std::string> panels;
    for (const auto* ch : {&first, &last})
        for (const auto& p : ch->panels) panels.push_back(p.path);

    const Distribution got = distribute({first.pages, {}, last.pages}, panels);
    EXPECT_EQ(got.strip_widths, (std::vector<int>{800, 0, 720}));
    const std::size_t n = first.panels.size();
    ASSERT_EQ(got.chapter_of.size(), panels.size());
    for (std::size_t i = 0; i < panels.size(); ++i) {
        EXPECT_EQ(got.chapter_of[i], i < n ? 0u : 2u) << i;
        ASSERT_TRUE(got.matches[i]) << i;
        // Measured from the owner's own first row, at its own width: near the generator's true box.
        const auto& truth = i < n ? first.panels[i].truth : last.panels[i - n].truth;
        EXPECT_NEAR(got.matches[i]->top, truth[0], 40) << i;
        EXPECT_LE(got.matches[i]->right, got.strip_widths[got.chapter_of[i]]) << i;
    }
}

TEST(Distribute, NoChaptersOrNoPanels) {
    const Distribution none = distribute({}, {"/nowhere/panel.png"});
    EXPECT_TRUE(none.strip_widths.empty());
    EXPECT_EQ(none.chapter_of, std::vector<std::size_t>{0});
    EXPECT_FALSE(none.matches[0]);

    const Distribution empty = distribute({{}, {}}, {});
    EXPECT_EQ(empty.strip_widths, (std::vector<int>{0, 0}));
    EXPECT_TRUE(empty.chapter_of.empty());
    EXPECT_EQ(nlohmann::ordered_json(to_json(empty)).dump(), R"({"strip_widths":[0,0],"chapter_of":[],"matches":[]})");
}

}  // namespace
}  // namespace kelvo::panel_match
