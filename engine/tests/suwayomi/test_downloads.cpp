// Chapter folder names and chapter downloads against a fake server, with the pauses recorded, not slept.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_suwayomi.hpp"
#include "suwayomi/suwayomi.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace suwa = kelvo::suwayomi;
using suwa::Json;
using kelvo::testing::FakeSuwayomi;
using kelvo::testing::Reply;
using kelvo::testing::read_file;
using kelvo::testing::run_loop;
using kelvo::testing::TempDir;

void write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// The names in `folder` but the engine's chapter mark.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    if (!fs::exists(folder)) return out;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename() != suwa::CHAPTER_MARK) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The chapter mark in `folder`, or null.
Json mark_in(const fs::path& folder) {
    const fs::path file = folder / suwa::CHAPTER_MARK;
    return fs::is_regular_file(file) ? Json::parse(read_file(file)) : Json();
}

// Marks `folder` as a download of chapter `chapter_id` of series 1 would.
void mark(const fs::path& folder, std::int64_t chapter_id) {
    write(folder / suwa::CHAPTER_MARK, Json{{"manga_id", 1}, {"chapter_id", chapter_id}}.dump());
}

asio::awaitable<suwa::DownloadedChapter> download(const FakeSuwayomi& server, std::int64_t chapter_id,
                                                  const fs::path& root, const fs::path& folder,
                                                  suwa::DownloadOptions options = {}) {
    return suwa::download_chapter(suwa::Client(server.base_url()), {1, chapter_id}, root, folder, std::move(options));
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(SuwayomiNames, SafeName) {
    const std::string letters119(119, 'a');
    struct Case {
        std::optional<std::string> in;
        std::string out;
    };
    const Case cases[] = {
        {std::nullopt, "untitled"},
        {"", "untitled"},
        {"...", "untitled"},
        {" <>:\"/\\|?* \t", "untitled"},
        {"a:b?c", "a b c"},
        {"a  \t  b", "a b"},
        {"\u00A0x\u3000", "x"},
        {"x . . ", "x ."},
        {letters119 + " z", letters119 + " "},
        // 120 characters of three bytes each would be 360 bytes: the name stops at 83 whole characters.
        {repeat("\u304B", 120), repeat("\u304B", 83)},
        // Nothing may name the folder itself or its parent, in any script a system could read as dots.
        {".. .", "untitled"},
        {"..", "untitled"},
        {". ", "untitled"},
        {" . . ", "untitled"},
        {". . .", "untitled"},
        {"a/../..", "a .."},
        {"\uFF0E\uFF0E", "untitled"},
        {"\u3002\u3000\u3002", "untitled"},
        {"\u2024\u2024", "untitled"},
        {"\u2025", "untitled"},
        {"\uFE52 \uFF61", "untitled"},
        {"\uFF0E\uFF0Ex", "\uFF0E\uFF0Ex"},
        {std::string("a\0b", 3), "a b"},
        {std::string("\0.\0.", 4), "untitled"},
        {"/..", "untitled"},
        {". " + repeat(". ", 70) + "x", "untitled"},
    };
    for (const Case& c : cases) EXPECT_EQ(suwa::safe_name(c.in), c.out) << c.in.value_or("(null)");
    EXPECT_EQ(suwa::safe_name("", "fallback: kept"), "fallback: kept");
}

TEST(SuwayomiNames, ChapterFolderNames) {
    struct Case {
        Json chapter;
        std::string folder;
    };
    const Case cases[] = {
        {Json{{"chapterNumber", 12.0}, {"name", "Chapter 12: The Gate"}}, "Chapter 12 - The Gate"},
        {Json{{"chapterNumber", 12.5}, {"name", "Ch. 12.5 \u2013 Extra"}}, "Chapter 12.5 - Extra"},
        {Json{{"chapterNumber", 3}, {"name", "Episode 3"}}, "Chapter 3"},
        {Json{{"chapterNumber", 0}, {"name", "ep.0 - Start"}}, "Chapter 0 - Start"},
        {Json{{"chapterNumber", 2}, {"name", "Chapter 2 / Part: 1?"}}, "Chapter 2 - Part 1"},
        {Json{{"chapterNumber", 5}, {"name", "Chapters 5"}}, "Chapter 5 - Chapters 5"},
        {Json{{"chapterNumber", 7}}, "Chapter 7"},
        {Json{{"chapterNumber", -1}, {"name", "Prologue"}}, "Prologue"},
        {Json{{"id", 4512}}, "Chapter 4512"},
        {Json{{"chapterNumber", -1}, {"name", "   "}}, "untitled"},
        {Json{{"chapterNumber", 10.123456}}, "Chapter 10.1235"},
        {Json{{"chapterNumber", -0.0}}, "Chapter 0"},
        {Json{{"chapterNumber", 1234567.5}}, "Chapter 1.23457e+06"},
        {Json{{"chapterNumber", "12"}, {"name", "Side story"}, {"id", 9}}, "Side story"},
        {Json{{"chapterNumber", 4}, {"name", "CHAPTER\u00A04\u00A0:\u00A0Dawn"}}, "Chapter 4 - Dawn"},
    };
    for (const Case& c : cases) EXPECT_EQ(suwa::chapter_folder_name(c.chapter), c.folder) << c.chapter.dump();
    EXPECT_EQ(suwa::chapter_dir("/root", "", Json{{"chapterNumber", 1}}), fs::path("/root/untitled/Chapter 1"));
    EXPECT_EQ(suwa::chapter_dir("/root", "Solo: Leveling", Json{{"chapterNumber", 1}}),
              fs::path("/root/Solo Leveling/Chapter 1"));
}

TEST(SuwayomiNames, ChapterFoldersStayTwoLevelsBelowTheRoot) {
    const std::string titles[] = {".. .", "..", ". ", " . . ", "a/../..", "\uFF0E\uFF0E", "\u3002 \u3002",
                                  "\u2024\u2024", std::string("..\0", 3), "/", "\\..\\.."};
    const std::string names[] = {"victim", "..", ".ssh", "Documents", ". .", "../../x", "\uFF0E\u3000\uFF0E"};
    for (const auto& title : titles) {
        for (const auto& name : names) {
            const fs::path folder = suwa::chapter_dir("/root", title, Json{{"chapterNumber", -1}, {"name", name}});
            EXPECT_EQ(folder.parent_path().parent_path(), fs::path("/root")) << title << " / " << name;
            EXPECT_EQ(folder.lexically_normal(), folder) << title << " / " << name;
        }
    }
}

TEST(SuwayomiNames, PageExtensionsAndListing) {
    EXPECT_EQ(suwa::page_extension("image/png; charset=binary"), ".png");
    EXPECT_EQ(suwa::page_extension("IMAGE/WEBP"), ".webp");
    EXPECT_EQ(suwa::page_extension("image/jpg"), ".jpg");
    EXPECT_EQ(suwa::page_extension("image/avif"), ".avif");
    EXPECT_EQ(suwa::page_extension(""), ".jpg");
    EXPECT_EQ(suwa::page_extension("application/octet-stream"), ".jpg");
    EXPECT_EQ(suwa::page_extension("image/bmp"), ".jpg");

    TempDir dir;
    EXPECT_TRUE(suwa::downloaded_pages(dir.path() / "missing").empty());
    for (const char* name : {"002.PNG", "001.jpg", "notes.txt", "003.jpeg"}) write(dir.path() / name, "x");
    std::vector<fs::path> pages = suwa::downloaded_pages(dir.path());
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[0].filename(), "001.jpg");
    EXPECT_EQ(pages[1].filename(), "002.PNG");
    EXPECT_EQ(pages[2].filename(), "003.jpeg");
}

// Records the pauses a download asks for instead of waiting them out.
struct Recorder {
    std::vector<std::chrono::milliseconds> pauses;
    std::vector<std::pair<int, int>> reports;

    suwa::DownloadOptions options(int parallel = 4) {
        suwa::DownloadOptions o;
        o.parallel = parallel;
        o.sleep = [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
            pauses.push_back(d);
            co_return;
        };
        o.on_page = [this](int done, int total) -> asio::awaitable<void> {
            reports.emplace_back(done, total);
            co_return;
        };
        return o;
    }
};

TEST(SuwayomiDownload, TwelvePagesWithRetriesLandComplete) {
    FakeSuwayomi server;
    server.chapter_pages(12);
    server.peer().on("GET", "/pages/3",
                     std::vector<Reply>{Reply::text("busy", "text/plain", 503), Reply::text("busy", "text/plain", 503),
                                        Reply::text("page 3", "image/png")});
    server.peer().on("GET", "/pages/7", Reply::text("page 7", "image/webp; q=1"));
    TempDir root;
    Json chapter{{"id", 55}, {"chapterNumber", 12}, {"name", "Chapter 12: The Gate"}};
    fs::path folder = suwa::chapter_dir(root.path(), "Blade Keeper", chapter);
    EXPECT_EQ(folder, root.path() / "Blade Keeper" / "Chapter 12 - The Gate");
    // A failed earlier download left a page this chapter no longer has.
    write(fs::path(folder.string() + ".part") / "013.jpg", "stale");
    mark(folder.string() + ".part", 55);

    Recorder rec;
    const auto landed = run_loop(download(server, 55, root.path(), folder, rec.options()));
    EXPECT_EQ(landed.folder, folder);
    EXPECT_EQ(mark_in(folder), Json({{"manga_id", 1}, {"chapter_id", 55}}));
    const auto& files = landed.pages;

    ASSERT_EQ(files.size(), 12u);
    std::vector<std::string> expected;
    for (int i = 1; i <= 12; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "%03d%s", i, i == 3 ? ".png" : i == 7 ? ".webp" : ".jpg");
        expected.push_back(name);
        EXPECT_EQ(files[i - 1], folder / name);
        EXPECT_EQ(read_file(folder / name), "page " + std::to_string(i));
    }
    EXPECT_EQ(names_in(folder), expected);
    EXPECT_FALSE(fs::exists(folder.string() + ".part"));
    EXPECT_EQ(rec.pauses, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(1500),
                                                                   std::chrono::milliseconds(3000)}));
    std::vector<int> counts;
    for (auto [done, total] : rec.reports) {
        counts.push_back(done);
        EXPECT_EQ(total, 12);
    }
    EXPECT_EQ(counts, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(server.peer().requests_to("/pages/3").size(), 3u);
}

TEST(SuwayomiDownload, APageFailingForGoodKeepsTheOlderChapter) {
    FakeSuwayomi server;
    server.chapter_pages(12);
    server.peer().on("GET", "/pages/5", Reply::text("gone", "text/plain", 404));
    // Page 6 never arrives: the failure of page 5 must cancel it rather than wait out its time-out.
    Reply stalled;
    stalled.stall = true;
    server.peer().on("GET", "/pages/6", stalled);
    TempDir root;
    fs::path folder = root.path() / "S" / "Chapter 1";
    write(folder / "001.jpg", "old one");
    write(folder / "002.jpg", "old two");
    mark(folder, 1);

    Recorder rec;
    try {
        run_loop(download(server, 1, root.path(), folder, rec.options(2)));
        FAIL() << "the download succeeded";
    } catch (const suwa::SuwayomiError& e) {
        EXPECT_STREQ(e.what(), "Suwayomi answered 404 for an image.");
    }
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"001.jpg", "002.jpg"}));
    EXPECT_EQ(read_file(folder / "001.jpg"), "old one");
    EXPECT_EQ(read_file(folder / "002.jpg"), "old two");
    EXPECT_EQ(rec.pauses.size(), 2u);
    EXPECT_EQ(server.peer().requests_to("/pages/5").size(), 3u);

    // Every page task ended before the failure was reported, and none reported after it: a write already
    // under way when page 5 failed still lands, but is not reported; the stalled page 6 was cancelled.
    fs::path partial = folder.string() + ".part";
    std::vector<std::string> left = names_in(partial);
    EXPECT_GE(left.size(), rec.reports.size());
    EXPECT_LE(left.size(), 11u);
    EXPECT_EQ(std::count(left.begin(), left.end(), "005.jpg"), 0);
    EXPECT_EQ(std::count(left.begin(), left.end(), "006.jpg"), 0);
}

TEST(SuwayomiDownload, AFailedMoveBringsTheOlderChapterBack) {
    FakeSuwayomi server;
    server.chapter_pages(3);
    TempDir root;
    fs::path folder = root.path() / "S" / "Chapter 1";
    fs::path partial = folder.string() + ".part";
    write(folder / "001.jpg", "old one");
    mark(folder, 1);
    suwa::DownloadOptions options;
    // Something else takes the finished ".part" folder away just before it would move into place.
    options.on_page = [&partial](int done, int total) -> asio::awaitable<void> {
        if (done == total) fs::remove_all(partial);
        co_return;
    };
    EXPECT_THROW(run_loop(download(server, 1, root.path(), folder, options)),
                 fs::filesystem_error);
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"001.jpg"}));
    EXPECT_EQ(read_file(folder / "001.jpg"), "old one");
    EXPECT_EQ(names_in(folder.parent_path()), (std::vector<std::string>{"Chapter 1"}));
}

TEST(SuwayomiDownload, NoPagesTouchesNothing) {
    FakeSuwayomi server;
    server.on_field("fetchChapterPages", Json{{"fetchChapterPages", {{"pages", Json::array()}}}});
    TempDir root;
    fs::path folder = root.path() / "S" / "Chapter 1";
    try {
        run_loop(download(server, 1, root.path(), folder));
        FAIL();
    } catch (const suwa::SuwayomiError& e) {
        EXPECT_STREQ(e.what(), "The source returned no pages for this chapter.");
    }
    EXPECT_FALSE(fs::exists(root.path() / "S"));
}

TEST(SuwayomiDownload, ReplacesAnOlderChapterAndWidensNames) {
    FakeSuwayomi server;
    server.chapter_pages(1000, "image/gif");
    TempDir root;
    fs::path folder = root.path() / "S" / "Chapter 2";
    write(folder / "001.jpg", "old");
    write(folder / "extra.txt", "old");
    mark(folder, 2);
    const auto files = run_loop(download(server, 2, root.path(), folder, {.parallel = 8})).pages;
    ASSERT_EQ(files.size(), 1000u);
    EXPECT_EQ(files.front().filename(), "0001.gif");
    EXPECT_EQ(files.back().filename(), "1000.gif");
    EXPECT_EQ(names_in(folder).size(), 1000u);
    EXPECT_FALSE(fs::exists(folder / "extra.txt"));
    EXPECT_EQ(names_in(folder.parent_path()), (std::vector<std::string>{"Chapter 2"}));
}

// A download folder with a folder of the user's beside it.
struct Beside {
    TempDir base;
    const fs::path root = base.path() / "Comics";
    const fs::path outside = base.path() / "home";
};

// Hostile folders meet a download folder with a user's folder beside it; nothing outside may change.
TEST(SuwayomiDownload, NothingOutsideTheDownloadFolderIsWrittenMovedOrRemoved) {
    FakeSuwayomi server;
    server.chapter_pages(3);
    const Beside beside;
    const auto& [base, root, outside] = beside;
    auto prepare = [&] {
        fs::remove_all(root);
        fs::remove_all(outside);
        write(outside / "Documents" / "keep.txt", "mine");
        write(outside / "Chapter 1" / "keep.txt", "mine");
        fs::create_directories(root);
    };
    struct Case {
        std::string what;
        std::function<fs::path()> setup;  // the chapter folder handed to the download
        bool lands;
    };
    const Case cases[] = {
        {"a series folder that links out", [&] {
             fs::create_directory_symlink(outside, root / "Linked");
             return root / "Linked" / "Documents";
         }, false},
        {"a chapter folder that links out", [&] {
             fs::create_directories(root / "S");
             fs::create_directory_symlink(outside / "Documents", root / "S" / "Chapter 1");
             return root / "S" / "Chapter 1";
         }, false},
        {"parent steps in the path", [&] { return root / "S" / ".." / ".." / "home" / "Documents"; }, false},
        {"the download folder itself", [&] { return root; }, false},
        {"a link that stays inside", [&] {
             fs::create_directories(root / "Real");
             fs::create_directory_symlink(root / "Real", root / "S");
             return root / "S" / "Chapter 1";
         }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        prepare();
        const fs::path folder = c.setup();
        server.peer().clear_requests();
        if (c.lands) {
            const auto files = run_loop(download(server, 1, root, folder)).pages;
            ASSERT_EQ(files.size(), 3u);
            EXPECT_EQ(read_file(files[2]), "page 3");
        } else {
            try {
                run_loop(download(server, 1, root, folder));
                ADD_FAILURE() << "the download landed";
            } catch (const suwa::SuwayomiError& e) {
                EXPECT_EQ(e.what(), "The chapter folder " + folder.string() +
                                        " lies outside the download folder, so the chapter wasn't saved.");
            }
            EXPECT_TRUE(server.peer().requests().empty());
        }
        EXPECT_EQ(names_in(outside), (std::vector<std::string>{"Chapter 1", "Documents"}));
        EXPECT_EQ(names_in(outside / "Documents"), (std::vector<std::string>{"keep.txt"}));
        EXPECT_EQ(names_in(outside / "Chapter 1"), (std::vector<std::string>{"keep.txt"}));
        EXPECT_EQ(names_in(base.path()), (std::vector<std::string>{"Comics", "home"}));
    }
}

TEST(SuwayomiDownload, AFolderThatLeadsOutByTheEndIsNotMovedIntoPlace) {
    FakeSuwayomi server;
    server.chapter_pages(2);
    const Beside beside;
    const auto& [base, root, outside] = beside;
    write(outside / "Chapter 1" / "keep.txt", "mine");
    const fs::path folder = root / "S" / "Chapter 1";
    suwa::DownloadOptions options;
    // While the pages come, the series folder is swapped for a link to the user's folder.
    options.on_page = [&](int done, int total) -> asio::awaitable<void> {
        if (done == total) {
            fs::rename(root / "S", root / "S-moved");
            fs::create_directory_symlink(outside, root / "S");
        }
        co_return;
    };
    try {
        run_loop(download(server, 1, root, folder, options));
        FAIL() << "the download landed";
    } catch (const suwa::SuwayomiError& e) {
        EXPECT_EQ(e.what(), "The chapter folder " + folder.string() +
                                " lies outside the download folder, so the chapter wasn't saved.");
    }
    EXPECT_EQ(names_in(outside), (std::vector<std::string>{"Chapter 1"}));
    EXPECT_EQ(names_in(outside / "Chapter 1"), (std::vector<std::string>{"keep.txt"}));
    EXPECT_EQ(names_in(root / "S-moved"), (std::vector<std::string>{"Chapter 1.part"}));
}

// A download replaces only a folder made for the same chapter: a user's file or folder, and another chapter
// whose name reads the same, keep theirs and the chapter lands under a free name.
TEST(SuwayomiDownload, ADownloadReplacesOnlyAFolderMadeForTheSameChapter) {
    FakeSuwayomi server;
    server.chapter_pages(2);
    struct Step {
        std::int64_t chapter_id;
        std::string title;
        std::string name;
        std::string lands;  // below the download folder
    };
    struct Case {
        std::string what;
        std::vector<std::pair<std::string, std::string>> mine;  // a user's files below the download folder
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"a user's file named as the chapter", {{"Comics/keep.txt", "mine"}},
         {{1, "Comics", "keep.txt", "Comics/keep.txt (2)"}, {1, "Comics", "keep.txt", "Comics/keep.txt (2)"}}},
        {"a user's folder named as the chapter", {{"S/Chapter 1/notes.txt", "mine"}},
         {{1, "S", "Chapter 1", "S/Chapter 1 (2)"}}},
        {"a download folder at home", {{".ssh/authorized_keys", "ssh-ed25519 AAAA"}},
         {{1, ".ssh", "authorized_keys", ".ssh/authorized_keys (2)"}}},
        {"chapters whose names read the same", {},
         {{1, "S", "A/B", "S/A B"}, {2, "S", "A:B", "S/A B (2)"}, {1, "S", "A/B", "S/A B"}, {2, "S", "A:B", "S/A B (2)"}}},
        {"a chapter named as another's set-aside folder", {},
         {{1, "S", "X.replaced", "S/X.replaced"}, {2, "S", "X", "S/X"}, {1, "S", "X.replaced", "S/X.replaced"}}},
        {"a chapter named as another's part folder", {}, {{1, "S", "X.part", "S/X.part"}, {2, "S", "X", "S/X (2)"}}},
        {"a user's part folder", {{"S/X.part/notes.txt", "mine"}}, {{2, "S", "X", "S/X (2)"}}},
        {"the same chapter again", {}, {{3, "S", "X", "S/X"}, {3, "S", "X", "S/X"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir root;
        std::set<std::string> expected;
        for (const auto& [file, content] : c.mine) {
            write(root.path() / file, content);
            expected.insert(file);
        }
        for (const Step& step : c.steps) {
            SCOPED_TRACE(step.name);
            const fs::path folder =
                suwa::chapter_dir(root.path(), step.title, Json{{"chapterNumber", -1}, {"name", step.name}});
            // An old page only the chapter's earlier download had is gone once it lands again.
            if (fs::is_directory(root.path() / step.lands)) write(root.path() / step.lands / "999.jpg", "old");
            const auto landed = run_loop(download(server, step.chapter_id, root.path(), folder));
            EXPECT_EQ(landed.folder, root.path() / step.lands);
            EXPECT_EQ(mark_in(landed.folder), Json({{"manga_id", 1}, {"chapter_id", step.chapter_id}}));
            EXPECT_EQ(names_in(landed.folder), (std::vector<std::string>{"001.jpg", "002.jpg"}));
            for (const std::string file : {"001.jpg", "002.jpg", suwa::CHAPTER_MARK})
                expected.insert(step.lands + "/" + file);
        }
        std::set<std::string> found;
        for (const auto& e : fs::recursive_directory_iterator(root.path()))
            if (!e.is_directory()) found.insert(fs::relative(e.path(), root.path()).string());
        EXPECT_EQ(found, expected);
        for (const auto& [file, content] : c.mine) EXPECT_EQ(read_file(root.path() / file), content);
    }
}

// What a kill leaves beside a chapter folder, put right at the next start, and only inside the download folder
// and only to folders made for that chapter.
TEST(SuwayomiDownload, ACutDownloadIsSettledInsideTheDownloadFolderOnly) {
    const Beside beside;
    const auto& [base, root, outside] = beside;
    struct Case {
        std::string what;
        std::vector<std::string> before;  // files below base; their folders marked for chapter 1
        fs::path folder;
        std::vector<std::string> after;
        std::vector<std::string> not_marked = {};  // folders below base left without the chapter's mark
    };
    const Case cases[] = {
        {"cut while the pages came",
         {"Comics/S/Chapter 1/001.jpg", "Comics/S/Chapter 1.part/001.jpg"}, root / "S" / "Chapter 1",
         {"Comics/S/Chapter 1/001.jpg"}},
        {"cut with the older chapter set aside",
         {"Comics/S/Chapter 1.replaced/001.jpg", "Comics/S/Chapter 1.part/001.jpg"}, root / "S" / "Chapter 1",
         {"Comics/S/Chapter 1/001.jpg"}},
        {"cut after the new chapter moved in",
         {"Comics/S/Chapter 1/002.jpg", "Comics/S/Chapter 1.replaced/001.jpg"}, root / "S" / "Chapter 1",
         {"Comics/S/Chapter 1/002.jpg"}},
        {"siblings that are not the chapter's",
         {"Comics/S/Chapter 1.part/001.jpg", "Comics/S/Chapter 1.replaced/keep.txt"}, root / "S" / "Chapter 1",
         {"Comics/S/Chapter 1.part/001.jpg", "Comics/S/Chapter 1.replaced/keep.txt"},
         {"Comics/S/Chapter 1.part", "Comics/S/Chapter 1.replaced"}},
        {"the set-aside chapter's name taken by a user's folder",
         {"Comics/S/Chapter 1/keep.txt", "Comics/S/Chapter 1.replaced/001.jpg"}, root / "S" / "Chapter 1",
         {"Comics/S/Chapter 1.replaced/001.jpg", "Comics/S/Chapter 1/keep.txt"}, {"Comics/S/Chapter 1"}},
        {"a noted folder outside", {"home/Documents.part/keep.txt", "home/Documents.replaced/keep.txt"},
         outside / "Documents", {"home/Documents.part/keep.txt", "home/Documents.replaced/keep.txt"}},
        {"a noted folder reached through ..", {"home/Documents.part/keep.txt"}, root / ".." / "home" / "Documents",
         {"home/Documents.part/keep.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root);
        fs::remove_all(outside);
        fs::create_directories(root);
        for (const auto& file : c.before) {
            write(base.path() / file, "x");
            const fs::path folder = fs::path(file).parent_path();
            if (std::find(c.not_marked.begin(), c.not_marked.end(), folder) == c.not_marked.end())
                mark(base.path() / folder, 1);
        }
        suwa::settle_cut_download(root, c.folder, {1, 1});
        std::vector<std::string> left;
        for (const auto& e : fs::recursive_directory_iterator(base.path()))
            if (e.is_regular_file() && e.path().filename() != suwa::CHAPTER_MARK)
                left.push_back(fs::relative(e.path(), base.path()).string());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, c.after);
    }
}

}  // namespace
