#pragma once
// An assembled engine whose timeline routes use a scene service the test can script: each operation runs
// ours unless the test replaces it. Projects are built with real (tiny) panel and audio files.

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "jobs_fixture.hpp"
#include "scene_service/scene_service.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "timeline/timeline.hpp"

namespace kelvo::testing {

namespace fs = std::filesystem;

/// Our scene service, with each operation replaceable.
class ScriptedScenes : public scene_service::SceneService {
public:
    std::function<Json()> on_catalog;
    std::function<Json(const Json& items)> on_prepare;
    std::function<Json(const Json& scenes, const scene_service::ExportArgs& args)> on_write;
    std::function<Json(Json preview)> on_preview;

    Json catalog() override { return on_catalog ? on_catalog() : ours_->catalog(); }
    Json preview(const models::Project& p, const fs::path& s, const scene_service::SegOrder& o,
                 const std::optional<std::string>& c) override {
        Json answer = ours_->preview(p, s, o, c);
        return on_preview ? on_preview(std::move(answer)) : answer;
    }
    Json build_project_scenes(const models::Project& p, const fs::path& s, const scene_service::SegOrder& o,
                              const std::optional<std::string>& c) override {
        return ours_->build_project_scenes(p, s, o, c);
    }
    Json prepare_scenes(const Json& items, const models::SceneExportRequest& request) override {
        return on_prepare ? on_prepare(items) : ours_->prepare_scenes(items, request);
    }
    Json write(const Json& scenes, const scene_service::ExportArgs& args) override {
        return on_write ? on_write(scenes, args) : ours_->write(scenes, args);
    }

private:
    std::shared_ptr<scene_service::SceneService> ours_ = scene_service::make_scene_service();
};

class TimelineFixture : public JobsFixture {
protected:
    void SetUp() override {
        JobsFixture::SetUp();
        config_.seams.scenes = scenes_;
        // No editor is found unless a test points these at one.
        env_.set("HOME", (tmp_.path() / "home").string());
        env_.set("LOCALAPPDATA", (tmp_.path() / "local").string());
        env_.set("APPDATA", (tmp_.path() / "roaming").string());
        env_.set("ProgramFiles", (tmp_.path() / "programs").string());
    }
    static void write(const fs::path& p, const std::string& bytes) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
    }

    /// Chapter `cid` numbered `number` with `lines` narration lines, each on its own panel, voiced unless
    /// `voiced` is false.
    Json chapter_doc(const std::string& cid, int number, int lines, bool voiced = true) {
        Json c{{"id", cid}, {"number", number}, {"status", "voiced"}, {"panels", Json::array()},
               {"segments", Json::array()}};
        for (int i = 1; i <= lines; ++i) {
            const fs::path panel = config_.storage_dir / "p" / cid / "panels" / ("panel_" + std::to_string(i) + ".png");
            write(panel, "\x89PNG\r\n\x1a\n");
            c["panels"].push_back({{"id", cid + "-p" + std::to_string(i)}, {"order", i}, {"filename", "p.png"},
                                   {"path", "/p"}, {"file_path", panel.string()}});
            const std::string id = cid + "-s" + std::to_string(i);
            if (voiced) write(config_.storage_dir / "p" / cid / "audio" / (id + ".mp3"), "ID3");
            c["segments"].push_back({{"id", id}, {"panel_order", i}, {"text", "Line " + std::to_string(i) + "."},
                                     {"duration", 1.5}, {"audio_filename", voiced ? Json(id + ".mp3") : Json(nullptr)}});
        }
        return c;
    }

    Json project_doc(std::vector<Json> chapters, std::string title = "Solo") {
        Json doc{{"id", "p"}, {"title", std::move(title)}, {"production_status", "idle"}, {"chapters", Json::array()}};
        for (auto& c : chapters) doc["chapters"].push_back(std::move(c));
        return doc;
    }

    void wait_until_not_exporting() {
        pump_until([&] { return stored("p")["production_status"] != "exporting"; });
    }

    /// A context over the fixture's store for calling the writer directly.
    std::shared_ptr<timeline::Context> context() {
        return std::make_shared<timeline::Context>(timeline::Context{*store_, io_.get_executor(), config_.storage_dir,
                                                                     config_.data_dir / "exports", scenes_});
    }

    std::shared_ptr<ScriptedScenes> scenes_ = std::make_shared<ScriptedScenes>();
    TempDir tmp_;
    ScopedEnv env_;

private:
};

}  // namespace kelvo::testing
