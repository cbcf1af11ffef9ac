/*
 * Checks how exported video files are paired with projects. A name is folded to plain lowercase
 * letters and digits without its trailing counter, and a folder listing keeps regular files with a
 * video extension. A Watcher reports a file once two looks in a row find it unchanged, and a match
 * takes the newest file whose folded name fits, if an optional predicate accepts it. The last
 * tests put ffprobe behind that predicate, with results remembered by the Watcher. Files live in
 * temporary folders with modification times set by hand, so no test has to sleep.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "counter_pattern.hpp"
#include "media_kit.hpp"
#include "mp4_service/mp4_service.hpp"
#include "testing/temp_dir.hpp"
#include "youtube/youtube.hpp"

namespace fs = std::filesystem;
namespace yt = kelvo::youtube;
using json = yt::json;

namespace {

// Replaces whatever the file held with `size` bytes. An mtime_s of 0 leaves the time of writing in
// place. The path comes back so that a call can stand inside another, as for link targets.
fs::path touch(const fs::path& p, std::size_t size, long mtime_s = 0) {
    std::ofstream(p, std::ios::binary) << std::string(size, 'x');
    if (mtime_s) {
        // Access and modification time are both set to the same whole second, so files written
        // moments apart can tie exactly or differ by a chosen amount.
        struct timeval times[2] = {{mtime_s, 0}, {mtime_s, 0}};
        ::utimes(p.c_str(), times);
    }
    return p;
}

// Sorted because a directory is listed in no fixed order. The sort is by bytes, so "CLIP.MOV"
// comes before "a.b.mp4".
std::vector<std::string> names(const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(YouTubeFold, Names) {
    // A counter is digits, or nothing, in brackets at the end of the name, and the two brackets
    // need not be of one kind. One counter goes: "A (1) (2)" loses "(2)" and keeps the 1, giving
    // "a1". In "Season (2) x" the brackets are not at the end, so the 2 stays. Letters outside
    // ASCII are dropped, not transliterated. The literal before "code" is split because the c
    // would otherwise be read as part of the hex escape.
    const std::pair<std::string, std::string> cases[] = {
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
        // White space is Python's, file and group separators included.
        {"Season (2)\x1c", "season"},
        {"Season\t[3]\n", "season"},
        {"Season (2) x", "season2x"},
        {"Season ()", "season"},
        // Long runs of white space, as a client may store in a timeline's name, fold like short ones.
        {"a" + std::string(65536, ' ') + "x", "ax"},
        {"a" + std::string(65536, ' ') + "(12)" + std::string(65536, ' '), "a"},
        {std::string(65536, ' ') + "[1]", ""},
        {"(" + std::string(65536, '7') + "]", ""},
        {"(" + std::string(65536, '7') + ")x", std::string(65536, '7') + "x"},
    };
    // The label is cut to 40 bytes because some names here run past 65,536.
    for (const auto& [name, folded] : cases) EXPECT_EQ(yt::fold(name), folded) << name.substr(0, 40);
}

// Every name of up to five of these characters folds as the search for the counter does: brackets and digits
// (a full-width one too) in every order, with white space of both kinds around them.
TEST(YouTubeFold, AgreesWithTheCounterSearchOnEveryShortName) {
    // The entries are strings, not chars, since two of them take three bytes in UTF-8. Lengths
    // below therefore count entries: nine to the power of five gives 59,049 names in the last
    // round.
    const std::vector<std::string> alphabet = {"a", " ", "\xe3\x80\x80", "(", "[", ")", "]", "1", "\xef\xbc\x93"};
    std::vector<std::string> names = {""};
    for (std::size_t length = 1; length <= 5; ++length) {
        std::vector<std::string> longer;
        for (const std::string& name : names)
            for (const std::string& c : alphabet) longer.push_back(name + c);
        // Each round extends the names of the round before, so the list holds names of one length
        // at a time.
        names = std::move(longer);
        for (const std::string& name : names) {
            // ASSERT ends the test at the first disagreement, where EXPECT could print tens of
            // thousands.
            ASSERT_EQ(yt::fold(name), yt::testing::fold_by_pattern(name)) << name;
        }
    }
}

// A title yields two names: itself folded, and itself with the export suffix folded. In "My Series
// (2)" the suffix comes after the counter, which is then no longer at the end, so the second name
// keeps its 2.
TEST(YouTubeNames, TitleSuffixTimelineAndExport) {
    EXPECT_EQ(yt::names_for(json{{"title", "My Series"}}), (std::set<std::string>{"myseries", "myseriesfullvaduz"}));
    EXPECT_EQ(yt::names_for(json{{"title", "My Series (2)"}}),
              (std::set<std::string>{"myseries", "myseries2fullvaduz"}));
    // The title folds to nothing and gives no name of its own, which leaves the suffix alone. An
    // empty name must not get in, or it would match any file that also folds to nothing.
    EXPECT_EQ(yt::names_for(json{{"title", "\xe6\x88\x91"}}), (std::set<std::string>{"fullvaduz"}));
    json project = {{"title", "T"},
                    {"motion", {{"project", {{"project_name", "Cut One"}}}}},
                    {"export_path", "/x/exports/vaduz_0123456789ab.mp4"}};
    // The inner project name, the timeline argument and the export file's stem add one name each.
    // The folder and extension of the export path play no part.
    EXPECT_EQ(yt::names_for(project, "Timeline B"),
              (std::set<std::string>{"t", "tfullvaduz", "cutone", "timelineb", "vaduz0123456789ab"}));
    EXPECT_EQ(yt::names_for(json::object()), (std::set<std::string>{"fullvaduz"}));
}

TEST(YouTubeVideos, ExtensionRuleAndFailures) {
    kelvo::testing::TempDir dir;
    // The last extension decides, in any letter case, so "movie.mp4.part" is out and "CLIP.MOV" is
    // in with its spelling kept. Names that start with a dot are left out even with a video
    // extension.
    for (const char* name : {"CLIP.MOV", "a.b.mp4", ".hidden.mp4", "movie.mp4.part", "notes.txt", ".mp4", "mp4."})
        touch(dir.path() / name, 1);
    fs::create_directory(dir.path() / "x.mp4");
    // Links are never videos, whatever they name: a file beside it, one elsewhere, nothing.
    kelvo::testing::TempDir elsewhere;
    fs::create_symlink(dir.path() / "a.b.mp4", dir.path() / "link.webm");
    fs::create_symlink(touch(elsewhere.path() / "secret", 1), dir.path() / "Story.mp4");
    fs::create_symlink(dir.path() / "gone.mp4", dir.path() / "dangling.mp4");
    // A named pipe is no regular file either, and opening one to read would block until a writer
    // came.
    ASSERT_EQ(::mkfifo((dir.path() / "pipe.mkv").c_str(), 0600), 0);
    EXPECT_EQ(names(yt::videos_in(dir.path())), (std::vector<std::string>{"CLIP.MOV", "a.b.mp4"}));
    // A folder that does not exist gives an empty list, not an exception.
    EXPECT_TRUE(yt::videos_in(dir.path() / "missing").empty());
    // A leading dot begins a name and not an extension, and a trailing dot leaves the extension
    // empty.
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
    // The first look has nothing to compare with, so it only remembers.
    EXPECT_TRUE(w.settled(all).empty());
    EXPECT_EQ(w.settled(all), std::vector<fs::path>{a});
    // A settled file is reported again on each look while it stays the same. The caller has to
    // recognise files it has already dealt with.
    EXPECT_EQ(w.settled(all), std::vector<fs::path>{a});
    // A path with no file behind it leaves no entry behind.
    EXPECT_FALSE(w.sizes.contains(gone.string()));
    // The time is put back to 1000 and the size goes from 10 to 20, so one look notices the change
    // and the next confirms it.
    touch(a, 20, 1000);  // still being written
    EXPECT_TRUE(w.settled(all).empty());
    EXPECT_EQ(w.settled(all), std::vector<fs::path>{a});
    // Each call replaces the memory with the paths it was given, so a caller must pass the full
    // list every time or files start over.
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
    // "My Series" and "my-series" both fold to "myseries", so p1 and p2 share one video. p4 fits
    // no file and is absent from the result instead of holding an empty path.
    std::vector<json> projects = {{{"id", "p1"}, {"title", "My Series"}},
                                  {{"id", "p2"}, {"title", "my-series"}},
                                  {{"id", "p3"}, {"title", "Other"}},
                                  {{"id", "p4"}, {"title", "Nothing"}}};
    auto found = yt::match(projects, {older, newer, same_a, same_b});
    // Other.mkv and "other (1).mkv" have the same time, and the one listed first wins. The
    // reversed list below gives the other one, so it is list order and not the name that breaks
    // the tie.
    EXPECT_EQ(found, (std::map<std::string, fs::path>{{"p1", newer}, {"p2", newer}, {"p3", same_a}}));
    // A newer file that is refused leaves the choice to the others.
    auto not_newer = [&](const fs::path& video) { return video != newer; };
    EXPECT_EQ(yt::match(projects, {older, newer}, not_newer).at("p1"), older);
    EXPECT_EQ(yt::match({projects[2]}, {same_b, same_a}).at("p3"), same_b);
    // A path that fits by name but has no file throws instead of being passed over, so a caller
    // must expect this when a file vanishes after the listing.
    EXPECT_THROW(yt::match(projects, {dir.path() / "My Series.webm"}), fs::filesystem_error);
}

TEST(YouTubeWatcher, AnotherFileUnderTheSameNameStartsAgain) {
    kelvo::testing::TempDir dir;
    fs::path a = touch(dir.path() / "a.mp4", 10, 1000);
    yt::Watcher w;
    EXPECT_TRUE(w.settled({a}).empty());
    // Same size and time, but another file put in its place.
    touch(dir.path() / "b.tmp", 10, 1000);
    // Both files exist before the rename, so they are distinct files, and the rename carries size
    // and time along. Comparing those two alone would miss the swap.
    fs::rename(dir.path() / "b.tmp", a);
    EXPECT_TRUE(w.settled({a}).empty());
    EXPECT_EQ(w.settled({a}), std::vector<fs::path>{a});
    // A link in its place is not a file to watch at all.
    fs::remove(a);
    // The target has the same size and time as the old file, so the link itself has to be looked
    // at, not what it leads to.
    fs::create_symlink(touch(dir.path() / "c.bin", 10, 1000), a);
    EXPECT_TRUE(w.settled({a}).empty());
    EXPECT_FALSE(w.sizes.contains(a.string()));
}

namespace {

// Small real media made by ffmpeg: a video, the same with a cover picture only, a picture, sound.
struct Media {
    // Must stay the first member: the paths below are initialised from it in order of declaration.
    kelvo::testing::TempDir dir;
    fs::path video = dir.path() / "video.mp4";
    fs::path sound = dir.path() / "sound.mp4";
    fs::path cover = dir.path() / "cover.mp4";
    fs::path picture = dir.path() / "picture.mp4";
    fs::path junk = dir.path() / "junk.mp4";

    Media() {
        using kelvo::testing::ffmpeg;
        ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x36:rate=10", "-t", "1", "-c:v", "mpeg4", video.string()});
        ffmpeg({"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac", sound.string()});
        const fs::path png = kelvo::testing::make_picture(dir.path() / "p.png", "color=red:size=64x64");
        // The picture is copied in as an attached picture, so this file does have a video stream.
        // A check for just any video stream would wrongly accept it.
        ffmpeg({"-i", sound.string(), "-i", png.string(), "-map", "0", "-map", "1", "-c", "copy", "-disposition:v",
                "attached_pic", cover.string()});
        // PNG bytes under an .mp4 name, to show that content decides and not the extension.
        fs::copy_file(png, picture);
        std::ofstream(junk, std::ios::binary) << std::string(4096, 'j');
    }
};

// An ffprobe that counts its runs in `count`, in the tool folder `tools()`.
class CountedProbe {
public:
    CountedProbe() {
        // The script adds a line to the count file, then becomes the real ffprobe with the same
        // arguments. The real tool is named by its path, so the script cannot find and start
        // itself.
        kelvo::testing::write_tool(dir_.path() / "ffprobe", "echo run >> '" + count_.string() + "'\nexec '" +
                                                                kelvo::testing::real_tool("ffprobe") + "' \"$@\"\n");
    }
    kelvo::mp4_service::Tools tools() const { return {dir_.path()}; }
    // Before the first run the count file does not exist, the stream fails to open and the result
    // is 0.
    std::size_t runs() const {
        std::ifstream in(count_);
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    }

private:
    kelvo::testing::TempDir dir_;
    fs::path count_ = dir_.path() / "count";
};

}  // namespace

TEST(YouTubeProbe, OnlyFilesWithAMovingPictureAreVideos) {
    Media media;
    const std::pair<fs::path, bool> cases[] = {
        {media.video, true},    {media.sound, false}, {media.cover, false},
        {media.picture, false}, {media.junk, false},  {media.dir.path() / "missing.mp4", false},
    };
    for (const auto& [file, video] : cases) EXPECT_EQ(yt::is_video(file), video) << file.filename();
}

// Probing a descriptor judges the file that was opened, not what its name is given to afterwards.
TEST(YouTubeProbe, AnOpenedFileIsProbedWhateverItsNameNamesMeanwhile) {
    Media media;
    kelvo::testing::TempDir dir;
    // The swap is tried in both directions, so an answer that is always yes or always no fails one
    // of them.
    const std::pair<fs::path, fs::path> cases[] = {{media.video, media.junk}, {media.junk, media.video}};
    for (const auto& [opened, swapped_in] : cases) {
        const fs::path name = dir.path() / "Tower.mp4", other = dir.path() / "other.mp4";
        fs::copy_file(opened, name, fs::copy_options::overwrite_existing);
        fs::copy_file(swapped_in, other, fs::copy_options::overwrite_existing);
        // Opened before the rename: the descriptor keeps the first file while the name passes to
        // the other one.
        const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        fs::rename(other, name);
        EXPECT_EQ(yt::is_video(fd), opened == media.video) << opened.filename();
        EXPECT_EQ(yt::is_video(name), swapped_in == media.video) << swapped_in.filename();
        ::close(fd);
    }
}

TEST(YouTubeProbe, EachStateOfASettledFileIsProbedOnceAndOnlyNameMatchesAreProbed) {
    Media media;
    kelvo::testing::TempDir dir;
    const fs::path tower = dir.path() / "Tower.mp4", other = dir.path() / "Other.mp4";
    fs::copy_file(media.video, tower);
    fs::copy_file(media.video, other);
    CountedProbe probe;
    yt::Watcher w;
    const std::vector<json> projects = {{{"id", "p"}, {"title", "Tower"}}};
    auto accepts = [&](const fs::path& file) { return w.holds_video(file, probe.tools()); };
    // The first of two looks; the result is ignored because nothing can have settled yet.
    w.settled({tower, other});
    ASSERT_EQ(w.settled({tower, other}).size(), 2u);
    EXPECT_EQ(yt::match(projects, {tower, other}, accepts).at("p"), tower);
    // A further look at an unchanged file must keep the stored answer, or the match below would
    // run ffprobe a second time.
    w.settled({tower, other});
    EXPECT_EQ(yt::match(projects, {tower, other}, accepts).at("p"), tower);
    EXPECT_EQ(probe.runs(), 1u);  // Other.mp4 matches no project

    // The same name now holds no video: asked again once it has settled, and no longer matched.
    fs::copy_file(media.sound, tower, fs::copy_options::overwrite_existing);
    EXPECT_TRUE(w.settled({tower}).empty());
    ASSERT_EQ(w.settled({tower}), std::vector<fs::path>{tower});
    EXPECT_TRUE(yt::match(projects, {tower}, accepts).empty());
    // One run for the video and one for the sound file that replaced it, so a changed file does
    // not inherit the old answer.
    EXPECT_EQ(probe.runs(), 2u);
}
