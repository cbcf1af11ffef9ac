// An MP4 export whose exports folder is full: the folder is a small tmpfs of the test's own (the test runs
// in a user and mount namespace of its own, see CMakeLists.txt), and the real tools render into it.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include "jobs_fixture.hpp"
#include "media_kit.hpp"
#include "own_tmpfs.hpp"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;

class FullDisk : public JobsFixture {
protected:
    void SetUp() override {
        JobsFixture::SetUp();
        config_.tool_folder = base_ / "no-tools";
    }
    void TearDown() override {
        app_.reset();
        if (mounted_) ::umount2(exports().c_str(), MNT_DETACH);
        JobsFixture::TearDown();
    }

    fs::path exports() const { return config_.storage_dir / "p" / "exports"; }

    bool mounted_ = false;
};

TEST_F(FullDisk, TheExportSaysTheDiskIsFull) {
    const fs::path chapter = config_.storage_dir / "p" / "c1";
    fs::create_directories(chapter / "panels");
    fs::create_directories(chapter / "audio");
    make_picture(chapter / "panels" / "panel.png", "testsrc2=size=400x600");
    make_sound(chapter / "audio" / "line.wav", 2.0);
    Json doc{{"id", "p"}, {"title", "Series"}, {"production_status", "idle"}};
    doc["chapters"] = Json::array({Json{
        {"id", "c1"}, {"number", 1}, {"status", "voiced"}, {"analysis", Json::object()}, {"analysis_source", "cloud"},
        {"panels", Json::array({Json{{"id", "c1-p1"}, {"order", 1}, {"filename", "panel.png"}, {"path", "/p"},
                                     {"file_path", (chapter / "panels" / "panel.png").string()}}})},
        {"segments", Json::array({Json{{"id", "s1"}, {"panel_order", 1}, {"text", "A line."}, {"duration", 2.0},
                                       {"audio_filename", "line.wav"}}})}}});
    seed(doc);
    fs::create_directories(exports());
    // Too few bytes for the clip ffmpeg writes; no inode left for the render's own folder.
    for (const char* options : {"size=64k,mode=0700", "nr_inodes=1,mode=0700"}) {
        SCOPED_TRACE(options);
        if (const std::string why = mount_own_tmpfs(exports(), options); !why.empty()) GTEST_SKIP() << why;
        mounted_ = true;
        const Json answer = send_json("POST", "/api/projects/p/mp4", R"({"resolution":720,"fps":24})");
        EXPECT_EQ(answer["production_status"], "exporting");
        pump_until([&] { return stored("p")["production_status"] != "exporting"; });
        const Json project = stored("p");
        EXPECT_EQ(project["production_status"], "error");
        EXPECT_EQ(project["production_error"],
                  "The disk is full, so nothing was saved. Free some space and try again.");
        EXPECT_TRUE(fs::is_empty(exports()));
        mounted_ = ::umount2(exports().c_str(), MNT_DETACH) != 0;
    }
}

}  // namespace
}  // namespace kelvo::testing
