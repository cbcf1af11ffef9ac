// Still clips, joins and the duration probe, with the real ffmpeg and ffprobe on tiny media.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "errors/errors.hpp"
#include "media_kit.hpp"
#include "process/process.hpp"
#include "video_service/video_service.hpp"

namespace kelvo::video_service {
namespace {

namespace fs = std::filesystem;
using testing::make_picture;
using testing::real_tool;

// One ffprobe field of the first stream of `kind` ("v" or "a") in `file`.
std::string stream_field(const fs::path& file, const std::string& kind, const std::string& field) {
    const auto r = process::run({real_tool("ffprobe"), "-v", "error", "-select_streams", kind + ":0", "-show_entries",
                                 "stream=" + field, "-of", "default=noprint_wrappers=1:nokey=1", file.string()});
    return r.out.substr(0, r.out.find('\n'));
}

class VideoService : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "kelvo-video o'neil-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST(ConcatList, QuotesPathsForFfmpegAndRefusesLineBreaks) {
    EXPECT_EQ(concat_list({"/a/clip_0.mp4", "/home/o'neil/clip_2.mp4"}),
              "file '/a/clip_0.mp4'\nfile '/home/o'\\''neil/clip_2.mp4'\n");
    EXPECT_THROW(concat_list({"/a/b\nc.mp4"}), UserError);
}

TEST_F(VideoService, ProbeReadsWhatFfprobePrintsElseZero) {
    const fs::path sound = dir_ / "s.mp3";
    testing::ffmpeg({"-f", "lavfi", "-i", "sine=duration=0.5", sound.string()});
    EXPECT_NEAR(probe_duration(sound), 0.5, 0.06);
    EXPECT_EQ(probe_duration(dir_ / "missing.mp3"), 0.0);
    const struct {
        std::string printed;
        double want;
    } cases[] = {{"12.345000\n", 12.345}, {"N/A\n", 0.0}, {"", 0.0}, {"-1.5", -1.5}, {"nan", 0.0}};
    for (const auto& c : cases) {
        testing::write_tool(dir_ / "tools" / "ffprobe", "printf '%s' '" + c.printed + "'\nexit 1\n");
        EXPECT_EQ(probe_duration(sound, {dir_ / "tools"}), c.want) << c.printed;
    }
}

TEST_F(VideoService, ClipEndsWithItsAudioAndJoinsUnderAQuotedPath) {
    const fs::path tall = make_picture(dir_ / "tall.png", "testsrc2=size=200x400");
    const fs::path wide = make_picture(dir_ / "wide.png", "testsrc2=size=400x100");
    const fs::path sound = dir_ / "a.mp3";
    testing::ffmpeg({"-f", "lavfi", "-i", "sine=duration=0.73", sound.string()});
    const std::string c0 = (dir_ / "clip_0.mp4").string(), c1 = (dir_ / "clip_2.mp4").string();
    render_clip(tall.string(), sound.string(), c0);
    render_clip(wide.string(), sound.string(), c1);
    const double audio = probe_duration(sound);
    EXPECT_LE(probe_duration(c0), audio + 0.2);
    EXPECT_EQ(stream_field(c0, "v", "width") + "x" + stream_field(c0, "v", "height"), "1920x1080");
    EXPECT_EQ(stream_field(c0, "v", "codec_name"), "h264");
    EXPECT_EQ(stream_field(c0, "v", "r_frame_rate"), "30/1");
    EXPECT_EQ(stream_field(c0, "a", "codec_name"), "aac");
    EXPECT_EQ(stream_field(c0, "a", "sample_rate"), "44100");
    const fs::path out = dir_ / "vaduz.mp4";
    concat_clips({c0, c1}, out.string(), dir_.string());
    EXPECT_TRUE(fs::exists(dir_ / "concat.txt"));
    EXPECT_NEAR(probe_duration(out), probe_duration(c0) + probe_duration(c1), 0.1);
}

TEST_F(VideoService, FailuresNameTheImageOrTheJoin) {
    const fs::path sound = dir_ / "a.mp3";
    testing::ffmpeg({"-f", "lavfi", "-i", "sine=duration=0.2", sound.string()});
    const std::string bogus = (dir_ / "missing.png").string();
    try {
        render_clip(bogus, sound.string(), (dir_ / "c.mp4").string());
        FAIL() << "expected a failure";
    } catch (const UserError& e) {
        EXPECT_EQ(std::string(e.what()), "ffmpeg clip render failed for " + bogus);
    }
    // A text file under a picture's name would keep ffmpeg's looping input reading for ever.
    const fs::path text = dir_ / "notes.png";
    std::ofstream(text) << "not a picture";
    try {
        render_clip(text.string(), sound.string(), (dir_ / "c.mp4").string());
        FAIL() << "expected a failure";
    } catch (const UserError& e) {
        EXPECT_EQ(std::string(e.what()), "ffmpeg clip render failed for " + text.string());
    }
    try {
        concat_clips({bogus}, (dir_ / "out.mp4").string(), dir_.string());
        FAIL() << "expected a failure";
    } catch (const UserError& e) {
        EXPECT_EQ(std::string(e.what()), "ffmpeg concat failed");
    }
    // ffmpeg only in the tool folder: the probe still works, the clip fails at program start.
    testing::PathVariable path((dir_ / "empty").string());
    EXPECT_THROW(render_clip(bogus, sound.string(), (dir_ / "c.mp4").string()), process::SpawnError);
}

}  // namespace
}  // namespace kelvo::video_service
