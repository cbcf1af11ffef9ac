// Writes that meet a full disk: the data folder is a small tmpfs of the test's own (the test runs in a user
// and mount namespace of its own, see CMakeLists.txt), filled up before the request.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <random>
#include <set>

#include "api_fixture.hpp"
#include "errors/errors.hpp"
#include "imaging/codec.hpp"
#include "own_tmpfs.hpp"
#include "voice_over/voice_over.hpp"

namespace kelvo::server {
namespace {

using testing::ApiFixture;
using testing::Json;

constexpr const char* kDiskFull = R"({"detail":"The disk is full, so nothing was saved. Free some space and try again."})";

class DiskFull : public ApiFixture {
protected:
    void SetUp() override {
        ApiFixture::SetUp();
        if (const std::string why = testing::mount_own_tmpfs(config_.data_dir, "size=2m,mode=0700"); !why.empty())
            GTEST_SKIP() << why;
        mounted_ = true;
        config_.storage_dir = store::prepare_data_dir(config_.data_dir).storage_dir;
        open_store();
    }
    void TearDown() override {
        app_.reset();
        store_.reset();
        if (mounted_) ::umount2(config_.data_dir.c_str(), MNT_DETACH);
        ApiFixture::TearDown();
    }

    // Fills the disk, then frees about `leave` bytes.
    void fill(off_t leave) {
        const int fd = ::open((config_.data_dir / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        const std::string chunk(4096, 'f');
        off_t size = 0;
        for (ssize_t n; (n = ::write(fd, chunk.data(), chunk.size())) > 0;) size += n;
        ASSERT_EQ(errno, ENOSPC);
        ASSERT_EQ(::ftruncate(fd, std::max<off_t>(0, size - leave)), 0);
        ::close(fd);
    }

    bool mounted_ = false;
};

TEST_F(DiskFull, JsonWritesSayTheDiskIsFullAndSaveNothing) {
    fill(0);
    const auto r = send("POST", "/api/projects", R"({"title":"Demo"})");
    EXPECT_EQ(r.status, 507);
    EXPECT_EQ(r.body_text(), kDiskFull);
    EXPECT_EQ(send("GET", "/api/projects").body_text(), "[]");
}

TEST_F(DiskFull, UploadsSayTheDiskIsFullRatherThanBlameTheImage) {
    const std::string pid = send_json("POST", "/api/projects", R"({"title":"Demo"})")["id"];
    const std::string cid = send_json("GET", "/api/projects/" + pid)["chapters"][0]["id"];
    imaging::Image noise(300, 300, 3);
    std::mt19937 random(7);
    for (auto& sample : noise.data) sample = static_cast<std::uint8_t>(random());
    const auto png = imaging::encode_png(noise);  // about 270 kB: does not compress
    fill(64 << 10);
    const std::string boundary = "edge-boundary";
    std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"p.png\"\r\n"
                       "Content-Type: image/png\r\n\r\n" + std::string(png.begin(), png.end()) + "\r\n--" + boundary + "--\r\n";
    const auto r = httpd::call(io_, app(),
                               httpd::make_request("POST", "/api/projects/" + pid + "/chapters/" + cid + "/panels",
                                                   body, {{"content-type", "multipart/form-data; boundary=" + boundary}}));
    EXPECT_EQ(r.status, 507);
    EXPECT_EQ(r.body_text(), kDiskFull);
    EXPECT_TRUE(stored(pid)["chapters"][0]["panels"].empty());
}

// The disk fills while a voice-over speaks a line: the line's file is cut short where the disk ran out, and
// the job's failure cannot be saved. The project must not stay busy, the failure must reach the disk once
// there is room, and no file that no line names may stay.
TEST_F(DiskFull, AVoiceOverThatFillsTheDiskLeavesTheProjectFreeAndNoPartialFile) {
    namespace fs = std::filesystem;
    auto w = voice_over::engine_workers();
    w.synthesize = [](const std::string&, const std::string&, const fs::path& out, const std::string&,
                      const Json&) -> std::string {
        std::ofstream(fs::path(out).replace_extension(".wav")) << std::string(8192, 'w');
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) throw_if_disk_full(errno);
        const std::string chunk(4096, 'm');
        ssize_t n = 0;
        while ((n = ::write(fd, chunk.data(), chunk.size())) > 0) {
        }
        const int err = errno;
        ::close(fd);
        throw_if_disk_full(err);
        throw std::runtime_error("the disk did not fill");
    };
    w.probe = [](const fs::path&) { return 1.0; };
    config_.seams.voice_workers = std::make_shared<voice_over::Workers>(w);
    config_.loop = io_.get_executor();  // jobs run on it
    seed(Json{{"id", "p1"},
              {"title", "Demo"},
              {"chapters", Json::array({Json{{"id", "c1"},
                                             {"number", 1},
                                             {"title", "Chapter 1"},
                                             {"segments", Json::array({Json{{"id", "a"}, {"text", "One."}}})}}})}});
    fill(64 << 10);

    ASSERT_EQ(send("POST", "/api/projects/p1/chapters/c1/voice").status, 200);
    const fs::path audio = config_.storage_dir / "p1" / "c1" / "audio";
    // The job's last step removes its journal; each turn waits at most 20 ms for an event.
    for (int turns = 0; fs::exists(audio / ".voicing") || stored("p1")["chapters"][0]["status"] == "voicing"; ++turns) {
        ASSERT_LT(turns, 3000) << "the job did not end";
        if (io_.stopped()) io_.restart();
        io_.run_one_for(std::chrono::milliseconds(20));
    }
    const std::string failed = "Voice generation failed: 507: " + DiskFullError().detail();
    EXPECT_EQ(stored("p1")["chapters"][0]["error"], failed);
    EXPECT_EQ(stored("p1")["chapters"][0]["status"], "error");
    EXPECT_TRUE(fs::is_empty(audio)) << "the cut-short line and its intermediate file are gone";

    // The partial file's room is free again: a change goes through and takes the failure to disk with it.
    EXPECT_EQ(send("PATCH", "/api/projects/p1/chapters/c1", R"({"title":"Renamed"})").status, 200);
    open_store();
    const Json on_disk = stored("p1")["chapters"][0];
    EXPECT_EQ(on_disk["status"], "error");
    EXPECT_EQ(on_disk["error"], failed);
    EXPECT_EQ(on_disk["title"], "Renamed");
}

}  // namespace
}  // namespace kelvo::server
