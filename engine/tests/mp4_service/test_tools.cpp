#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "errors/errors.hpp"
#include "media_kit.hpp"
#include "mp4_service/mp4_service.hpp"
#include "testing/temp_dir.hpp"
#include "text/text.hpp"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;
using mp4_service::Readiness;

constexpr const char* kPrefix = "FFmpeg could not finish the video: ";

// A tool folder and a PATH folder of this test's own; the lookups are given the tool folder.
class Tools : public ::testing::Test {
protected:
    fs::path folder() const { return dir_.path() / "tools"; }
    mp4_service::Tools tools() const { return {folder()}; }
    fs::path on_path() const { return dir_.path() / "bin"; }

    TempDir dir_;
};

TEST_F(Tools, LookupPrefersTheToolFolderAndPassesOverFolders) {
    write_tool(on_path() / "ffmpeg", "exit 0\n");
    write_tool(on_path() / "ffprobe", "exit 0\n");
    PathVariable path("relative/bin:" + on_path().string());
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string ffmpeg;
        std::string ffprobe;
    };
    const Case cases[] = {
        {"only PATH", [] {}, on_path() / "ffmpeg", on_path() / "ffprobe"},
        {"a folder named like the tool", [&] { fs::create_directories(folder() / "ffmpeg"); }, on_path() / "ffmpeg",
         on_path() / "ffprobe"},
        {"tool folder wins", [&] { write_tool(folder() / "ffprobe", "exit 0\n"); }, on_path() / "ffmpeg",
         folder() / "ffprobe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        EXPECT_EQ(mp4_service::executable("ffmpeg", tools()), c.ffmpeg);
        EXPECT_EQ(mp4_service::executable("ffprobe", tools()), c.ffprobe);
    }
}

TEST_F(Tools, ReadinessNamesWhatIsMissingInOrder) {
    PathVariable path("/nonexistent");
    auto readiness = [this] {
        const Readiness r = mp4_service::check(tools());
        return std::make_pair(r.ready, r.missing);
    };
    using Pair = std::pair<bool, std::vector<std::string>>;
    EXPECT_EQ(mp4_service::executable("ffmpeg", tools()), std::nullopt);
    EXPECT_EQ(readiness(), (Pair{false, {"ffmpeg", "ffprobe"}}));
    write_tool(folder() / "ffmpeg", "exit 0\n");
    EXPECT_EQ(readiness(), (Pair{false, {"ffprobe"}}));  // found without a restart: nothing is cached
    write_tool(folder() / "ffprobe", "exit 0\n");
    EXPECT_EQ(readiness(), (Pair{true, {}}));
}

TEST_F(Tools, RunReturnsOutputAndFailsWithTheErrorTail) {
    // 5000 code points of two bytes each, so a byte count would cut in the wrong place.
    std::string long_error;
    for (int i = 0; i < 5000; ++i) long_error += (i % 2 ? "é" : "x");
    const auto loud = write_tool(folder() / "loud", "printf '%s' \"$1\" >&2\nexit 1\n");
    const auto quiet = write_tool(folder() / "quiet", "exit 1\n");
    const auto lines = write_tool(folder() / "lines", "printf 'a\\r\\nb\\rc\\n\\377'\nprintf 'x' >&2\n");

    EXPECT_EQ(mp4_service::run({lines.string()}), "a\nb\nc\n\xEF\xBF\xBD");
    try {
        mp4_service::run({loud.string(), long_error});
        FAIL() << "no failure";
    } catch (const UserError& e) {
        EXPECT_EQ(std::string(e.what()), kPrefix + text::cp_slice(long_error, -1600));
        EXPECT_EQ(text::cp_len(e.what()), std::string_view(kPrefix).size() + 1600);
    }
    try {
        mp4_service::run({loud.string(), "one\r\ntwo\r"});
        FAIL() << "no failure";
    } catch (const UserError& e) {
        EXPECT_EQ(std::string(e.what()), std::string(kPrefix) + "one\ntwo\n");
    }
    try {
        mp4_service::run({quiet.string()});
        FAIL() << "no failure";
    } catch (const UserError& e) {
        EXPECT_EQ(std::string(e.what()), kPrefix);
    }
    EXPECT_THROW(mp4_service::run({(folder() / "absent").string()}), process::SpawnError);
}

TEST_F(Tools, AToolThatMeetsAFullDiskSaysSo) {
    // /dev/full refuses every write with ENOSPC; ffmpeg exits 0 when only its trailer could not be written.
    const std::vector<std::string> to_dev_full{real_tool("ffmpeg"), "-hide_banner", "-loglevel", "error", "-y", "-f",
                                               "lavfi", "-i", "sine=duration=0.2", "-f", "wav", "/dev/full"};
    const auto quota = write_tool(folder() / "quota", "printf 'clip.mkv: Disk quota exceeded\n' >&2\nexit 1\n");
    for (const auto& args : {to_dev_full, std::vector<std::string>{quota.string()}}) {
        SCOPED_TRACE(args.back());
        try {
            mp4_service::run(args);
            ADD_FAILURE() << "no failure";
        } catch (const DiskFullError& e) {
            EXPECT_STREQ(e.what(), "The disk is full, so nothing was saved. Free some space and try again.");
        }
    }
}

TEST_F(Tools, DurationReadsFfprobesNumber) {
    PathVariable path("/nonexistent");
    try {
        mp4_service::duration("/a.wav", tools());
        FAIL() << "no failure";
    } catch (const UserError& e) {
        EXPECT_STREQ(e.what(), "FFprobe is missing. Install FFmpeg and FFprobe, then restart the app.");
    }

    const std::string none = "Narration audio has no measurable duration.";
    const std::string unreadable = "FFprobe reported no duration for the narration audio.";
    struct Case {
        std::string printed;
        double seconds;  // 0: a failure with `error`
        std::string error;
    };
    const Case cases[] = {
        {"12.345000\\n", 12.345, ""},
        {"  +2.5\\r\\n", 2.5, ""},
        {"0.000000\\n", 0, none},
        {"-1\\n", 0, none},
        {"nan\\n", 0, none},
        {"inf\\n", 0, none},
        {"-inf\\n", 0, none},
        {"1e999\\n", 0, none},
        {"N/A\\n", 0, unreadable},
        {"", 0, unreadable},
        {"1.5 s\\n", 0, unreadable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.printed);
        // The fake answers only the arguments the service must pass.
        write_tool(folder() / "ffprobe",
                   "[ \"$*\" = '-v error -show_entries format=duration -of default=noprint_wrappers=1:nokey=1 "
                   "/media/a b.wav' ] || exit 3\nprintf '%b' '" + c.printed + "'\n");
        if (c.error.empty()) {
            EXPECT_EQ(mp4_service::duration("/media/a b.wav", tools()), c.seconds);
            continue;
        }
        try {
            mp4_service::duration("/media/a b.wav", tools());
            ADD_FAILURE() << "no failure";
        } catch (const UserError& e) {
            EXPECT_EQ(e.what(), c.error);
        }
    }
}

TEST_F(Tools, DurationOfRealMedia) {
    const mp4_service::Tools none{dir_.path() / "none"};
    const auto sound = make_sound(dir_.path() / "tone.wav", 0.5);
    EXPECT_NEAR(mp4_service::duration(sound, none), 0.5, 0.001);
    try {
        mp4_service::duration(dir_.path() / "missing.wav", none);
        FAIL() << "no failure";
    } catch (const UserError& e) {
        EXPECT_TRUE(std::string_view(e.what()).starts_with(kPrefix)) << e.what();
        EXPECT_NE(std::string_view(e.what()).find("missing.wav"), std::string_view::npos) << e.what();
    }
}

}  // namespace
}  // namespace kelvo::testing
