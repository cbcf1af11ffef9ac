/*
 * Checks how panels of a chapter are turned into picture windows, cache keys, rendered JPEG files
 * and tiles. Small builders make pages, panels and matches in memory; the earlier tests compare
 * pure results with literal values, while the later ones use Fixture, which writes real page
 * images to a temporary folder and lets render and tiles_for fill a storage folder beside it.
 * Chapter id, panel id and key together decide a picture's path, so many checks compare paths or
 * list the context folder.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "chapter_gen.hpp"
#include "imaging/codec.hpp"
#include "panel_match/strip.hpp"
#include "strip_context/strip_context.hpp"

namespace kelvo::strip_context {
namespace {

namespace fs = std::filesystem;
using panel_match::testkit::TempDir;

models::RawPage raw_page(std::string id, std::int64_t order, std::string file, std::int64_t w, std::int64_t h) {
    models::RawPage p;
    p.id = std::move(id);
    p.order = order;
    p.file_path = std::move(file);
    p.width = w;
    p.height = h;
    return p;
}

// Passing std::nullopt gives an unplaced panel, which regions leaves out and render refuses.
models::Panel panel(std::string id, std::int64_t order, std::optional<models::PanelMatch> match) {
    models::Panel p;
    p.id = std::move(id);
    p.order = order;
    p.match = std::move(match);
    return p;
}

// The five numbers are all doubles, so swapped arguments still compile: rows come first (top,
// bottom), then columns (left, right). Rows count down the whole strip, not the named page.
models::PanelMatch match(std::string page, double top, double bottom, double left, double right, double score) {
    models::PanelMatch m;
    m.page_id = std::move(page);
    m.top = top;
    m.bottom = bottom;
    m.left = left;
    m.right = right;
    m.score = score;
    return m;
}

TEST(SafeSegment, AcceptsOnlyPlainSingleNames) {
    for (const char* ok : {"a", "0", "_x", "-x", "p1.v2", "3f2a-41", "a..b"}) EXPECT_TRUE(is_safe_segment(ok)) << ok;
    // A leading dot is what separates the refused ".." and ".hidden" from the accepted "a..b". The
    // entry "a\n" makes sure that a trailing newline is not overlooked.
    for (const char* bad : {"", ".", "..", ".hidden", "a/b", "a\\b", "x y", "é", "a\n", "../etc"})
        EXPECT_FALSE(is_safe_segment(bad)) << bad;
}

TEST(PagesOf, SortsStablyByOrder) {
    models::Chapter ch;
    // Pages "c" and "b" share order 2, so they must keep their insertion order; an unstable sort
    // could swap them.
    ch.raw_pages = {raw_page("c", 2, "/c", 1, 2), raw_page("a", 1, "/a", 3, 4), raw_page("b", 2, "/b", 5, 6)};
    const auto pages = pages_of(ch);
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[0].id, "a");
    EXPECT_EQ(pages[0].path, "/a");
    EXPECT_EQ(pages[1].id, "c");
    EXPECT_EQ(pages[2].id, "b");
    EXPECT_EQ(pages[2].width, 5);
    EXPECT_EQ(pages[2].height, 6);
}

TEST(Regions, WindowsOfPlacedPanelsInReadingOrder) {
    models::Chapter ch;
    ch.strip_width = 800;
    // Page p2 is half the strip's width, so it is scaled by 800 / 400 = 2 and its 1000 rows become
    // 2000, below the 2000 rows of p1.
    ch.raw_pages = {raw_page("p1", 1, "/p1", 800, 2000), raw_page("p2", 2, "/p2", 400, 1000)};  // 4000 rows
    // Panels are stored out of order and "b" has no match, so the result must be sorted by order
    // and skip it. Panel "c" at rows 3000 to 3500 lies on p2, which covers strip rows 2000 to
    // 4000.
    ch.panels = {panel("c", 3, match("p2", 3000, 3500, 0, 800, 0.9)), panel("b", 2, std::nullopt),
                 panel("a", 1, match("p1", 100, 900, 0, 800, 0.9))};
    const auto r = regions(ch);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], (std::pair<std::string, Window>{"a", {0.0, 1600.0}}));
    EXPECT_EQ(r[1], (std::pair<std::string, Window>{"c", {2300.0, 3700.0}}));

    // A strip without width or without pages gives no windows instead of an error. The width is
    // restored before the pages are cleared so that each condition is tried alone.
    ch.strip_width = 0;
    EXPECT_TRUE(regions(ch).empty());
    ch.strip_width = 800;
    ch.raw_pages.clear();
    EXPECT_TRUE(regions(ch).empty());
}

TEST(CacheKey, TextIsPythonJsonAndKeyIsItsSha1) {
    struct Case {
        const char* name;
        models::Chapter chapter;
        models::Panel panel;
        Window window;
        std::string text;
        std::string key;
    };
    models::Chapter plain;
    plain.strip_width = 800;
    // The pages are stored in reverse, yet the expected text lists page-a first: the key follows
    // page order, not storage order.
    plain.raw_pages = {raw_page("page-b", 2, "/b", 800, 1600), raw_page("page-a", 1, "/a", 800, 1200)};
    models::Chapter wide;
    wide.strip_width = 720;
    wide.raw_pages = {raw_page("\xe9\xa1\xb5-1\xf0\x9f\x98\x80", 1, "/x", 720, 1000)};
    const std::vector<Case> cases = {
        {"window rounded to one decimal",
         plain,
         panel("n", 3, match("page-a", 320.04, 780.96, 40, 760, 0.912)),
         {120.04, 980.96},
         R"([120.0, 981.0, {"page_id": "page-a", "top": 320.04, "bottom": 780.96, "left": 40.0, "right": 760.0, )"
         R"("score": 0.912}, 800, 3, [["page-a", 800, 1200], ["page-b", 800, 1600]]])",
         "505a529e40f6"},
        {"escapes and exponents",
         wide,
         panel("n", 12, match("\xe9\xa1\xb5-1\xf0\x9f\x98\x80", 1e-05, 1e16, 0, 2.5e-07, 0.0001)),
         {0.25, 1e16},
         R"([0.2, 1e+16, {"page_id": "\u9875-1\ud83d\ude00", "top": 1e-05, "bottom": 1e+16, "left": 0.0, )"
         R"("right": 2.5e-07, "score": 0.0001}, 720, 12, [["\u9875-1\ud83d\ude00", 720, 1000]]])",
         "b7d59926f46a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cache_key_text(c.chapter, c.panel, c.window), c.text) << c.name;
        EXPECT_EQ(cache_key(c.chapter, c.panel, c.window), c.key) << c.name;
    }
    // The label is part of the picture, so the panel's number is part of the key.
    EXPECT_NE(cache_key(plain, panel("n", 4, cases[0].panel.match), cases[0].window), cases[0].key);
}

// Each channel climbs at its own rate per row and the seed shifts the whole page, so channels,
// rows and pages differ. At x = 10, y = 20, seed 1 the channels are 80, 100 and 120.
imaging::Image gradient(int width, int height, int seed) {
    imaging::Image img(width, height, 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c)
                img.row(y)[x * 3 + c] = static_cast<std::uint8_t>((x + y * (c + 1) + seed * 50) % 256);
    return img;
}

// A chapter of two pages 600 pixels wide, so pictures are drawn at full scale (one row per strip
// row) and a window's height is the picture's height.
struct Fixture {
    TempDir dir;
    // Must stay declared after dir, whose path it uses while members are initialised. The folder
    // itself is not created here, so a test can tell whether render made it.
    fs::path storage = dir.path() / "storage";
    models::Chapter chapter;

    Fixture() {
        chapter.id = "ch-1";
        chapter.strip_width = 600;
        for (int i = 0; i < 2; ++i) {
            const auto path = dir.path() / ("page" + std::to_string(i) + ".png");
            panel_match::testkit::write_png(gradient(600, 1600, i), path);
            chapter.raw_pages.push_back(raw_page("pg" + std::to_string(i), i, path.string(), 600, 1600));
        }
        // The two pages fill strip rows 0 to 1600 and 1600 to 3200, so this panel crosses the page
        // border and its picture needs both files.
        chapter.panels = {panel("pan-1", 1, match("pg0", 1200, 1900, 50, 550, 0.93))};
    }
    const models::Panel& first() const { return chapter.panels[0]; }
    void remove_pages() const {
        for (const auto& p : chapter.raw_pages) fs::remove(p.file_path);
    }
    std::vector<std::string> context_files() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(storage / "proj" / "ch-1" / "context"))
            names.push_back(e.path().filename().string());
        // Directory iteration has no fixed order, so names are sorted before they are compared.
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST(Render, NamesPictureByKeyAndAnswersRepeatsFromTheFile) {
    Fixture fx;
    const Window window{1000, 2100};
    const auto path = render(fx.storage, "proj", fx.chapter, fx.first(), window);
    const std::string key = cache_key(fx.chapter, fx.first(), window);
    EXPECT_EQ(path, fx.storage / "proj" / "ch-1" / "context" / ("pan-1_" + key + ".jpg"));
    const auto picture = imaging::load_rgb(path);
    EXPECT_EQ(picture.width, 600);
    EXPECT_EQ(picture.height, 1100);
    EXPECT_EQ(fx.context_files(), std::vector<std::string>{"pan-1_" + key + ".jpg"});

    // Without any page file left, a repeat can only succeed by decoding nothing.
    fx.remove_pages();
    EXPECT_EQ(render(fx.storage, "proj", fx.chapter, fx.first(), window), path);
}

TEST(Render, EmptyFileCountsAsAbsent) {
    Fixture fx;
    const Window window{1000, 2100};
    const auto path = render(fx.storage, "proj", fx.chapter, fx.first(), window);
    // The key depends on chapter, panel and window, not on the file, so the redrawn picture must
    // land on the same path. The page files are still there to draw it from.
    fs::resize_file(path, 0);
    EXPECT_EQ(render(fx.storage, "proj", fx.chapter, fx.first(), window), path);
    EXPECT_GT(fs::file_size(path), 0u);
    EXPECT_NO_THROW(imaging::load_rgb(path));
}

TEST(Render, ConcurrentRendersLeaveOneCompletePicture) {
    Fixture fx;
    const Window window{1000, 2100};
    // Sized before the threads start, so each thread can hold a reference to its own slot without
    // the vector moving.
    std::vector<fs::path> paths(4);
    std::vector<std::thread> threads;
    for (auto& p : paths)
        threads.emplace_back([&fx, &p, window] { p = render(fx.storage, "proj", fx.chapter, fx.first(), window); });
    for (auto& t : threads) t.join();
    for (const auto& p : paths) EXPECT_EQ(p, paths[0]);
    // The whole folder is compared, so a leftover temporary file or a second copy would fail here
    // too.
    EXPECT_EQ(fx.context_files(), std::vector<std::string>{paths[0].filename().string()});
    EXPECT_EQ(imaging::load_rgb(paths[0]).height, 1100);
}

TEST(Render, RefusesUnsafeIdsAndFoldersOutsideStorage) {
    struct Case {
        const char* pid;
        const char* chapter;
        const char* panel;
    };
    for (const Case& c : {Case{"..", "ch-1", "pan-1"}, Case{"proj", "../x", "pan-1"}, Case{"proj", "ch-1", ".p"},
                          Case{"a/b", "ch-1", "pan-1"}}) {
        // A new fixture per case means storage does not exist yet, which lets the last check prove
        // that refusal comes before any folder is created.
        Fixture fx;
        fx.chapter.id = c.chapter;
        fx.chapter.panels[0].id = c.panel;
        EXPECT_THROW(render(fx.storage, c.pid, fx.chapter, fx.first(), {1000, 2100}), InvalidReference) << c.pid;
        EXPECT_FALSE(fs::exists(fx.storage));
    }
    Fixture fx;
    fs::create_directories(fx.storage);
    fs::create_directories(fx.dir.path() / "elsewhere");
    // The name "proj" is itself a valid segment, so only a check of where the folder really leads
    // can refuse this link.
    fs::create_directory_symlink(fx.dir.path() / "elsewhere", fx.storage / "proj");
    EXPECT_THROW(render(fx.storage, "proj", fx.chapter, fx.first(), {1000, 2100}), InvalidReference);
    EXPECT_TRUE(fs::is_empty(fx.dir.path() / "elsewhere"));
}

TEST(TilesFor, TallPictureIsCutOnceShortOneIsNot) {
    Fixture fx;
    // This window is 1100 rows high and needs no cut, so the single path returned is the rendered
    // picture itself.
    const auto short_paths = tiles_for(fx.storage, "proj", fx.chapter, fx.first(), {1000, 2100});
    ASSERT_EQ(short_paths.size(), 1u);
    EXPECT_EQ(short_paths[0], render(fx.storage, "proj", fx.chapter, fx.first(), {1000, 2100}).string());

    // The window gives 3120 rows, within the strip's 3200. The tiles are 1560 and 1600 rows high,
    // 3160 together, so they share 40 rows at the cut.
    const Window tall{0, 3120};
    const auto paths = tiles_for(fx.storage, "proj", fx.chapter, fx.first(), tall);
    ASSERT_EQ(paths.size(), 2u);
    const std::string stem = "pan-1_" + cache_key(fx.chapter, fx.first(), tall);
    EXPECT_EQ(fs::path(paths[0]).filename(), stem + "_t0.jpg");
    EXPECT_EQ(fs::path(paths[1]).filename(), stem + "_t1.jpg");
    EXPECT_EQ(imaging::load_rgb(render(fx.storage, "proj", fx.chapter, fx.first(), tall)).height, 3120);
    EXPECT_EQ(imaging::load_rgb(paths[0]).height, 1560);
    EXPECT_EQ(imaging::load_rgb(paths[1]).height, 1600);

    // A second call finds every tile and writes none (a rewrite would give the file a new inode).
    struct stat before {};
    ASSERT_EQ(::stat(paths[1].c_str(), &before), 0);
    EXPECT_EQ(tiles_for(fx.storage, "proj", fx.chapter, fx.first(), tall), paths);
    struct stat after {};
    ASSERT_EQ(::stat(paths[1].c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    for (const auto& name : fx.context_files()) EXPECT_EQ(name.find(".part"), std::string::npos) << name;
}

TEST(Render, UnplacedPanelIsRefused) {
    Fixture fx;
    // The ids and the window are valid here, so the missing match is the only reason left to
    // refuse.
    fx.chapter.panels[0].match.reset();
    EXPECT_THROW(render(fx.storage, "proj", fx.chapter, fx.first(), {0, 100}), kelvo::UserError);
}

}  // namespace
}  // namespace kelvo::strip_context
