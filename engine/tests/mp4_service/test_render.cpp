#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "errors/errors.hpp"
#include "media_kit.hpp"
#include "models/settings_records.hpp"
#include "mp4_service/mp4_service.hpp"
#include "testing/temp_dir.hpp"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;
using models::ExportOptions;
using mp4_service::Scene;
using Json = nlohmann::ordered_json;

ExportOptions make_options(std::string ratio, int resolution, int fps, std::string motion, std::string background) {
    ExportOptions o;
    o.aspect_ratio = std::move(ratio);
    o.resolution = resolution;
    o.fps = fps;
    o.motion = std::move(motion);
    o.background = std::move(background);
    return o;
}

std::vector<std::string> render_folders(const fs::path& folder) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("render-")) found.push_back(name);
    }
    return found;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Fake tools in the tool folder: ffmpeg writes each call's arguments (one per line, then "--") to calls.txt
// in one append, keeps a copy of any clip list it is given, runs the shell lines in hooks/<output name>
// when there are any, and creates its output (the last argument), then appends that name to finished.txt;
// it fails, with a message, for an output whose name is in fail.txt. ffprobe always answers one second.
class FakeRender : public ::testing::Test {
protected:
    void SetUp() override {
        write_tool(tools() / "ffmpeg",
                   "log=" + (dir_.path() / "calls.txt").string() + "\n"
                   "for a in \"$@\"; do last=\"$a\"; done\n"
                   "name=$(basename \"$last\")\n"
                   "{ printf '%s\\n' \"$0\" \"$@\"; echo --; } > \"$last.args\"\n"
                   "cat \"$last.args\" >> \"$log\"; rm \"$last.args\"\n"
                   "case \"$last\" in *finished.mp4) cp \"${10}\" " + (dir_.path() / "listing.txt").string() + ";; esac\n"
                   "if [ -f " + (dir_.path() / "fail.txt").string() + " ] && grep -qx \"$name\" " +
                   (dir_.path() / "fail.txt").string() + "; then\n"
                   "  printf 'Error while encoding\\r\\nclip broke' >&2; exit 1\nfi\n"
                   "if [ -f " + hooks().string() + "/\"$name\" ]; then . " + hooks().string() + "/\"$name\"; fi\n"
                   ": > \"$last\"\n"
                   "echo \"$name\" >> " + (dir_.path() / "finished.txt").string() + "\n");
        write_tool(tools() / "ffprobe", "echo 1.000000\n");
        fs::create_directories(hooks());
    }
    fs::path tools() const { return dir_.path() / "tools"; }

    // mp4_service::render with the fake tools.
    double render(const std::vector<Scene>& scenes, const fs::path& output, const ExportOptions& options,
                  const mp4_service::Progress& progress = {},
                  std::size_t clips_at_once = mp4_service::default_clips_at_once()) const {
        return mp4_service::render(scenes, output, options, progress, clips_at_once, {tools()});
    }
    fs::path hooks() const { return dir_.path() / "hooks"; }
    void hook(const std::string& clip, const std::string& lines) const { std::ofstream(hooks() / clip) << lines; }
    // A hook line that waits until `file` exists (clips wait for one another's traces, never for a time).
    std::string await(const std::string& file) const {
        return "until [ -e " + (dir_.path() / file).string() + " ]; do sleep 0.01; done\n";
    }
    std::string mark(const std::string& file) const { return ": > " + (dir_.path() / file).string() + "\n"; }
    fs::path out() const { return dir_.path() / "exports" / "video.mp4"; }

    std::vector<Scene> scenes(int n) const {
        std::vector<Scene> list;
        for (int i = 0; i < n; ++i) list.push_back({"/p/" + std::to_string(i) + ".png", "/a/" + std::to_string(i) + ".wav"});
        return list;
    }

    // The arguments of every ffmpeg call, ordered by output: the clips in scene order, then the join.
    std::vector<std::vector<std::string>> calls() const {
        std::vector<std::vector<std::string>> all(1);
        for (const auto& line : lines_of(file_bytes(dir_.path() / "calls.txt"))) {
            if (line == "--") {
                all.emplace_back();
            } else {
                all.back().push_back(line);
            }
        }
        all.pop_back();
        std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.back() < b.back(); });
        return all;
    }

    TempDir dir_;
};

TEST_F(FakeRender, ProgressPerClipThenHundred) {
    struct Case {
        int scenes;
        std::vector<int> reported;
    };
    const Case cases[] = {
        {1, {90, 100}},
        {4, {22, 45, 68, 90, 100}},
        {7, {13, 26, 39, 51, 64, 77, 90, 100}},
    };
    for (const auto& c : cases) {
        std::vector<int> reported;
        const double seconds =
            render(scenes(c.scenes), out(), ExportOptions{}, [&](int value) { reported.push_back(value); });
        EXPECT_EQ(reported, c.reported) << c.scenes;
        EXPECT_EQ(seconds, 1.0);
        EXPECT_TRUE(fs::is_regular_file(out()));
        EXPECT_TRUE(render_folders(out().parent_path()).empty());
    }
}

TEST_F(FakeRender, ClipsFollowTheTablesAndTheListNamesThemBare) {
    render(scenes(7), out(), make_options("1:1", 720, 30, "alternate", "black"));
    const auto all = calls();
    ASSERT_EQ(all.size(), 8u);
    const char* moves[] = {"zoom_in", "zoom_out", "pan_left", "pan_right", "pan_up", "pan_down", "zoom_in"};
    fs::path work;
    for (int i = 0; i < 7; ++i) {
        const fs::path clip = all[i].back();
        work = clip.parent_path();
        EXPECT_EQ(clip.filename(), "clip_0000" + std::to_string(i) + ".mkv");
        EXPECT_EQ(work.parent_path(), out().parent_path());
        EXPECT_EQ(all[i], mp4_service::clip_command((tools() / "ffmpeg").string(), scenes(7)[i],
                                                    mp4_service::motion_filter(720, 720, 30, 30, moves[i], "black"),
                                                    30, 30, clip));
    }
    EXPECT_EQ(all[7], mp4_service::join_command((tools() / "ffmpeg").string(), work / "clips.txt", work / "finished.mp4"));
    EXPECT_EQ(file_bytes(dir_.path() / "listing.txt"),
              "file 'clip_00000.mkv'\nfile 'clip_00001.mkv'\nfile 'clip_00002.mkv'\nfile 'clip_00003.mkv'\n"
              "file 'clip_00004.mkv'\nfile 'clip_00005.mkv'\nfile 'clip_00006.mkv'\n");
    EXPECT_FALSE(fs::exists(work));

    fs::remove(dir_.path() / "calls.txt");
    render(scenes(2), out(), make_options("1:1", 720, 30, "still", "black"));
    for (std::size_t i = 0; i < 2; ++i)
        EXPECT_EQ(calls()[i][12], mp4_service::motion_filter(720, 720, 30, 30, "still", "black"));
}

TEST_F(FakeRender, AFailedClipLeavesTheOldFileAndNoWorkFolder) {
    fs::create_directories(out().parent_path());
    std::ofstream(out(), std::ios::binary) << "the earlier export";
    std::ofstream(dir_.path() / "fail.txt") << "clip_00001.mkv\n";
    std::vector<int> reported;
    try {
        render(scenes(3), out(), ExportOptions{}, [&](int value) { reported.push_back(value); }, 1);
        FAIL() << "no failure";
    } catch (const UserError& e) {
        EXPECT_STREQ(e.what(), "FFmpeg could not finish the video: Error while encoding\nclip broke");
    }
    EXPECT_EQ(reported, std::vector<int>{30});
    EXPECT_EQ(file_bytes(out()), "the earlier export");
    EXPECT_TRUE(render_folders(out().parent_path()).empty());
    EXPECT_EQ(calls().size(), 2u);  // one clip at a time: none after the failed one
}

TEST_F(FakeRender, ALaterClipFinishingFirstWaitsItsTurnToReport) {
    hook("clip_00000.mkv", await("finished.txt"));
    hook("clip_00001.mkv", await("finished.txt"));
    std::vector<std::pair<int, std::string>> reported;  // each value with the clips finished by then
    render(
        scenes(3), out(), ExportOptions{},
        [&](int value) { reported.emplace_back(value, file_bytes(dir_.path() / "finished.txt")); }, 3);
    ASSERT_EQ(reported.size(), 4u);
    EXPECT_TRUE(reported[0].second.starts_with("clip_00002.mkv\n")) << reported[0].second;
    const std::vector<int> values{reported[0].first, reported[1].first, reported[2].first, reported[3].first};
    EXPECT_EQ(values, (std::vector<int>{30, 60, 90, 100}));
}

TEST_F(FakeRender, TheFirstFailureInSceneOrderEndsTheExportAndStopsTheRest) {
    // All four start together; clip 3 runs until stopped, clip 2 fails once it has started, then clip 1
    // fails and clip 0 succeeds.
    hook("clip_00003.mkv",
         "echo $$ > " + (dir_.path() / "clip3.pid").string() + "\n" + mark("started3") + "sleep 600\n");
    hook("clip_00002.mkv", await("started3") + mark("failed2") + "printf 'third broke' >&2; exit 1\n");
    hook("clip_00001.mkv", await("failed2") + "printf 'second broke' >&2; exit 1\n");
    hook("clip_00000.mkv", await("failed2"));
    fs::create_directories(out().parent_path());
    std::ofstream(out(), std::ios::binary) << "the earlier export";
    std::vector<int> reported;
    try {
        render(scenes(4), out(), ExportOptions{}, [&](int value) { reported.push_back(value); }, 4);
        FAIL() << "no failure";
    } catch (const UserError& e) {
        EXPECT_STREQ(e.what(), "FFmpeg could not finish the video: second broke");
    }
    EXPECT_EQ(reported, std::vector<int>{22});
    const pid_t clip3 = std::stoi(file_bytes(dir_.path() / "clip3.pid"));
    EXPECT_NE(::kill(clip3, 0), 0);  // stopped and reaped
    EXPECT_EQ(file_bytes(out()), "the earlier export");
    EXPECT_TRUE(render_folders(out().parent_path()).empty());
}

TEST_F(FakeRender, WritesThatMeetAFullDiskSaySoAndLeaveTheOldFile) {
    // /dev/full answers every write with ENOSPC: the clip list is made a link to it, or a clip fails with
    // ffmpeg's own words.
    const struct {
        std::string name;
        std::string hook;
    } cases[] = {
        {"clip list", "ln -sf /dev/full \"$(dirname \"$last\")/clips.txt\"\n"},
        {"clip", "printf 'av_interleaved_write_frame(): No space left on device\\n' >&2; exit 1\n"},
    };
    fs::create_directories(out().parent_path());
    std::ofstream(out(), std::ios::binary) << "the earlier export";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hook("clip_00000.mkv", c.hook);
        try {
            render(scenes(1), out(), ExportOptions{});
            ADD_FAILURE() << "no failure";
        } catch (const DiskFullError& e) {
            EXPECT_STREQ(e.what(), "The disk is full, so nothing was saved. Free some space and try again.");
        }
        EXPECT_EQ(file_bytes(out()), "the earlier export");
        EXPECT_TRUE(render_folders(out().parent_path()).empty());
    }
}

TEST_F(FakeRender, RefusalsComeBeforeAnythingOnDisk) {
    const fs::path nested = dir_.path() / "new" / "exports" / "v.mp4";
    struct Case {
        std::string name;
        std::function<void()> arrange;
        int scenes;
        std::string error;
    };
    const Case cases[] = {
        {"no scenes", [] {}, 0, "There are no narrated panels to export."},
        {"no ffprobe", [&] { fs::remove(tools() / "ffprobe"); }, 2, "FFmpeg and FFprobe are required for MP4 export."},
    };
    PathVariable path("/nonexistent");
    for (const auto& c : cases) {
        c.arrange();
        try {
            render(scenes(c.scenes), nested, ExportOptions{});
            ADD_FAILURE() << c.name;
        } catch (const UserError& e) {
            EXPECT_EQ(e.what(), c.error) << c.name;
        }
        EXPECT_FALSE(fs::exists(nested.parent_path())) << c.name;
    }
}

TEST_F(FakeRender, AProgressFailureStopsTheRender) {
    std::vector<int> reported;
    EXPECT_THROW(render(scenes(3), out(), ExportOptions{},
                        [&](int value) {
                            reported.push_back(value);
                            throw std::runtime_error("not saved");
                        }),
                 std::runtime_error);
    EXPECT_EQ(reported, std::vector<int>{30});
    EXPECT_FALSE(fs::exists(out()));
    EXPECT_TRUE(render_folders(out().parent_path()).empty());
}

// The real tools on tiny media.
class RealRender : public ::testing::Test {
protected:
    // The tools on PATH, whatever lies beside the test program.
    mp4_service::Tools path_tools() const { return {dir_.path() / "no-tools"}; }

    // Renders one scene and returns frame `index` of the result as RGB.
    std::string frame_of(const fs::path& picture, double seconds, const ExportOptions& options, int index,
                         const std::string& name) {
        const auto sound = make_sound(dir_.path() / (name + ".wav"), seconds);
        const auto video = dir_.path() / (name + ".mp4");
        mp4_service::render({{picture.string(), sound.string()}}, video, options, {},
                            mp4_service::default_clips_at_once(), path_tools());
        return rgb_frame(video, index, dir_.path());
    }

    TempDir dir_;
};

TEST_F(RealRender, ThreeScenesBecomeOneVideoAsLongAsTheNarration) {
    const auto picture = make_picture(dir_.path() / "panel.png", "testsrc2=size=200x300");
    std::vector<Scene> scenes;
    for (double seconds : {0.4, 0.2, 0.5}) {
        const auto sound = make_sound(dir_.path() / ("line" + std::to_string(scenes.size()) + ".wav"), seconds);
        scenes.push_back({picture.string(), sound.string()});
    }
    const fs::path output = dir_.path() / "exports" / "video.mp4";
    std::vector<int> reported;
    const double seconds = mp4_service::render(
        scenes, output, make_options("4:5", 720, 24, "alternate", "blur"),
        [&](int value) { reported.push_back(value); }, mp4_service::default_clips_at_once(), path_tools());
    EXPECT_EQ(reported, (std::vector<int>{30, 60, 90, 100}));
    EXPECT_NEAR(seconds, 1.125, 0.05);  // 10 + 5 + 12 frames at 24 fps
    EXPECT_TRUE(render_folders(output.parent_path()).empty());

    const auto probe = process::run({real_tool("ffprobe"), "-v", "error", "-count_frames", "-show_entries",
                                     "stream=codec_type,codec_name,width,height,pix_fmt,nb_read_frames,sample_rate,"
                                     "channels:format=duration",
                                     "-of", "json", output.string()});
    ASSERT_EQ(probe.returncode, 0) << probe.err;
    const Json info = Json::parse(probe.out);
    const Json& video = info["streams"][0];
    const Json& audio = info["streams"][1];
    EXPECT_EQ(video["codec_type"], "video");
    EXPECT_EQ(video["codec_name"], "h264");
    EXPECT_EQ(video["width"], 720);
    EXPECT_EQ(video["height"], 900);
    EXPECT_EQ(video["pix_fmt"], "yuv420p");
    EXPECT_EQ(video["nb_read_frames"], "27");
    EXPECT_EQ(audio["codec_name"], "aac");
    EXPECT_EQ(audio["sample_rate"], "48000");
    EXPECT_EQ(audio["channels"], 2);
    EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), 1.125, 0.05);
}

TEST_F(RealRender, BackdropFillsTheSidesOfANarrowPanel) {
    const auto red = make_picture(dir_.path() / "red.png", "color=red:size=400x1200");
    const auto pixel = [](const std::string& rgb, int x, int y) {
        const std::size_t at = (static_cast<std::size_t>(y) * 1280 + x) * 3;
        return std::array<int, 3>{static_cast<unsigned char>(rgb[at]), static_cast<unsigned char>(rgb[at + 1]),
                                  static_cast<unsigned char>(rgb[at + 2])};
    };
    const std::string black = frame_of(red, 0.1, make_options("16:9", 720, 24, "still", "black"), 0, "black");
    const std::string blur = frame_of(red, 0.1, make_options("16:9", 720, 24, "still", "blur"), 0, "blur");
    ASSERT_EQ(black.size(), 1280u * 720 * 3);
    ASSERT_EQ(blur.size(), 1280u * 720 * 3);
    for (int c : pixel(black, 10, 360)) EXPECT_LE(c, 20);
    const auto dark_red = pixel(blur, 10, 360);
    EXPECT_GE(dark_red[0], 150);
    EXPECT_LE(dark_red[1], 30);
    EXPECT_LE(dark_red[2], 30);
}

TEST_F(RealRender, ZoomStartsWhereStillIsAndMovesAway) {
    const auto texture = make_picture(dir_.path() / "texture.png", "testsrc2=size=400x600");
    const auto psnr = [](const std::string& a, const std::string& b) {
        double sum = 0;
        for (std::size_t i = 0; i < a.size(); ++i) {
            const double d = static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i]);
            sum += d * d;
        }
        const double mse = sum / static_cast<double>(a.size());
        return mse == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 / mse);
    };
    // 0.25 s at 24 fps: 6 frames, the last at the end of the move.
    const auto still = make_options("16:9", 720, 24, "still", "blur");
    const auto zoom = make_options("16:9", 720, 24, "zoom_in", "blur");
    const std::string still_first = frame_of(texture, 0.25, still, 0, "still");
    const std::string zoom_first = frame_of(texture, 0.25, zoom, 0, "zoom");
    const std::string still_last = rgb_frame(dir_.path() / "still.mp4", 5, dir_.path());
    const std::string zoom_last = rgb_frame(dir_.path() / "zoom.mp4", 5, dir_.path());
    ASSERT_EQ(zoom_first.size(), 1280u * 720 * 3);
    ASSERT_EQ(zoom_last.size(), zoom_first.size());
    EXPECT_GE(psnr(zoom_first, still_first), 45.0);
    EXPECT_LT(psnr(zoom_last, still_last), 30.0);
}

}  // namespace
}  // namespace kelvo::testing
