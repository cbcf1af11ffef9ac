#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "chapter_gen.hpp"
#include "panel_match/locate.hpp"
#include "panel_match/panel.hpp"
#include "panel_match/search.hpp"
#include "text/dumps.hpp"

using namespace kelvo::panel_match;
using testkit::Variant;

namespace {

std::vector<std::string> paths_of(const testkit::Chapter& ch) {
    std::vector<std::string> out;
    for (const auto& p : ch.panels) out.push_back(p.path);
    return out;
}

// A small chapter with every variant, generated once for the suite.
class GeneratedChapter : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<testkit::TempDir>();
        const testkit::ChapterOptions o{.pages = 6, .page_width = 512, .page_height = 768, .panels = 12};
        chapter_ = std::make_unique<testkit::Chapter>(testkit::generate_chapter(dir_->path(), o));
    }
    static void TearDownTestSuite() {
        chapter_.reset();
        dir_.reset();
    }
    static std::unique_ptr<testkit::TempDir> dir_;
    static std::unique_ptr<testkit::Chapter> chapter_;
};
std::unique_ptr<testkit::TempDir> GeneratedChapter::dir_;
std::unique_ptr<testkit::Chapter> GeneratedChapter::chapter_;

TEST_F(GeneratedChapter, CandidatesHoldTheTruePlaceFirstForUnalteredPanels) {
    const auto& ch = *chapter_;
    Strip strip(ch.pages);
    const double k = 128.0 / ch.strip_width;
    for (const auto& p : ch.panels) {
        const auto found = candidates(load_panel(p.path, strip.native_width()), strip);
        EXPECT_LE(found.size(), 6u);
        if (p.variant == Variant::on_no_page || p.variant == Variant::colour_shifted) continue;
        const double top = p.truth[0] * k, height = (p.truth[1] - p.truth[0]) * k;
        int hit = -1;
        for (std::size_t i = 0; i < found.size() && hit < 0; ++i)
            if (std::abs(found[i].top - top) <= 0.25 * height) hit = static_cast<int>(i);
        EXPECT_GE(hit, 0) << p.path;
        if (p.variant == Variant::plain) {
            EXPECT_EQ(hit, 0) << p.path;
        }
    }
}

TEST_F(GeneratedChapter, MatchPlacesEveryTruePanelAndRejectsTheOthers) {
    const auto& ch = *chapter_;
    const ChapterMatch result = match_chapter(ch.pages, paths_of(ch));
    EXPECT_EQ(result.strip_width, 512);
    ASSERT_EQ(result.matches.size(), ch.panels.size());
    const double tolerance = result.strip_width / 128.0;
    for (std::size_t i = 0; i < ch.panels.size(); ++i) {
        const auto& p = ch.panels[i];
        const auto& m = result.matches[i];
        if (p.variant == Variant::on_no_page || p.variant == Variant::colour_shifted) {
            EXPECT_FALSE(m) << p.path;
            continue;
        }
        ASSERT_TRUE(m) << p.path;
        EXPECT_NEAR(m->top, p.truth[0], tolerance) << p.path;
        EXPECT_NEAR(m->bottom, p.truth[1], tolerance) << p.path;
        EXPECT_NEAR(m->left, p.truth[2], tolerance) << p.path;
        EXPECT_NEAR(m->right, p.truth[3], tolerance) << p.path;
        EXPECT_EQ(m->page_id, ch.pages[static_cast<std::size_t>(p.page)].id) << p.path;
    }
}

TEST(Locate, RescuePassPlacesThePanelTheCoarseSearchMisses) {
    testkit::TempDir dir;
    const testkit::ChapterOptions o{
        .pages = 6, .page_width = 512, .page_height = 768, .panels = 12, .variants = false, .rescue_case = true};
    const auto ch = testkit::generate_chapter(dir.path(), o);
    const Located located = locate(ch.pages, paths_of(ch));
    int rescued = 0;
    for (std::size_t i = 0; i < ch.panels.size(); ++i) {
        if (ch.panels[i].variant != Variant::rescue) continue;
        ++rescued;
        const auto& before = located.before_rescue[i];
        EXPECT_TRUE(!before || before->score < 0.8);
        const auto& after = located.matches[i];
        ASSERT_TRUE(after);
        EXPECT_GE(after->checked, 0.8);
        const double k = 128.0 / ch.strip_width;
        EXPECT_NEAR(after->top, ch.panels[i].truth[0] * k, 1.0);
        EXPECT_NEAR(after->right, ch.panels[i].truth[3] * k, 1.0);
    }
    EXPECT_EQ(rescued, 1);
}

TEST(Locate, ProgressValuesForFourPagesAndThreePanels) {
    testkit::TempDir dir;
    const testkit::ChapterOptions o{.pages = 4, .page_width = 256, .page_height = 384, .panels = 3, .variants = false};
    const auto ch = testkit::generate_chapter(dir.path(), o);
    std::vector<double> seen;
    const Located located = locate(ch.pages, paths_of(ch), [&](double v) { seen.push_back(v); });
    for (const auto& m : located.matches) {
        ASSERT_TRUE(m);
        EXPECT_GE(m->score, 0.8);  // no rescue targets, so the rescue pass reports nothing
    }
    const std::vector<double> want{0.0375, 0.075, 0.11249999999999999, 0.15, 0.33333333333333337, 0.5166666666666667,
                                   0.7000000000000001, 0.7333333333333333, 0.7666666666666666, 0.7999999999999999};
    EXPECT_EQ(seen, want);
}

TEST(Locate, CallsOnSeveralThreadsAtOnceAgreeWithOneAlone) {
    testkit::TempDir dir;
    const testkit::ChapterOptions o{.pages = 3, .page_width = 256, .page_height = 384, .panels = 4, .variants = false};
    const auto ch = testkit::generate_chapter(dir.path(), o);
    const std::string alone = kelvo::text::dumps(to_json(match_chapter(ch.pages, paths_of(ch))));
    std::vector<std::string> results(4);
    std::vector<std::thread> threads;
    for (auto& r : results)
        threads.emplace_back([&] { r = kelvo::text::dumps(to_json(match_chapter(ch.pages, paths_of(ch)))); });
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r, alone);
}

TEST(Locate, EmptyInputs) {
    std::vector<double> seen;
    const ChapterMatch no_pages = match_chapter({}, {"a.png", "b.png"}, [&](double v) { seen.push_back(v); });
    EXPECT_EQ(no_pages.strip_width, 0);
    EXPECT_EQ(no_pages.matches.size(), 2u);
    EXPECT_FALSE(no_pages.matches[0] || no_pages.matches[1]);
    EXPECT_TRUE(seen.empty());

    testkit::TempDir dir;
    testkit::write_png(testkit::textured_page(64, 32, 1), dir.path() / "p.png");
    const std::string p = (dir.path() / "p.png").string();
    const ChapterMatch no_panels =
        match_chapter({{"a", p, 700, 100}, {"b", p, 900, 100}, {"c", p, 800, 100}}, {}, [&](double v) { seen.push_back(v); });
    EXPECT_EQ(no_panels.strip_width, 800);
    EXPECT_TRUE(no_panels.matches.empty());
    EXPECT_EQ(seen, (std::vector<double>{0.049999999999999996, 0.09999999999999999, 0.15}));
    EXPECT_EQ(kelvo::text::dumps(to_json(no_panels)), R"({"strip_width": 800, "matches": []})");
}

TEST(Locate, StripUnitsAndTheirJson) {
    testkit::TempDir dir;
    testkit::write_png(testkit::textured_page(64, 32, 1), dir.path() / "p.png");
    const std::string p = (dir.path() / "p.png").string();
    Strip strip({{"a", p, 800, 800}, {"b", p, 800, 800}});  // tops 0 and 128
    const StripMatch m = to_strip_units(strip, Match{10, 20, 0, 64, 0.98765}, 0, 800, {"a", "b"});
    EXPECT_EQ(kelvo::text::dumps(to_json(m)),
              R"({"page_id": "a", "top": 62.5, "bottom": 125.0, "left": 0.0, "right": 400.0, "score": 0.988})");
    // A middle row exactly on a page's top belongs to that page.
    EXPECT_EQ(to_strip_units(strip, Match{100, 156, 0, 64, 0.9}, 0, 800, {"a", "b"}).page_id, "b");
    // Rounding to one decimal goes half to even on the exact binary value.
    EXPECT_EQ(to_strip_units(strip, Match{0.04, 0.12, 0, 1, 0.9}, 0, 5, {"a", "b"}).bottom, 0.0);
}

// What a matching run shows its caller: the result (or the error) and every progress value before it.
struct Seen {
    std::string outcome;
    std::vector<double> progress;
};

Seen run_with(const std::vector<PageInfo>& pages, const std::vector<std::string>& paths, const Threads& threads) {
    Seen seen;
    try {
        seen.outcome = kelvo::text::dumps(
            to_json(match_chapter(pages, paths, [&](double v) { seen.progress.push_back(v); }, threads)));
    } catch (const std::exception& e) {
        seen.outcome = std::string("error: ") + e.what();
    }
    return seen;
}

TEST(Locate, EightThreadsGiveWhatOneGives) {
    testkit::TempDir dir;
    const testkit::ChapterOptions o{
        .pages = 8, .page_width = 512, .page_height = 768, .panels = 14, .rescue_case = true};
    const auto ch = testkit::generate_chapter(dir.path(), o);
    const Seen one = run_with(ch.pages, paths_of(ch), Threads::own(1));
    const Seen eight = run_with(ch.pages, paths_of(ch), Threads::own(8));
    ASSERT_EQ(one.outcome.rfind("{", 0), 0u) << one.outcome;
    EXPECT_EQ(eight.outcome, one.outcome);
    EXPECT_EQ(eight.progress, one.progress);
    // Every stage ran, the rescue pass with targets (the panel found on no page is one).
    ASSERT_FALSE(one.progress.empty());
    EXPECT_EQ(one.progress.back(), 1.0);
}

TEST(Locate, AFailingFileEndsEveryThreadCountWithTheFirstErrorInOrder) {
    testkit::TempDir dir;
    const testkit::ChapterOptions o{.pages = 4, .page_width = 256, .page_height = 384, .panels = 8, .variants = false};
    const auto ch = testkit::generate_chapter(dir.path(), o);
    const auto broken = [&](const std::string& name) {
        const std::string path = (dir.path() / name).string();
        std::ofstream(path) << "not a picture";
        return path;
    };
    struct Case {
        const char* name;
        std::vector<int> bad_pages;
        std::vector<int> bad_panels;
    };
    const Case cases[] = {
        {"second and last page", {1, 3}, {}},
        {"third and sixth panel", {}, {2, 5}},
    };
    for (const Case& c : cases) {
        auto pages = ch.pages;
        auto paths = paths_of(ch);
        for (int i : c.bad_pages) pages[i].path = broken("page" + std::to_string(i) + ".png");
        for (int i : c.bad_panels) paths[i] = broken("panel" + std::to_string(i) + ".png");
        const Seen one = run_with(pages, paths, Threads::own(1));
        EXPECT_EQ(one.outcome.rfind("error: ", 0), 0u) << c.name;
        for (unsigned count : {2u, 8u}) {
            const Seen more = run_with(pages, paths, Threads::own(count));
            EXPECT_EQ(more.outcome, one.outcome) << c.name << ", " << count << " threads";
            EXPECT_EQ(more.progress, one.progress) << c.name << ", " << count << " threads";
        }
    }
}

}  // namespace
