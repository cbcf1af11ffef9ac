#include <gtest/gtest.h>

#include "panel_match/search.hpp"

using namespace kelvo::panel_match;

namespace {

Candidate cand(double score, double top, double rows = 300, double x = 0, double fraction = 0.9) {
    return Candidate{score, top, rows, x, fraction};
}

// Each choice as "name" (in order), "name*" (aside) or "-" (none), naming candidates by score.
std::vector<std::string> names(const std::vector<Choice>& chosen) {
    std::vector<std::string> out;
    for (const auto& c : chosen) {
        if (!c.candidate) out.push_back("-");
        else out.push_back(std::to_string(static_cast<int>(c.candidate->score * 100 + 0.5)) + (c.aside ? "*" : ""));
    }
    return out;
}

}  // namespace

TEST(InOrder, ClashAndOrderCost) {
    const Candidate last = cand(0.9, 1000, 100, 0, 0.5);  // 64 columns
    EXPECT_EQ(last.cols(), 64);
    struct Case {
        Candidate s;
        bool clash;
        double cost;
    };
    const Case cases[] = {
        {cand(0.9, 970, 100, 64, 0.5), false, 0.0},  // beside, 30 % above: not yet a clash
        {cand(0.9, 969, 100, 64, 0.5), true, 0.6},
        {cand(0.9, 1070, 100, 0, 0.5), false, 0.0},  // 30 % overlap exactly
        {cand(0.9, 1069, 100, 0, 0.5), true, 0.6},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.s.clashes(last), c.clash) << c.s.top;
        EXPECT_EQ(c.s.cost_after(last), c.cost) << c.s.top;
    }
    const Candidate first = cand(0.9, 0, 100);
    const std::pair<double, double> leaps[] = {{25, 0.0}, {30, 0.06}, {37.5, 0.15}, {50, 0.3}, {80, 0.3}};
    for (const auto& [leap, cost] : leaps)
        EXPECT_DOUBLE_EQ(cand(0.9, 100 + leap * 128, 100).cost_after(first), cost) << leap;
}

TEST(InOrder, Scenarios) {
    struct Case {
        const char* name;
        std::vector<std::vector<Candidate>> options;
        std::vector<std::string> want;
    };
    const Candidate a = cand(0.9, 0);
    const Case cases[] = {
        {"empty", {}, {}},
        {"no candidates", {{}}, {"-"}},
        {"single weak candidate", {{cand(0.36, 50)}}, {"36"}},
        {"far leap", {{a}, {cand(0.5, 7980)}}, {"90", "-"}},
        {"near beats strong", {{a}, {cand(0.7, 7980), cand(0.6, 400)}}, {"90", "60"}},
        // a aside then b in order, and a in order then b aside, both total 0.6000000000000001; b's in-order
        // entry comes first in its menu and wins.
        {"clashing neighbours", {{cand(0.9, 1000)}, {cand(0.8, 200)}, {cand(0.85, 1400)}}, {"90*", "80", "85"}},
        {"empty list continues from the best path", {{a}, {}, {cand(0.8, 400)}}, {"90", "-", "80"}},
    };
    for (const Case& c : cases) EXPECT_EQ(names(in_order(c.options)), c.want) << c.name;
}

TEST(Candidates, PanelWithoutViewsHasNone) {
    Strip strip({});
    EXPECT_TRUE(candidates(Panel{}, strip).empty());
}
