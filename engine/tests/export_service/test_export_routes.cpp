// The script download and bundle routes on an assembled engine.

#include <cctype>
#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "api_fixture.hpp"
#include "media_kit.hpp"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;

std::string httpd_escape(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.') {
            out += static_cast<char>(c);
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

class ExportRoutes : public ApiFixture {
protected:
    Json project(std::string title, Json segments, Json panels = Json::array()) {
        return Json{{"id", "p1"},
                    {"title", std::move(title)},
                    {"chapters", Json::array({Json{{"id", "c1"},
                                                   {"number", 7},
                                                   {"panels", std::move(panels)},
                                                   {"segments", std::move(segments)}}})}};
    }
};

TEST_F(ExportRoutes, ScriptTextDownloadNamesTheFileAfterTheSeries) {
    seed(project("Night Shift: Part 2", Json::array({Json{{"text", " Hello "}, {"panel_order", 1}}})));
    const auto answer = send("GET", "/api/projects/p1/chapters/c1/export/script.txt");
    ASSERT_EQ(answer.status, 200) << answer.body_text();
    EXPECT_EQ(answer.body_text(), "Hello\n");
    EXPECT_EQ(answer.headers.get("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(answer.headers.get("content-disposition"), "attachment; filename=\"Night_Shift__Part_2_ch7_script.txt\"");
    const auto pdf = send("GET", "/api/projects/p1/chapters/c1/export/script.pdf");
    ASSERT_EQ(pdf.status, 200) << pdf.body_text();
    EXPECT_EQ(pdf.headers.get("content-type"), "application/pdf");
    EXPECT_TRUE(pdf.body_text().starts_with("%PDF-"));
    EXPECT_EQ(pdf.headers.get("content-disposition"), "attachment; filename=\"Night_Shift__Part_2_ch7_script.pdf\"");
}

TEST_F(ExportRoutes, RefusalsName) {
    seed(project("Demo", Json::array()));
    const struct {
        std::string method, target;
        int status;
        std::string detail;
    } cases[] = {
        {"GET", "/api/projects/p1/chapters/c1/export/script.txt", 400, "No script to export"},
        {"GET", "/api/projects/p1/chapters/c1/export/script.pdf", 400, "No script to export"},
        {"GET", "/api/projects/p1/chapters/zz/export/script.txt", 404, "Chapter not found"},
        {"GET", "/api/projects/nope/chapters/c1/export/script.pdf", 404, "Project not found"},
        {"POST", "/api/projects/p1/export/bundle", 400, "No script yet \u2014 generate a script first"},
        {"POST", "/api/projects/nope/export/bundle", 404, "Project not found"},
    };
    for (const auto& c : cases) {
        const auto answer = send(c.method, c.target);
        EXPECT_EQ(answer.status, c.status) << c.target;
        EXPECT_EQ(Json::parse(answer.body_text())["detail"], c.detail) << c.target;
    }
}

TEST_F(ExportRoutes, TwoBundlesInOneSecondGetTwoFolders) {
    const fs::path picture = make_picture(base_ / "p.png", "color=blue:size=8x8");
    seed(project("Night Shift: Part 2", Json::array({Json{{"text", "One"}, {"panel_order", 1}}}),
                 Json::array({Json{{"order", 1}, {"filename", "p.png"}, {"path", "x"}, {"file_path", picture.string()}}})));
    const fs::path dest = base_ / "dest o'neil";
    fs::create_directories(dest);
    const std::string target = "/api/projects/p1/export/bundle?dest=" + httpd_escape(dest.string());
    const Json first = send_json("POST", target);
    const Json second = send_json("POST", target);
    const std::string a = first["folder"], b = second["folder"];
    EXPECT_EQ(fs::path(a).parent_path(), dest);
    EXPECT_TRUE(fs::path(a).filename().string().starts_with("Night_Shift__Part_2_2"));
    EXPECT_NE(a, b);
    EXPECT_EQ(first["lines"], 1);
    EXPECT_EQ(first["images"], 1);
    EXPECT_EQ(read_file(fs::path(a) / "images" / "0001.png"), read_file(picture));
    // A dest that is a file puts the bundle in the data folder's exports.
    const Json fallback = send_json("POST", "/api/projects/p1/export/bundle?dest=" + httpd_escape(picture.string()));
    EXPECT_EQ(fs::path(fallback["folder"].get<std::string>()).parent_path(), config_.data_dir / "exports");
}

}  // namespace
}  // namespace kelvo::testing
