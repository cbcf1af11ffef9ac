// Writes that meet a full disk: the data folder is a small tmpfs of the test's own (the test runs in a user
// and mount namespace of its own, see CMakeLists.txt), filled up before the request.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <random>

#include "api_fixture.hpp"
#include "imaging/codec.hpp"
#include "own_tmpfs.hpp"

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

}  // namespace
}  // namespace kelvo::server
