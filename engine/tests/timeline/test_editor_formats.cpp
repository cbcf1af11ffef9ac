// Our editor writers called directly with prepared scenes: what the files hold for a timeline whose clips are
// short, checked against each editor's published format.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <regex>

#include "capcut_draft_check.hpp"
#include "scene_service/scene_service.hpp"
#include "testing/temp_dir.hpp"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// A 3x2 red PNG.
constexpr char kPicture[] =
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x03\x00\x00\x00\x02\x08\x02\x00"
    "\x00\x00\x12\x16\xf1\x4d\x00\x00\x00\x10\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\x00\x41\x0c\x70\x16\x00\x41"
    "\xd2\x05\xfb\x87\xf0\xb9\x48\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82";

class EditorFormats : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream(picture_, std::ios::binary) << std::string(kPicture, sizeof kPicture - 1);
        std::ofstream(sound_, std::ios::binary) << "ID3";
    }

    /// One scene per length (seconds), each after the first led into by `transition`.
    Json scenes(const std::vector<double>& seconds, const std::string& transition) const {
        Json out = Json::array();
        for (std::size_t i = 0; i < seconds.size(); ++i)
            out.push_back({{"image", picture_.string()}, {"audio", sound_.string()}, {"duration", seconds[i]},
                           {"text", "Line " + std::to_string(i + 1) + "."},
                           {"transition", i == 0 ? Json(nullptr) : Json(transition)}});
        return out;
    }

    scene_service::ExportArgs args(const std::string& target, std::int64_t fps = 30) const {
        scene_service::ExportArgs a;
        a.project_name = "Short";
        a.out_folder = (dir_.path() / target).string();
        a.target = target;
        a.aspect_ratio = "16:9";
        a.fps = fps;
        return a;
    }

    TempDir dir_;
    fs::path picture_ = dir_.path() / "panel.png";
    fs::path sound_ = dir_.path() / "line.mp3";
    std::shared_ptr<scene_service::SceneService> ours_ = scene_service::make_scene_service();
};

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::int64_t number(const std::string& item, const std::string& tag) {
    const auto at = item.find("<" + tag + ">");
    if (at == std::string::npos) throw std::runtime_error("no <" + tag + "> in " + item);
    return std::stoll(item.substr(at + tag.size() + 2));
}

TEST_F(EditorFormats, ResolveTransitionsStayInsideBothNeighbours) {
    struct Case {
        std::vector<double> seconds;
        std::int64_t fps;
        std::size_t transitions;
    };
    const Case cases[] = {
        {{0.3, 1.5, 1.5}, 30, 2},   // a short first line: 9 frames before the first cut
        {{1.5, 0.3, 1.5}, 30, 2},   // a short line between two transitions
        {{1.5, 1.5, 0.1}, 30, 2},   // three frames after the last cut
        {{2.0, 0.08, 2.0}, 25, 2},  // two frames between two cuts
        {{0.04, 1.5, 1.5}, 25, 1},  // one frame: no room for the transition after it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.seconds[0] << "/" << c.seconds[1] << "/" << c.seconds[2] << " s at "
                                          << c.fps);
        fs::remove_all(dir_.path() / "resolve");
        const Json result = ours_->write(scenes(c.seconds, "cross_dissolve"), args("resolve", c.fps));
        const std::string doc = read_text(result["path"].get<std::string>());
        const std::string video = doc.substr(0, doc.find("<audio>\n"));
        struct Span {
            std::int64_t start, end, in, out, media;
        };
        std::vector<Span> clips, transitions;
        const std::regex item(R"(<(clipitem|transitionitem)[\s\S]*?</\1>)");
        for (auto it = std::sregex_iterator(video.begin(), video.end(), item); it != std::sregex_iterator(); ++it) {
            const std::string text = it->str();
            if ((*it)[1] == "transitionitem") {
                transitions.push_back({number(text, "start"), number(text, "end"), 0, 0, 0});
                continue;
            }
            const std::string file = text.substr(text.find("<file"));
            clips.push_back({number(text, "start"), number(text, "end"), number(text, "in"), number(text, "out"),
                             number(file, "duration")});
        }
        ASSERT_EQ(clips.size(), c.seconds.size());
        ASSERT_EQ(transitions.size(), c.transitions);
        for (std::size_t i = 0; i < transitions.size(); ++i) {
            const Span& t = transitions[i];
            const auto incoming = std::find_if(clips.begin(), clips.end(), [&](const Span& s) {
                return s.start == (t.start + t.end) / 2;
            });
            ASSERT_NE(incoming, clips.end()) << "a transition centred on no cut";
            ASSERT_NE(incoming, clips.begin());
            const Span& before = *(incoming - 1);
            EXPECT_LT(t.start, t.end);
            EXPECT_GE(t.start, before.start) << "the transition starts before the clip it leaves";
            EXPECT_LE(t.end, incoming->end) << "the transition ends after the clip it enters";
            // Both clips have media beyond their edit points for the transition to play.
            EXPECT_GE(before.media - before.out, t.end - incoming->start);
            EXPECT_GE(incoming->in, incoming->start - t.start);
            if (i > 0) {
                EXPECT_LE(transitions[i - 1].end, t.start) << "two transitions overlap";
            }
        }
        const bool squeezed = c.transitions + 1 < c.seconds.size();
        EXPECT_EQ(result["warnings"].dump().find("single frame") != std::string::npos, squeezed) << result["warnings"];
    }
}

// Each caption of a Resolve export starts and ends with its picture, however the lines' lengths round to
// frames: a length rounded to milliseconds on its own, summed over many lines, drifts from the clips.
TEST_F(EditorFormats, ResolveCaptionsStayOnTheirClips) {
    std::vector<double> uneven;
    for (int i = 0; i < 60; ++i) uneven.push_back(0.5 + (i * 37 % 100) / 41.0);
    const std::pair<std::vector<double>, std::int64_t> cases[] = {
        {std::vector<double>(60, 2.01), 30},  // 2.01 s is 60.3 frames: 60 of them, 10 ms short, every line
        {uneven, 30},
        {uneven, 25},
        {uneven, 24},
    };
    for (const auto& [seconds, fps] : cases) {
        SCOPED_TRACE(::testing::Message() << seconds[1] << " s lines at " << fps);
        fs::remove_all(dir_.path() / "resolve");
        scene_service::ExportArgs a = args("resolve", fps);
        a.subtitle = true;
        const Json result = ours_->write(scenes(seconds, "cross_dissolve"), a);
        const fs::path xml = result["path"].get<std::string>();
        const std::string doc = read_text(xml);
        const std::string video = doc.substr(0, doc.find("<audio>\n"));
        std::vector<std::pair<std::int64_t, std::int64_t>> clips;  // start and end frames
        for (auto at = video.find("<clipitem"); at != std::string::npos; at = video.find("<clipitem", at + 1)) {
            const std::string item = video.substr(at, video.find("</clipitem>", at) - at);
            clips.emplace_back(number(item, "start"), number(item, "end"));
        }
        ASSERT_EQ(clips.size(), seconds.size());

        std::istringstream srt(read_text(fs::path(xml).replace_extension(".srt")));
        auto ms = [](const std::string& stamp) {
            return std::stoll(stamp.substr(0, 2)) * 3600000 + std::stoll(stamp.substr(3, 2)) * 60000 +
                   std::stoll(stamp.substr(6, 2)) * 1000 + std::stoll(stamp.substr(9, 3));
        };
        std::string number_line, times, words, blank;
        std::size_t n = 0;
        while (std::getline(srt, number_line) && std::getline(srt, times) && std::getline(srt, words)) {
            std::getline(srt, blank);
            ASSERT_LT(n, clips.size());
            const auto [start, end] = clips[n];
            EXPECT_EQ(words, "Line " + std::to_string(n + 1) + ".");
            EXPECT_LE(std::abs(ms(times.substr(0, 12)) - start * 1000.0 / fps), 0.5) << "caption " << n + 1;
            EXPECT_LE(std::abs(ms(times.substr(17, 12)) - end * 1000.0 / fps), 0.5) << "caption " << n + 1;
            ++n;
        }
        EXPECT_EQ(n, clips.size());
    }
}

// Next to a scene of a single frame a CapCut transition would take half a frame on each side of it: the
// cut stays a cut there, as in Resolve, and the export says so.
TEST_F(EditorFormats, CapcutKeepsACutNextToASingleFrame) {
    struct Case {
        std::vector<double> seconds;
        std::size_t transitions;
    };
    const Case cases[] = {
        {{1.5, 1.5, 1.5}, 2},
        {{0.04, 1.5, 1.5}, 1},  // one frame at 25 fps before the first cut
        {{1.5, 0.04, 1.5}, 0},  // one frame between both cuts
        {{1.5, 1.5, 0.04}, 1},
        {{1.5, 0.08, 1.5}, 2},  // two frames: room for one frame on each side
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.seconds[0] << "/" << c.seconds[1] << "/" << c.seconds[2] << " s");
        fs::remove_all(dir_.path() / "capcut");
        const Json result = ours_->write(scenes(c.seconds, "cross_dissolve"), args("capcut", 25));
        capcut::Draft d;
        ASSERT_NO_FATAL_FAILURE(capcut::check_draft(result["path"].get<std::string>(), d));
        std::size_t transitions = 0;
        for (const auto& [id, entry] : d.materials) transitions += entry.first == "transitions";
        EXPECT_EQ(transitions, c.transitions);
        const bool squeezed = c.transitions + 1 < c.seconds.size();
        EXPECT_EQ(result["warnings"].dump().find("single frame") != std::string::npos, squeezed) << result["warnings"];
    }
}

TEST_F(EditorFormats, CapcutDraftWithEveryTransitionKindAndOurOwnStyle) {
    Json list = scenes({0.3, 1.5, 1.5, 1.5}, "cross_dissolve");
    list[2]["transition"] = "dip_to_color_dissolve";
    list[3]["transition"] = "edge_wipe";
    list[3]["blur"] = false;
    scene_service::ExportArgs a = args("capcut");
    a.subtitle = true;
    a.subtitle_style = {{"color", "#12ab34"}, {"font_size", 9}};
    a.blur_level = 0.5;
    a.extra = {{"experimental", {{"watermark", picture_.string()}, {"wm_position", {0.8, -0.8}}}}};
    const Json result = ours_->write(list, a);

    capcut::Draft d;
    ASSERT_NO_FATAL_FAILURE(capcut::check_draft(result["path"].get<std::string>(), d));
    std::vector<std::string> transitions, blurs;
    for (const auto& [id, entry] : d.materials) {
        if (entry.first == "transitions") transitions.push_back(entry.second["name"]);
        if (entry.first == "canvases") blurs.push_back(entry.second["type"].get<std::string>() + " " + entry.second["blur"].dump());
        if (entry.first == "texts") {
            EXPECT_EQ(entry.second["text_color"], "#12AB34");
        }
    }
    std::sort(transitions.begin(), transitions.end());
    EXPECT_EQ(transitions, (std::vector<std::string>{"Black Fade", "Mix", "Wipe Left"}));
    // 0.5 is between CapCut's levels; the nearer one is taken.
    std::sort(blurs.begin(), blurs.end());
    EXPECT_EQ(blurs, (std::vector<std::string>{"canvas_blur 0.375", "canvas_blur 0.375", "canvas_blur 0.375",
                                               "canvas_color 0.0"}));
    // The transition out of the 0.3 s first scene takes at most half of it.
    const Json& first = d.content["tracks"][0]["segments"][0];
    for (const auto& ref : first["extra_material_refs"]) {
        if (d.materials.at(ref).first == "transitions") {
            EXPECT_LE(d.materials.at(ref).second["duration"].get<std::int64_t>(), 150'000);
        }
    }
}

// The draft's two files as written, with what changes from run to run made fixed: each random id becomes
// "ID-<n>" in the order the files first name it, the times of writing a placeholder, the test's folder
// "<dir>".
std::pair<std::string, std::string> steady_texts(const fs::path& draft, const fs::path& dir) {
    std::string content = read_text(draft / "draft_content.json");
    std::string meta = read_text(draft / "draft_meta_info.json");
    std::map<std::string, std::string> names;
    const std::regex id("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    const std::regex seconds(R"re("(create_time|update_time)": [1-9][0-9]*)re");
    const std::regex micros(R"re("(tm_draft_create|tm_draft_modified)": [1-9][0-9]*)re");
    for (std::string* text : {&content, &meta}) {
        std::string out;
        auto from = text->cbegin();
        for (std::sregex_iterator it(text->begin(), text->end(), id), end; it != end; ++it) {
            out.append(from, (*it)[0].first);
            auto [entry, added] = names.try_emplace(it->str(), "ID-" + std::to_string(names.size() + 1));
            out += entry->second;
            from = (*it)[0].second;
        }
        out.append(from, text->cend());
        out = std::regex_replace(out, seconds, R"("$1": "<time in seconds>")");
        out = std::regex_replace(out, micros, R"("$1": "<time in microseconds>")");
        for (std::size_t at = out.find(dir.string()); at != std::string::npos; at = out.find(dir.string(), at))
            out.replace(at, dir.string().size(), "<dir>");
        *text = std::move(out);
    }
    return {content, meta};
}

// Every part of a draft at once (scenes with and without narration, blur on and off, each kind of camera
// move and one we do not know, a transition of each family, scene and caption animations known and unknown,
// rotation, mirroring and a placed watermark), compared with the draft as CapCut opened it, byte for byte.
// A mismatch leaves what was written in test-artifacts/ beside the fixture's name.
TEST_F(EditorFormats, CapcutDraftIsTheGoldenDraft) {
    Json list = scenes({1.5, 0.5, 2.25, 1.0}, "cross_dissolve");
    list[0]["keyframe"] = "zoom_in_16_9";
    list[0]["intro"] = "intro_fade_in";
    list[0]["outro"] = "outro_blur_fade_out";
    list[1]["keyframe"] = "pan_up";
    list[1]["blur"] = false;
    list[1].erase("audio");
    list[1]["outro"] = "Slide Left";
    list[2]["transition"] = "dip_to_color_dissolve";
    list[2]["keyframe"] = "pan_left_9_16";
    list[3]["transition"] = "edge_wipe";
    list[3]["keyframe"] = "spin_around";
    list[3]["text"] = "Ünïcode — “quoted”";
    scene_service::ExportArgs a = args("capcut", 25);
    a.aspect_ratio = "9:16";
    a.subtitle = true;
    a.subtitle_style = {{"color", "#12ab34"}, {"font_size", 11}};
    a.blur_level = 0.9;
    a.extra = {{"subtitle_anim", {{"intro_name", "text_intro_fade_in"}, {"outro_name", "text_outro_bounce"}}},
               {"experimental",
                {{"rotation_deg", 90.0}, {"flip_h", true}, {"watermark", picture_.string()}, {"wm_position", {0.5, 0.25}}}}};
    const Json result = ours_->write(list, a);

    const auto [content, meta] = steady_texts(result["path"].get<std::string>(), dir_.path());
    const fs::path fixtures = fs::path(KELVO_SOURCE_DIR) / "engine/tests/timeline/fixtures";
    const fs::path artifacts = fs::path(KELVO_BINARY_DIR) / "test-artifacts";
    const std::pair<const char*, const std::string*> files[] = {{"capcut_draft_content.json", &content},
                                                                {"capcut_draft_meta_info.json", &meta}};
    for (const auto& [name, text] : files) {
        if (*text == read_text(fixtures / name)) continue;
        fs::create_directories(artifacts);
        std::ofstream(artifacts / name, std::ios::binary) << *text;
        ADD_FAILURE() << name << " differs from the fixture; the draft as written is in " << (artifacts / name);
    }
    EXPECT_EQ(result["warnings"],
              Json::array({"\"Blur Fade Out\" is left out of the CapCut draft; choose it in CapCut.",
                           "\"text_outro_bounce\" is left out of the CapCut draft; choose it in CapCut.",
                           "\"spin_around\" is left out of the CapCut draft; choose it in CapCut."}));
}

}  // namespace
}  // namespace kelvo::testing
