#include <gtest/gtest.h>

#include <string>

#include "errors/errors.hpp"
#include "models/record.hpp"
#include "models/settings_records.hpp"
#include "mp4_service/mp4_service.hpp"

namespace kelvo::testing {
namespace {

using models::ExportOptions;
using Json = nlohmann::ordered_json;

ExportOptions options(const Json& body) { return models::model_validate<ExportOptions>(body); }

TEST(ExportOptionsRecord, DefaultsAndRefusals) {
    const ExportOptions defaults = options(Json::object());
    EXPECT_EQ(models::model_dump(defaults),
              Json::parse(R"({"aspect_ratio":"16:9","resolution":1080,"fps":30,"motion":"alternate","background":"blur"})"));
    for (const char* bad : {R"({"resolution":900})", R"({"fps":25})", R"({"motion":"spin"})",
                            R"({"background":"white"})", R"({"aspect_ratio":"4:3"})",
                            R"({"aspect_ratio":"16:9","resolution":1080,"fps":30,"motion":"still","background":"blur","x":1})"}) {
        EXPECT_THROW(options(Json::parse(bad)), ValidationError) << bad;
    }
    EXPECT_EQ(options(Json::parse(R"({"motion":"alternate"})")).motion, "alternate");
    EXPECT_EQ(std::find(std::begin(mp4_service::MOVES), std::end(mp4_service::MOVES), "alternate"),
              std::end(mp4_service::MOVES));
}

TEST(Dimensions, ShorterSideIsTheResolution) {
    struct Case {
        std::string ratio;
        int resolution, width, height;
    };
    const Case cases[] = {
        {"16:9", 720, 1280, 720},  {"16:9", 1080, 1920, 1080}, {"9:16", 720, 720, 1280}, {"9:16", 1080, 1080, 1920},
        {"1:1", 720, 720, 720},    {"1:1", 1080, 1080, 1080},  {"4:5", 720, 720, 900},   {"4:5", 1080, 1080, 1350},
    };
    for (const auto& c : cases) {
        ExportOptions o;
        o.aspect_ratio = c.ratio;
        o.resolution = c.resolution;
        EXPECT_EQ(mp4_service::dimensions(o), std::make_pair(c.width, c.height)) << c.ratio << " " << c.resolution;
    }
    EXPECT_EQ(mp4_service::dimensions(ExportOptions{}), std::make_pair(1920, 1080));
    ExportOptions odd;
    odd.aspect_ratio = "4:3";
    EXPECT_THROW(mp4_service::dimensions(odd), std::invalid_argument);
}

TEST(MotionFilter, GoldenGraphs) {
    struct Case {
        int width, height, frames, fps;
        std::string move, background, graph;
    };
    const Case cases[] = {
        {1920, 1080, 75, 30, "zoom_in", "blur",
         "[0:v]split=2[a][b];[a]scale=1920:1080:force_original_aspect_ratio=increase,crop=1920:1080,boxblur=20:2,"
         "eq=brightness=-0.18[bg];[b]scale=1920:1080:force_original_aspect_ratio=decrease[fg];[bg][fg]overlay=(W-w)/"
         "2:(H-h)/2,format=yuv444p,scale=7680:4320:flags=lanczos,zoompan=z='1+0.15*(3*pow(min(on/74,1),2)-2*pow(min("
         "on/74,1),3))':x='(iw-iw/zoom)/2':y='(ih-ih/zoom)/2':d=75:s=1920x1080:fps=30,setsar=1,format=yuv420p[v]"},
        {1080, 1350, 2, 60, "pan_left", "blur",
         "[0:v]split=2[a][b];[a]scale=1080:1350:force_original_aspect_ratio=increase,crop=1080:1350,boxblur=20:2,"
         "eq=brightness=-0.18[bg];[b]scale=1080:1350:force_original_aspect_ratio=decrease[fg];[bg][fg]overlay=(W-w)/"
         "2:(H-h)/2,format=yuv444p,scale=4320:5400:flags=lanczos,zoompan=z='1.10':x='(iw-iw/zoom)*(3*pow(min(on/1,1),"
         "2)-2*pow(min(on/1,1),3))':y='(ih-ih/zoom)/2':d=2:s=1080x1350:fps=60,setsar=1,format=yuv420p[v]"},
        {1280, 720, 1, 24, "pan_down", "black",
         "[0:v]scale=1280:720:force_original_aspect_ratio=decrease,pad=1280:720:(ow-iw)/2:(oh-ih)/2:color=black,"
         "format=yuv444p,scale=5120:2880:flags=lanczos,zoompan=z='1.10':x='(iw-iw/zoom)/2':y='(ih-ih/zoom)*(1-(3*pow("
         "min(on/1,1),2)-2*pow(min(on/1,1),3)))':d=1:s=1280x720:fps=24,setsar=1,format=yuv420p[v]"},
        {1080, 1350, 10, 24, "still", "black",
         "[0:v]scale=1080:1350:force_original_aspect_ratio=decrease,pad=1080:1350:(ow-iw)/2:(oh-ih)/2:color=black,"
         "format=yuv444p,scale=4320:5400:flags=lanczos,zoompan=z='1':x='(iw-iw/zoom)/2':y='(ih-ih/zoom)/2':d=10:"
         "s=1080x1350:fps=24,setsar=1,format=yuv420p[v]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mp4_service::motion_filter(c.width, c.height, c.frames, c.fps, c.move, c.background), c.graph)
            << c.move << " " << c.frames;
    }
    // Anything but "blur" is the black backdrop.
    EXPECT_EQ(mp4_service::motion_filter(720, 900, 3, 24, "zoom_out", "black"),
              mp4_service::motion_filter(720, 900, 3, 24, "zoom_out", "white"));
}

TEST(MotionFilter, EveryMoveDrawsItsWindow) {
    const std::string ease = "(3*pow(min(on/9,1),2)-2*pow(min(on/9,1),3))";
    const std::string cx = "(iw-iw/zoom)/2", cy = "(ih-ih/zoom)/2";
    struct Case {
        std::string move, zoom, x, y;
    };
    const Case cases[] = {
        {"still", "1", cx, cy},
        {"zoom_in", "1+0.15*" + ease, cx, cy},
        {"zoom_out", "1.15-0.15*" + ease, cx, cy},
        {"pan_left", "1.10", "(iw-iw/zoom)*" + ease, cy},
        {"pan_right", "1.10", "(iw-iw/zoom)*(1-" + ease + ")", cy},
        {"pan_up", "1.10", cx, "(ih-ih/zoom)*" + ease},
        {"pan_down", "1.10", cx, "(ih-ih/zoom)*(1-" + ease + ")"},
    };
    for (const auto& c : cases) {
        const std::string graph = mp4_service::motion_filter(720, 720, 10, 30, c.move, "blur");
        EXPECT_NE(graph.find("zoompan=z='" + c.zoom + "':x='" + c.x + "':y='" + c.y + "':d=10:"), std::string::npos)
            << c.move << ": " << graph;
    }
    for (const char* move : {"alternate", "spin", ""}) {
        try {
            mp4_service::motion_filter(720, 720, 10, 30, move, "blur");
            ADD_FAILURE() << move;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Unsupported camera motion.");
        }
    }
}

TEST(SceneMoves, AlternateSkipsStillAndCountsOverTheWholeList) {
    std::vector<std::string_view> moves;
    for (std::size_t i = 0; i < 7; ++i) moves.push_back(mp4_service::scene_move("alternate", i));
    EXPECT_EQ(moves, (std::vector<std::string_view>{"zoom_in", "zoom_out", "pan_left", "pan_right", "pan_up",
                                                    "pan_down", "zoom_in"}));
    EXPECT_EQ(mp4_service::scene_move("still", 5), "still");
    EXPECT_EQ(mp4_service::scene_move("pan_up", 0), "pan_up");
}

TEST(ClipCommand, FramesAndArgumentTables) {
    EXPECT_EQ(mp4_service::clip_frames(2.5, 30), 75);
    EXPECT_EQ(mp4_service::clip_frames(0.01, 24), 1);
    EXPECT_EQ(mp4_service::clip_frames(0.4, 24), 10);  // 9.6 rounds up: the clip is never shorter than its line
    EXPECT_EQ(mp4_service::clip_frames(0.5, 24), 12);

    const std::vector<std::string> clip = mp4_service::clip_command("/usr/bin/ffmpeg", {"/p/a.png", "/p/a.wav"},
                                                                    "GRAPH", 75, 30, "/w/clip_00000.mkv");
    EXPECT_EQ(clip, (std::vector<std::string>{
                        "/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", "/p/a.png", "-i",
                        "/p/a.wav", "-filter_complex_threads", "1", "-filter_complex", "GRAPH", "-map", "[v]", "-map",
                        "1:a:0", "-frames:v", "75", "-t", "2.500000000", "-af", "apad", "-c:v", "libx264", "-preset",
                        "veryfast", "-crf", "18", "-threads", "2", "-c:a", "pcm_s16le", "-ar", "48000", "-ac", "2",
                        "/w/clip_00000.mkv"}));
    EXPECT_EQ(clip.size(), 38u);
    EXPECT_EQ(mp4_service::clip_command("f", {}, "", 1, 24, "c")[20], "0.041666667");

    const std::vector<std::string> join = mp4_service::join_command("/usr/bin/ffmpeg", "/w/clips.txt", "/w/finished.mp4");
    EXPECT_EQ(join, (std::vector<std::string>{"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f",
                                              "concat", "-safe", "1", "-i", "/w/clips.txt", "-c:v", "copy", "-c:a",
                                              "aac", "-b:a", "192k", "-movflags", "+faststart", "/w/finished.mp4"}));
    EXPECT_EQ(join.size(), 20u);
}

}  // namespace
}  // namespace kelvo::testing
