// Read-only file serving: validators, ranges and the folder boundary.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "httpd/app.hpp"
#include "httpd/static_files.hpp"
#include "httpd/testing.hpp"

namespace kelvo::httpd {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary folder, holding a served `storage` folder with one file beside
// it, and an app that mounts `storage` under /api/static.
class StaticFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the trailing X characters in place, so the template has to be a
        // writable array and not a pointer to a literal.
        char tmpl[] = "/tmp/kelvo-static-XXXXXX";
        base_ = mkdtemp(tmpl);
        root_ = base_ / "storage";
        fs::create_directories(root_ / "p1" / "audio");
        // Twenty bytes whose values tell their position, so a range answer shows exactly which
        // bytes it took; the space in the name makes requests use %20.
        write(root_ / "p1" / "audio" / "line 1.mp3", "0123456789abcdefghij");
        write(root_ / "p1" / "panel.png", "PNGDATA");
        // This file really exists next to the served folder, so a 404 for it comes from the
        // boundary and not from a missing file.
        write(base_ / "secret.txt", "outside");
        fs::create_symlink(base_ / "secret.txt", root_ / "p1" / "link-out.txt");
        fs::create_symlink(root_ / "p1" / "panel.png", root_ / "p1" / "link-in.png");
        // Mounting comes after the folders are made because static_files throws when its folder
        // does not exist.
        app_.router().mount("/api/static", static_files(root_));
    }
    // remove_all deletes the symbolic links themselves and does not follow them.
    void TearDown() override { fs::remove_all(base_); }

    // The temporary stream closes at the end of the statement, so the bytes are on disk before the
    // next line runs.
    static void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

    Response get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {},
                 const std::string& method = "GET") {
        return call(app_, make_request(method, target, "", std::move(headers)));
    }

    fs::path base_, root_;
    App app_;
};

TEST_F(StaticFiles, AnswersFilesWithValidators) {
    Response r = get("/api/static/p1/audio/line%201.mp3");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body_text(), "0123456789abcdefghij");
    EXPECT_EQ(r.headers.get("content-type"), "audio/mpeg");
    EXPECT_EQ(r.headers.get("accept-ranges"), "bytes");
    // These two are asserted rather than expected because both are dereferenced just below.
    ASSERT_TRUE(r.headers.get("etag"));
    ASSERT_TRUE(r.headers.get("last-modified"));
    const std::string etag(*r.headers.get("etag"));
    const std::string modified(*r.headers.get("last-modified"));

    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
    };
    // With a tag of "abc" the second case sends "other", W/"abc": the whole list is searched and
    // the weak prefix is ignored. The 2001 date is older than the file just written, so the body
    // is sent again.
    const std::vector<Case> cases = {
        {{{"If-None-Match", etag}}, 304},
        {{{"If-None-Match", "\"other\", W/" + etag}}, 304},
        {{{"If-None-Match", "*"}}, 304},
        {{{"If-None-Match", "\"other\""}}, 200},
        {{{"If-Modified-Since", modified}}, 304},
        {{{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}, 200},
        // A stale entity tag wins over a matching date.
        {{{"If-None-Match", "\"other\""}, {"If-Modified-Since", modified}}, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers.front().second);
        Response cr = get("/api/static/p1/audio/line%201.mp3", c.headers);
        EXPECT_EQ(cr.status, c.status);
        if (c.status == 304) {
            EXPECT_EQ(cr.body_size(), 0u);
        }
    }
}

TEST_F(StaticFiles, AnswersOneByteRange) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
        std::string body, content_range;
    };
    // Positions run from 0 to 19. A suffix of 3 starts at 20 - 3 = 17, an end of 99 is cut to 19,
    // and a start of 20 is past the last byte, hence 416. Several ranges, a reversed range, an
    // unknown unit or a stale If-Range give the whole file with 200.
    const std::vector<Case> cases = {
        {{{"Range", "bytes=0-9"}}, 206, "0123456789", "bytes 0-9/20"},
        {{{"Range", "bytes=15-"}}, 206, "fghij", "bytes 15-19/20"},
        {{{"Range", "bytes=-3"}}, 206, "hij", "bytes 17-19/20"},
        {{{"Range", "bytes=18-99"}}, 206, "ij", "bytes 18-19/20"},
        {{{"Range", "bytes=20-"}}, 416, R"({"detail":"Requested Range Not Satisfiable"})", "bytes */20"},
        {{{"Range", "bytes=0-1,4-5"}}, 200, "0123456789abcdefghij", ""},
        {{{"Range", "bytes=5-2"}}, 200, "0123456789abcdefghij", ""},
        {{{"Range", "items=0-1"}}, 200, "0123456789abcdefghij", ""},
        {{{"Range", "bytes=0-1"}, {"If-Range", "\"stale\""}}, 200, "0123456789abcdefghij", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers.front().second);
        Response r = get("/api/static/p1/audio/line%201.mp3", c.headers);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body_text(), c.body);
        auto cr = r.headers.get("content-range");
        // A missing header compares as an empty string, which is how the table marks answers
        // without Content-Range.
        EXPECT_EQ(cr ? std::string(*cr) : "", c.content_range);
    }
}

TEST_F(StaticFiles, NeverLeavesItsFolder) {
    struct Case {
        std::string method, target;
        int status;
    };
    // Links are judged by where they lead: link-in.png is served, link-out.txt is not. An escaped
    // leading slash matters because joining an absolute path to a std::filesystem path replaces
    // the folder. The %00 case would name panel.png if the path were cut at the zero byte.
    const std::vector<Case> cases = {
        {"GET", "/api/static/p1/panel.png", 200},
        {"HEAD", "/api/static/p1/panel.png", 200},
        {"GET", "/api/static/p1/link-in.png", 200},
        {"GET", "/api/static/p1/link-out.txt", 404},
        {"GET", "/api/static/../secret.txt", 404},
        {"GET", "/api/static/..%2Fsecret.txt", 404},
        {"GET", "/api/static/..%2F..%2Fetc%2Fpasswd", 404},
        {"GET", "/api/static/p1/..%2F..%2Fsecret.txt", 404},
        {"GET", "/api/static/%2Fetc%2Fpasswd", 404},
        {"GET", "/api/static//etc/passwd", 404},
        {"GET", "/api/static/p1/audio", 404},
        {"GET", "/api/static/", 404},
        {"GET", "/api/static/p1/none.png", 404},
        {"GET", "/api/static/p1/panel.png%00.txt", 404},
        {"POST", "/api/static/p1/panel.png", 405},
        {"DELETE", "/api/static/p1/panel.png", 405},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        Response r = get(c.target, {}, c.method);
        EXPECT_EQ(r.status, c.status);
        // Outside files, folders and missing names share one body, so the answer does not reveal
        // which of them was hit.
        if (c.status == 404) {
            EXPECT_EQ(r.body_text(), R"({"detail":"Not Found"})");
        }
    }
}

// The folder is checked when the handler is built, so a wrong path fails at setup and not at the
// first request.
TEST(StaticFilesSetup, RefusesAMissingFolder) {
    EXPECT_THROW(static_files("/nonexistent/kelvo/folder"), fs::filesystem_error);
}

}  // namespace
}  // namespace kelvo::httpd
