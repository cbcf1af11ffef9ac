#include <gtest/gtest.h>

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
      {{2, 2}, {0, 20}, 19.5, 0},
      {{2, 2}, {0, 20}, 20.0, 1},  // a chapter's first row belongs to it
      {{2, 0, 2}, {0, 20, 20}, 25.0, 2},
      {{2, 0, 2}, {0, 20, 20}, 5.0, 0},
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
