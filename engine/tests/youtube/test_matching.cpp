#include <sys/stat.h>
#include <sys/time.h>

#include <fstream>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"
#include "youtube/youtube.hpp"

namespace fs = std::filesystem;
namespace yt = kelvo::youtube;
using json = yt::json;

namespace {

fs::path touch(const fs::path& p, std::size_t size, long mtime_s = 0) {
    std::ofstream(p, std::ios::binary) << std::string(size, 'x');
    if (mtime_s) {
        struct timeval times[2] = {{mtime_s, 0}, {mtime_s, 0}};
        ::utimes(p.c_str(), times);
    }
    return p;
}

std::vector<std::string> names(const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(YouTubeFold, Names) {
    const std::pair<const char*, const char*> cases[] = {
        {"My Series (2)", "myseries"},
        {"My Series [12]", "myseries"},
        {"My Series [12]  ", "myseries"},
        {"My Series (12]", "myseries"},
        {"My Series (\xef\xbc\x93)", "myseries"},  // full-width digit
        {"Season 2", "season2"},
        {"A (1) (2)", "a1"},
        {"(3)", ""},
        {"", ""},
        {"\xc3\x9cn\xc3\xaf" "code", "ncode"},
        {"\xe6\x88\x91\xe7\x9a\x84", ""},
        {"My Series_full_vaduz", "myseriesfullvaduz"},
    };
    for (const auto& [name, folded] : cases) EXPECT_EQ(yt::fold(name), folded) << name;
}

TEST(YouTubeNames, TitleSuffixTimelineAndExport) {
    EXPECT_EQ(yt::names_for(json{{"title", "My Series"}}), (std::set<std::string>{"myseries", "myseriesfullvaduz"}));
    EXPECT_EQ(yt::names_for(json{{"title", "My Series (2)"}}),
              (std::set<std::string>{"myseries", "myseries2fullvaduz"}));
    EXPECT_EQ(yt::names_for(json{{"title", "\xe6\x88\x91"}}), (std::set<std::string>{"fullvaduz"}));
    json project = {{"title", "T"},
                    {"motion", {{"project", {{"project_name", "Cut One"}}}}},
                    {"export_path", "/x/exports/vaduz_0123456789ab.mp4"}};
    EXPECT_EQ(yt::names_for(project, "Timeline B"),
              (std::set<std::string>{"t", "tfullvaduz", "cutone", "timelineb", "vaduz0123456789ab"}));
    EXPECT_EQ(yt::names_for(json::object()), (std::set<std::string>{"fullvaduz"}));
}

TEST(YouTubeVideos, ExtensionRuleAndFailures) {
    kelvo::testing::TempDir dir;
    for (const char* name : {"CLIP.MOV", "a.b.mp4", ".hidden.mp4", "movie.mp4.part", "notes.txt", ".mp4", "mp4."})
        touch(dir.path() / name, 1);
    fs::create_directory(dir.path() / "x.mp4");
    fs::create_symlink(dir.path() / "a.b.mp4", dir.path() / "link.webm");
    fs::create_symlink(dir.path() / "gone.mp4", dir.path() / "dangling.mp4");
    EXPECT_EQ(names(yt::videos_in(dir.path())), (std::vector<std::string>{"CLIP.MOV", "a.b.mp4", "link.webm"}));
    EXPECT_TRUE(yt::videos_in(dir.path() / "missing").empty());
    EXPECT_EQ(yt::extension_of(".mp4"), "");
    EXPECT_EQ(yt::extension_of("a."), "");
    EXPECT_EQ(yt::stem_of("a.b.mp4"), "a.b");
}

TEST(YouTubeWatcher, ReportsFilesThatStoppedChanging) {
    kelvo::testing::TempDir dir;
    fs::path a = touch(dir.path() / "a.mp4", 10, 1000);
    fs::path empty = touch(dir.path() / "e.mp4", 0, 1000);
    fs::path gone = dir.path() / "gone.mp4";
    yt::Watcher w;
    std::vector<fs::path> all = {a, empty, gone};
    EXPECT_TRUE(w.settled(all).empty());
    EXPECT_EQ(w.settled(all), std::vector<fs::path>{a});
    EXPECT_EQ(w.settled(all), std::vector<fs::path>{a});
    EXPECT_FALSE(w.sizes.contains(gone.string()));
    touch(a, 20, 1000);  // still being written
    EXPECT_TRUE(w.settled(all).empty());
    EXPECT_EQ(w.settled(all), std::vector<fs::path>{a});
    EXPECT_TRUE(w.settled({empty}).empty());  // a left out is forgotten
    EXPECT_TRUE(w.settled(all).empty());
    EXPECT_EQ(w.settled(all), std::vector<fs::path>{a});
}

TEST(YouTubeMatch, NewestOfTheMatchingVideos) {
    kelvo::testing::TempDir dir;
    fs::path older = touch(dir.path() / "My Series.mp4", 1, 1000);
    fs::path newer = touch(dir.path() / "My Series (2).mp4", 1, 2000);
    fs::path same_a = touch(dir.path() / "Other.mkv", 1, 3000);
    fs::path same_b = touch(dir.path() / "other (1).mkv", 1, 3000);
    std::vector<json> projects = {{{"id", "p1"}, {"title", "My Series"}},
                                  {{"id", "p2"}, {"title", "my-series"}},
                                  {{"id", "p3"}, {"title", "Other"}},
                                  {{"id", "p4"}, {"title", "Nothing"}}};
    auto found = yt::match(projects, {older, newer, same_a, same_b});
    EXPECT_EQ(found, (std::map<std::string, fs::path>{{"p1", newer}, {"p2", newer}, {"p3", same_a}}));
    EXPECT_EQ(yt::match({projects[2]}, {same_b, same_a}).at("p3"), same_b);
    EXPECT_THROW(yt::match(projects, {dir.path() / "My Series.webm"}), fs::filesystem_error);
}
