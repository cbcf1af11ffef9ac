// The timeline writer called directly: names, folders, progress and what it hands to the scene service.

#include <gtest/gtest.h>

#include "timeline_fixture.hpp"

namespace kelvo::testing {
namespace {

class Writer : public TimelineFixture {
protected:
    Json write_timeline(std::optional<std::string> cid, Json body, std::vector<std::int64_t>* progress = nullptr) {
        auto ctx = context();
        timeline::OnProgress on_progress = [progress](std::int64_t value) -> boost::asio::awaitable<void> {
            if (progress) progress->push_back(value);
            co_return;
        };
        return run(timeline::_write_timeline(*ctx, "p", std::move(cid), models::model_validate<models::SceneExportRequest>(body),
                                             Json::array(), on_progress));
    }
    scene_service::ExportArgs last_;
};

TEST_F(Writer, FreeNamesAreTakenAndReserved) {
    seed(project_doc({chapter_doc("c12", 12, 1)}));
    const fs::path out = tmp_.path() / "o";
    fs::create_directories(out / "Solo_ch12");
    write(out / "Solo_ch12_2.xml", "");
    scenes_->on_write = [&](const Json&, const scene_service::ExportArgs& args) {
        last_ = args;
        if (args.target == "resolve") {  // reserved already
            EXPECT_TRUE(fs::exists(fs::path(args.out_folder) / (args.project_name + ".xml")));
        }
        return Json{{"path", args.out_folder + "/" + args.project_name + ".xml"}, {"warnings", {"Own."}}};
    };
    Json result = write_timeline("c12", {{"target", "resolve"}, {"output_folder", out.string()}, {"watermark_position", "center"}});
    EXPECT_EQ(last_.project_name, "Solo_ch12_3");
    EXPECT_EQ(last_.extra["experimental"]["wm_position"], Json({0, 0}));
    EXPECT_TRUE(last_.extra["experimental"]["watermark"].is_null());
    EXPECT_EQ(last_.extra["subtitle_anim"]["intro_name"], "text_intro_fade_in");
    // Resolve is not installed here: the script stays beside the XML and a warning follows the writer's own.
    EXPECT_EQ(result["resolve_script"], "");
    EXPECT_EQ(result["warnings"], Json({"Own.", "The import script was saved beside the XML, but could not be installed in Resolve's Scripts menu."}));
    EXPECT_TRUE(fs::exists(out / "Solo_ch12_3.lua"));

    // A draft avoids a timeline file of its name too.
    fs::remove_all(out);
    write(out / "Solo_ch12.xml", "");
    result = write_timeline("c12", {{"target", "capcut"}, {"output_folder", out.string()}});
    EXPECT_EQ(last_.project_name, "Solo_ch12_2");
    EXPECT_TRUE(fs::is_directory(out / "Solo_ch12_2"));
    EXPECT_FALSE(result.contains("resolve_script"));
}

TEST_F(Writer, FoldersWithoutAChoice) {
    seed(project_doc({chapter_doc("c1", 1, 1)}, "Night: Shift"));
    scenes_->on_write = [&](const Json&, const scene_service::ExportArgs& args) {
        last_ = args;
        return Json{{"path", ""}};
    };
    write_timeline(std::nullopt, {{"target", "resolve"}});
    EXPECT_EQ(last_.out_folder, (config_.data_dir / "exports" / "Night__Shift").string());
    EXPECT_EQ(last_.project_name, "Night__Shift_full_vaduz");
    const fs::path drafts = tmp_.path() / "local" / "CapCut" / "User Data" / "Projects" / "com.lveditor.draft";
    fs::create_directories(drafts);
    write_timeline(std::nullopt, {{"target", "capcut"}, {"project_name", "Mine"}});
    EXPECT_EQ(last_.out_folder, drafts.string());
    EXPECT_EQ(last_.project_name, "Mine");
}

TEST_F(Writer, ProgressIsStoredBeforeTheWriterGoesOnAndNeverReaches100) {
    seed(project_doc({chapter_doc("c1", 1, 1)}));
    std::vector<std::int64_t> progress;
    std::vector<std::size_t> seen_when_returned;
    scenes_->on_write = [&](const Json&, const scene_service::ExportArgs& args) {
        for (const Json& event : {Json{{"type", "progress"}, {"current", 1}, {"total", 3}},
                                  Json{{"type", "progress"}, {"current", 2}, {"total", 3}},
                                  Json{{"type", "progress"}, {"current", 3}, {"total", 3}},
                                  Json{{"type", "progress"}, {"current", 29}, {"total", 100}},
                                  Json{{"type", "progress"}, {"current", 1}, {"total", 0}},
                                  Json{{"type", "progress"}, {"current", 1}},
                                  Json{{"type", "log"}, {"current", 1}, {"total", 2}}}) {
            args.on_event(event);
            seen_when_returned.push_back(progress.size());
        }
        return Json{{"path", "x"}};
    };
    write_timeline(std::nullopt, {{"target", "capcut"}, {"output_folder", (tmp_.path() / "o").string()}}, &progress);
    EXPECT_EQ(progress, (std::vector<std::int64_t>{33, 66, 99, 28}));
    EXPECT_EQ(seen_when_returned, (std::vector<std::size_t>{1, 2, 3, 4, 4, 4, 4}));
}

}  // namespace
}  // namespace kelvo::testing
