// Scene exports through the routes: the real writers end to end, the refusals, and the job's final state.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "capcut_draft_check.hpp"
#include "process/process.hpp"
#include "timeline_fixture.hpp"

namespace kelvo::testing {
namespace {

std::string run_tool(const std::vector<std::string>& argv) {
    const auto found = process::find_program(argv[0]);
    if (!found) throw std::runtime_error(argv[0] + " is not installed");
    std::vector<std::string> full = argv;
    full[0] = found->string();
    const auto result = process::run(full, {});
    if (result.returncode != 0) throw std::runtime_error(argv[0] + " failed: " + result.err);
    return result.out;
}

using SceneExport = TimelineFixture;

TEST_F(SceneExport, ResolveProjectExportEndToEnd) {
    seed(project_doc({chapter_doc("c2", 2, 2), chapter_doc("c1", 1, 3)}));
    fs::create_directories(tmp_.path() / "programs" / "Blackmagic Design" / "DaVinci Resolve");
    const fs::path out = tmp_.path() / "x";
    const std::string body =
        Json{{"target", "resolve"}, {"output_folder", out.string()}, {"subtitles", true}}.dump();
    const Json started = send_json("POST", "/api/projects/p/scene/export", body);
    EXPECT_EQ(started["production_status"], "exporting");
    EXPECT_EQ(started["production_progress"], 0);
    wait_until_not_exporting();

    const Json doc = stored("p");
    ASSERT_EQ(doc["production_status"], "complete") << doc["production_error"];
    EXPECT_EQ(doc["production_progress"], 100);
    const fs::path xml = out / "Solo_full_vaduz.xml";
    EXPECT_EQ(doc["export_path"], xml.string());
    EXPECT_EQ(doc["export_target"], "resolve");
    EXPECT_EQ(doc["export_chapter_ids"], Json({"c1", "c2"}));
    EXPECT_EQ(doc["export_options"]["project"],
              Json({{"target", "resolve"}, {"output_folder", out.string()}, {"subtitles", true}}));
    EXPECT_EQ(fs::path(doc["resolve_script"].get<std::string>()).parent_path().filename(), "Utility");
    EXPECT_TRUE(fs::path(doc["resolve_script"].get<std::string>()).filename().string().starts_with("Import Solo - "));

    run_tool({"xmllint", "--noout", xml.string()});
    EXPECT_EQ(run_tool({"xmllint", "--xpath", "count(//video//clipitem)", xml.string()}), "5\n");
    const std::string urls = run_tool({"xmllint", "--xpath", "//pathurl/text()", xml.string()});
    int referenced = 0;
    for (std::size_t at = urls.find("file://"); at != std::string::npos; at = urls.find("file://", at + 1)) {
        ++referenced;
        EXPECT_EQ(urls.compare(at, 7 + (out / "Solo_full_vaduz_media/").string().size(),
                               "file://" + (out / "Solo_full_vaduz_media/").string()), 0);
    }
    EXPECT_EQ(referenced, 10);  // five pictures and five sounds
    EXPECT_TRUE(fs::exists(out / "Solo_full_vaduz.srt"));
    EXPECT_TRUE(fs::exists(out / "Solo_full_vaduz.lua"));
    EXPECT_TRUE(fs::exists(out / "Solo_full_vaduz_media" / "scene_0005.png"));

    // The next export takes the next name; the earlier one stays.
    send_json("POST", "/api/projects/p/scene/export", body);
    wait_until_not_exporting();
    EXPECT_EQ(stored("p")["export_path"], (out / "Solo_full_vaduz_2.xml").string());
    EXPECT_TRUE(fs::exists(xml));
}

// A 3x2 red PNG: a watermark whose size the draft must carry.
constexpr char kMark[] =
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x03\x00\x00\x00\x02\x08\x02\x00"
    "\x00\x00\x12\x16\xf1\x4d\x00\x00\x00\x10\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\x00\x41\x0c\x70\x16\x00\x41"
    "\xd2\x05\xfb\x87\xf0\xb9\x48\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82";

// A chapter of three scenes with a camera move, a transition into the second, captions and a watermark.
Json three_scene_request(const fs::path& out, const fs::path& mark, std::string_view target) {
    return Json{{"target", target},
                {"output_folder", out.string()},
                {"keyframe", "zoom_in_16_9"},
                {"subtitles", true},
                {"scene_overrides",
                 {{"c12:c12-s1", {{"outro", "outro_blur_fade_out"}}},
                  {"c12:c12-s2", {{"transition", "cross_dissolve"}}},
                  {"c12:c12-s3", {{"keyframe", "pan_left_16_9"}, {"intro", "intro_fade_in"}}}}},
                {"watermark", mark.string()},
                {"watermark_position", "center"}};
}

TEST_F(SceneExport, CapcutChapterExportIntoItsOwnDraft) {
    seed(project_doc({chapter_doc("c1", 1, 1), chapter_doc("c12", 12, 3)}));
    const fs::path out = tmp_.path() / "c";
    const fs::path mark = tmp_.path() / "mark.png";
    write(mark, std::string(kMark, sizeof kMark - 1));
    const Json body = three_scene_request(out, mark, "capcut");
    send_json("POST", "/api/projects/p/chapters/c12/scene/export", body.dump());
    wait_until_not_exporting();
    const Json doc = stored("p");
    EXPECT_EQ(doc["production_status"], "idle");
    EXPECT_EQ(doc["production_progress"], 100);
    EXPECT_EQ(doc["export_options"], Json({{"c12", body}}));
    const Json chapter = this->chapter("p", "c12");
    EXPECT_EQ(chapter["status"], "exported") << chapter["error"];
    EXPECT_EQ(chapter["progress"], 100);
    EXPECT_TRUE(chapter["error"].is_null());
    const fs::path draft = out / "Solo_ch12";
    EXPECT_EQ(chapter["export_path"], draft.string());
    EXPECT_FALSE(chapter.contains("export_chapter_ids") && !chapter["export_chapter_ids"].empty());
    // An animation CapCut's catalog id of which we do not know is named for the user instead.
    EXPECT_EQ(chapter["export_warnings"],
              Json::array({"\"Blur Fade Out\" is left out of the CapCut draft; choose it in CapCut."}));

    capcut::Draft d;
    ASSERT_NO_FATAL_FAILURE(capcut::check_draft(draft, d));
    const Json& tracks = d.content["tracks"];
    std::vector<std::string> kinds;
    for (const auto& t : tracks) kinds.push_back(t["type"]);
    // Scenes, narration, the watermark on a video track of its own, captions.
    EXPECT_EQ(kinds, (std::vector<std::string>{"video", "audio", "video", "text"}));
    const Json& scenes = tracks[0]["segments"];
    ASSERT_EQ(scenes.size(), 3u);
    EXPECT_EQ(tracks[1]["segments"].size(), 3u);
    EXPECT_EQ(tracks[3]["segments"].size(), 3u);
    EXPECT_EQ(d.content["duration"], 4'500'000);
    // Camera moves are keyframes: a zoom on the scale, a pan on the position.
    EXPECT_EQ(scenes[0]["common_keyframes"][0]["property_type"], "KFTypeScaleX");
    EXPECT_EQ(scenes[2]["common_keyframes"][0]["property_type"], "KFTypePositionX");
    EXPECT_EQ(scenes[0]["common_keyframes"][0]["keyframe_list"][1]["time_offset"], 1'500'000);
    // Each scene stands on a blurred backdrop; the transition into the second sits on the first.
    std::map<std::string, int> referenced;
    for (const auto& s : scenes)
        for (const auto& ref : s["extra_material_refs"]) ++referenced[d.materials.at(ref).first];
    EXPECT_EQ(referenced["canvases"], 3);
    EXPECT_EQ(referenced["transitions"], 1);
    EXPECT_EQ(referenced["material_animations"], 1);
    bool first_has_transition = false;
    for (const auto& ref : scenes[0]["extra_material_refs"])
        first_has_transition = first_has_transition || d.materials.at(ref).first == "transitions";
    EXPECT_TRUE(first_has_transition);
    for (const auto& [id, entry] : d.materials) {
        if (entry.first == "canvases") {
            EXPECT_EQ(entry.second["type"], "canvas_blur");
        }
    }
    const Json watermark = d.materials.at(tracks[2]["segments"][0]["material_id"]).second;
    EXPECT_EQ(fs::path(watermark["path"].get<std::string>()).filename(), "watermark.png");
    EXPECT_EQ(watermark["width"], 3);
    EXPECT_EQ(watermark["height"], 2);
    EXPECT_EQ(tracks[2]["segments"][0]["target_timerange"]["duration"], 4'500'000);
    const Json first_caption = Json::parse(d.materials.at(tracks[3]["segments"][0]["material_id"]).second["content"].get<std::string>());
    EXPECT_EQ(first_caption["text"], "Line 1.");
    for (const auto& [id, entry] : d.materials) {
        if (entry.first == "videos" || entry.first == "audios") {
            EXPECT_TRUE(entry.second["path"].get<std::string>().starts_with(draft.string() + "/")) << entry.second["path"];
        }
    }
}

TEST_F(SceneExport, ResolveChapterKeepsTransitionsAndCaptions) {
    seed(project_doc({chapter_doc("c12", 12, 3)}));
    fs::create_directories(tmp_.path() / "programs" / "Blackmagic Design" / "DaVinci Resolve");
    const fs::path out = tmp_.path() / "r";
    const fs::path mark = tmp_.path() / "mark.png";
    write(mark, std::string(kMark, sizeof kMark - 1));
    send_json("POST", "/api/projects/p/chapters/c12/scene/export", three_scene_request(out, mark, "resolve").dump());
    wait_until_not_exporting();
    ASSERT_EQ(this->chapter("p", "c12")["status"], "exported") << this->chapter("p", "c12")["error"];
    const fs::path xml = out / "Solo_ch12.xml";
    run_tool({"xmllint", "--noout", xml.string()});

    std::ifstream in(xml);
    const std::string doc{std::istreambuf_iterator<char>(in), {}};
    auto number = [](const std::string& item, const std::string& tag) {
        const auto at = item.find("<" + tag + ">");
        EXPECT_NE(at, std::string::npos) << tag;
        return std::stoll(item.substr(at + tag.size() + 2));
    };
    struct Clip {
        std::int64_t start, end, in, out, media;
    };
    std::vector<Clip> video;
    std::vector<std::pair<std::int64_t, std::int64_t>> transitions;
    const std::string video_part = doc.substr(0, doc.find("<audio>\n"));
    const std::regex item(R"(<(clipitem|transitionitem)[\s\S]*?</\1>)");
    for (auto it = std::sregex_iterator(video_part.begin(), video_part.end(), item); it != std::sregex_iterator(); ++it) {
        const std::string text = it->str();
        if ((*it)[1] == "transitionitem") {
            transitions.emplace_back(number(text, "start"), number(text, "end"));
            EXPECT_NE(text.find("<name>Cross Dissolve</name>"), std::string::npos) << text;
            continue;
        }
        const std::string file = text.substr(text.find("<file"));
        video.push_back({number(text, "start"), number(text, "end"), number(text, "in"), number(text, "out"),
                         number(file, "duration")});
    }
    ASSERT_EQ(video.size(), 3u);
    ASSERT_EQ(transitions.size(), 1u);
    for (const auto& [from, to] : transitions) {
        // The clip ending at the cut runs on past its out point, the one starting there begins before its in.
        const std::int64_t cut = (from + to) / 2;
        const auto outgoing = std::find_if(video.begin(), video.end(), [&](const Clip& c) { return c.end == cut; });
        const auto incoming = std::find_if(video.begin(), video.end(), [&](const Clip& c) { return c.start == cut; });
        ASSERT_NE(outgoing, video.end());
        ASSERT_NE(incoming, video.end());
        EXPECT_GE(outgoing->media - outgoing->out, to - cut);
        EXPECT_GE(incoming->in, cut - from);
        EXPECT_GT(to - from, 0);
    }
    // Every narration clip names the channel of its file it plays.
    const std::string audio_part = doc.substr(doc.find("<audio>\n"));
    std::size_t clips = 0, sources = 0;
    for (auto at = audio_part.find("<clipitem"); at != std::string::npos; at = audio_part.find("<clipitem", at + 1)) ++clips;
    for (auto at = audio_part.find("<sourcetrack><mediatype>audio</mediatype><trackindex>1</trackindex></sourcetrack>");
         at != std::string::npos; at = audio_part.find("<sourcetrack>", at + 1))
        ++sources;
    EXPECT_EQ(clips, 3u);
    EXPECT_EQ(sources, clips);

    // Run in a stand-in for Resolve, the import script lays the captions on a subtitle track.
    const std::string stub = std::string(KELVO_SOURCE_DIR) + "/engine/tests/editors/resolve_stub.lua";
    const std::string calls = run_tool({"lua5.4", stub, (out / "Solo_ch12.lua").string()});
    EXPECT_NE(calls.find("ImportMedia " + (out / "Solo_ch12.srt").string() + "\n"), std::string::npos) << calls;
    EXPECT_NE(calls.find("AddTrack subtitle\nAppendToTimeline captions "), std::string::npos) << calls;
}

TEST_F(SceneExport, RefusalsStoreNothing) {
    seed(project_doc({chapter_doc("c1", 1, 3, false), chapter_doc("c2", 2, 0)}));
    fs::create_directories(tmp_.path() / "a folder");
    const struct {
        std::string target;
        Json body;
        std::function<void()> script;
        int status;
        std::string detail;
    } cases[] = {
        {"/api/projects/nope/scene/export", Json::object(), nullptr, 404, "Project not found"},
        {"/api/projects/p/chapters/zz/scene/export", Json::object(), nullptr, 404, "Chapter not found"},
        {"/api/projects/p/chapters/c2/scene/export", Json::object(), nullptr, 400, "Add panels and a script first."},
        {"/api/projects/p/scene/export", Json::object(),
         [&] { scenes_->on_preview = [](Json p) { p["issues"] = {"One.", "Two."}; return p; }; }, 400, "One. Two."},
        {"/api/projects/p/scene/export", Json::object(), nullptr, 400,
         "3 scenes need narration. Finish the Voice step or explicitly allow silent scenes."},
        {"/api/projects/p/scene/export", Json{{"allow_missing_audio", true}, {"watermark", (tmp_.path() / "a folder").string()}},
         nullptr, 400, "The watermark image does not exist."},
        {"/api/projects/p/scene/export", Json{{"allow_missing_audio", true}},
         [&] { scenes_->on_prepare = [](const Json&) -> Json { throw scene_service::InvalidValue("Not like that."); }; },
         400, "Not like that."},
    };
    const Json before = stored("p");
    for (const auto& c : cases) {
        scenes_->on_preview = nullptr;
        scenes_->on_prepare = nullptr;
        if (c.script) c.script();
        const auto answer = send("POST", c.target, c.body.dump());
        EXPECT_EQ(answer.status, c.status) << c.target << " " << answer.body_text();
        EXPECT_EQ(Json::parse(answer.body_text())["detail"], c.detail);
        EXPECT_EQ(stored("p"), before);
    }
}

TEST_F(SceneExport, AWatermarkThatIsNoImageIsRefusedByOurPreparation) {
    seed(project_doc({chapter_doc("c1", 1, 1)}));
    write(tmp_.path() / "mark.png", "not a picture");
    const auto answer = send("POST", "/api/projects/p/scene/export",
                             Json{{"watermark", (tmp_.path() / "mark.png").string()}}.dump());
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(Json::parse(answer.body_text())["detail"], "The watermark must be a PNG, JPEG, WebP, GIF or BMP image.");
}

TEST_F(SceneExport, ChaptersChangedWhilePreparingAreRefused) {
    seed(project_doc({chapter_doc("c1", 1, 1)}));
    auto loop = io_.get_executor();
    scenes_->on_prepare = [&, loop](const Json&) {
        on_loop(loop, [&] { store_->write_chapter("p", "c1", Json{{"title", "Renamed"}}, kelvo::store::Stamp::keep); });
        return Json::array();
    };
    const auto answer = send("POST", "/api/projects/p/scene/export", "{}");
    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(Json::parse(answer.body_text())["detail"], "The chapters changed while preparing export. Refresh and try again.");
    EXPECT_EQ(stored("p")["production_status"], "idle");
}

TEST_F(SceneExport, AFailedWriteIsRecordedOnChapterAndProject) {
    seed(project_doc({chapter_doc("c1", 1, 1)}));
    scenes_->on_write = [](const Json&, const scene_service::ExportArgs&) -> Json {
        throw std::runtime_error("The disk is gone.");
    };
    send_json("POST", "/api/projects/p/chapters/c1/scene/export", Json{{"output_folder", (tmp_.path() / "o").string()}}.dump());
    wait_until_not_exporting();
    EXPECT_EQ(stored("p")["production_status"], "error");
    EXPECT_EQ(stored("p")["production_error"], "Export failed: The disk is gone.");
    EXPECT_EQ(chapter("p", "c1")["status"], "error");
    EXPECT_EQ(chapter("p", "c1")["error"], "Export failed: The disk is gone.");
    EXPECT_TRUE(log_->contains("Scene export failed p ch c1"));
    // The reserved draft folder went with the failure.
    EXPECT_TRUE(fs::is_empty(tmp_.path() / "o"));
}

TEST_F(SceneExport, TheFinalWriteIsRetriedSoTheProjectNeverStaysExporting) {
    seed(project_doc({chapter_doc("c1", 1, 1)}));
    FailOneSave fail(config_.data_dir);
    scenes_->on_write = [&](const Json&, const scene_service::ExportArgs& args) {
        fail.block();  // the next save, the result's, fails once
        return Json{{"path", args.out_folder + "/" + args.project_name}};
    };
    send_json("POST", "/api/projects/p/scene/export", Json{{"output_folder", (tmp_.path() / "o").string()}}.dump());
    auto disk = [&] {
        const Json on_disk = Json::parse(read_file(config_.data_dir / "projects.json"));
        return (on_disk.is_array() ? on_disk[0] : on_disk["p"])["production_status"];
    };
    pump_until([&] { return disk() != "exporting"; });
    EXPECT_EQ(disk(), "complete");
    EXPECT_TRUE(log_->contains("Storing the timeline export result failed (attempt 1 of 3)"));
}

TEST_F(SceneExport, CatalogAndEditorRoutes) {
    scenes_->on_catalog = []() -> Json { throw std::runtime_error("No catalog today."); };
    auto answer = send("GET", "/api/scene/catalog");
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(Json::parse(answer.body_text())["detail"], "No catalog today.");
    scenes_->on_catalog = nullptr;
    const Json catalog = send_json("GET", "/api/scene/catalog");
    for (const auto* kind : {"text_intro", "text_outro", "intro", "outro", "resolve_transitions", "keyframe_presets"})
        EXPECT_FALSE(catalog[kind].empty()) << kind;
    EXPECT_EQ(catalog["keyframe_presets"].size(), 12u);

    Json info = send_json("GET", "/api/editors");
    EXPECT_EQ(info.dump(), Json({{"capcut_drafts", ""}, {"resolve_installed", false}, {"resolve_script", ""},
                                 {"resolve_menu", "Workspace > Scripts > Import latest Kelvo vaduz"}}).dump());
    const fs::path user = tmp_.path() / "local" / "CapCut" / "User Data";
    const fs::path drafts = tmp_.path() / "drafts";
    fs::create_directories(drafts);
    write(user / "Config" / "globalSetting", "currentCustomDraftPath=" + drafts.string() + "\n");
    fs::create_directories(tmp_.path() / "roaming" / "Blackmagic Design" / "DaVinci Resolve");
    info = send_json("GET", "/api/editors");
    EXPECT_EQ(info["capcut_drafts"], drafts.string());
    EXPECT_EQ(info["resolve_installed"], true);
    EXPECT_EQ(info["resolve_script"], "");
}

TEST_F(SceneExport, PreviewsAnswerWhileBusyAndNameMissingThings) {
    Json doc = project_doc({chapter_doc("c1", 1, 2, false)});
    doc["production_status"] = "exporting";
    doc["chapters"][0]["panels"][1]["file_path"] = "/missing.png";
    seed(doc);
    const Json preview = send_json("GET", "/api/projects/p/chapters/c1/scene/preview");
    EXPECT_EQ(preview["missingAudio"], 2);
    EXPECT_EQ(preview["items"].size(), 2u);
    EXPECT_EQ(preview["items"][0]["scene_key"], "c1:c1-s1");
    EXPECT_EQ(preview["issues"], Json({"Chapter 1 has 1 narration line without a panel image. Match the panels first."}));
    EXPECT_EQ(send_json("GET", "/api/projects/p/scene/preview")["items"].size(), 2u);
    EXPECT_EQ(send("GET", "/api/projects/nope/scene/preview").status, 404);
    const auto missing = send("GET", "/api/projects/p/chapters/zz/scene/preview");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(Json::parse(missing.body_text())["detail"], "Chapter not found");
}

}  // namespace
}  // namespace kelvo::testing
