// The script PDF and the project bundle, read back with poppler-utils and from disk.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "export_service/documents.hpp"
#include "export_service/routes.hpp"
#include "imaging/codec.hpp"
#include "media_kit.hpp"
#include "process/process.hpp"

namespace kelvo::export_service {
namespace {

namespace fs = std::filesystem;
using testing::make_picture;
using testing::real_tool;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Runs a poppler tool on `pdf` and returns its standard output.
std::string poppler(const std::string& tool, std::vector<std::string> args, const fs::path& pdf) {
    std::vector<std::string> argv{real_tool(tool)};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(pdf.string());
    if (tool == "pdftotext") argv.push_back("-");
    const auto result = process::run(argv, {.timeout = std::chrono::minutes(1)});
    EXPECT_EQ(result.returncode, 0) << result.err;
    return result.out;
}

// The value of `field` in pdfinfo's output.
std::string info_field(const std::string& info, const std::string& field) {
    const auto at = info.find(field + ":");
    if (at == std::string::npos) return {};
    const auto start = info.find_first_not_of(' ', at + field.size() + 1);
    return info.substr(start, info.find('\n', start) - start);
}

models::ScriptSegment line(std::string text, std::optional<std::int64_t> panel, std::optional<std::int64_t> sequence = {}) {
    models::ScriptSegment s;
    s.text = std::move(text);
    s.panel_order = panel;
    s.sequence = sequence;
    return s;
}

models::Panel panel(std::int64_t order, const fs::path& file) {
    models::Panel p;
    p.order = order;
    p.file_path = file.string();
    return p;
}

class Documents : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "kelvo-docs-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST(SafeFilename, KeepsLettersAndDigitsOfEveryScript) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"", "vaduz"},
        {"   ", "vaduz"},
        {"???", "___"},
        {"  Tower -- Rise  ", "Tower_--_Rise"},
        {"Night Shift: Part 2", "Night_Shift__Part_2"},
        {"밤의 기사", "밤의_기사"},
        {"Ночь Ωμέγα ٣", "Ночь_Ωμέγα_٣"},
        {"Cafe\u0301 \u00bd \u2163", "Cafe__\u00bd_\u2163"},
        {"a/b.c\\d\"e", "a_b_c_d_e"},
        {std::string(75, 'x'), std::string(60, 'x')},
    };
    for (const auto& c : cases) EXPECT_EQ(_safe_filename(c.in), c.out) << c.in;
}

TEST(ContentDisposition, NonAsciiNamesTravelAsUtf8Parameter) {
    EXPECT_EQ(content_disposition("Night_Shift__Part_2_ch7_script.txt"),
              "attachment; filename=\"Night_Shift__Part_2_ch7_script.txt\"");
    EXPECT_EQ(content_disposition("밤의_기사_ch1_script.txt"),
              "attachment; filename=\"______ch1_script.txt\"; "
              "filename*=UTF-8''%EB%B0%A4%EC%9D%98_%EA%B8%B0%EC%82%AC_ch1_script.txt");
}

TEST(ImgName, NumberAndWindowsExtension) {
    const struct {
        std::int64_t n;
        std::string source, out;
    } cases[] = {
        {7, "/a/b/p.JPG", "0007.JPG"},     {12345, "x.webp", "12345.webp"}, {3, "/a.b/noext", "0003.png"},
        {1, "C:\\pics\\p.gif", "0001.gif"}, {2, "/a/.hidden", "0002.png"},   {9, "/a/b.tar.gz", "0009.gz"},
    };
    for (const auto& c : cases) EXPECT_EQ(img_name(c.n, c.source), c.out) << c.source;
}

TEST_F(Documents, PdfHasPageTitleLabelsFontsAndImagesAtTheirSizes) {
    const fs::path wide = dir_ / "wide.jpg", tall = dir_ / "tall.png";
    make_picture(wide, "testsrc2=size=1600x800");
    make_picture(tall, "testsrc2=size=800x1600");
    models::Chapter chapter;
    chapter.number = 7;
    chapter.panels = {panel(3, wide), panel(5, tall), panel(9, dir_ / "gone.png")};
    std::string long_text;
    for (int i = 0; i < 3000; ++i) long_text += "word" + std::to_string(i % 10) + (i % 200 == 199 ? "\n" : " ");
    chapter.segments = {line("Second <br/> & more", 5, 2), line("First\nline   two", 3, 1), line("   ", 3, 0),
                        line("no panel", std::nullopt, 4), line(long_text, 9, 5)};
    const fs::path pdf = dir_ / "out.pdf";
    std::ofstream(pdf, std::ios::binary) << build_script_pdf("Demo", chapter);

    const std::string info = poppler("pdfinfo", {}, pdf);
    EXPECT_EQ(info_field(info, "Page size"), "595.276 x 841.89 pts (A4)");
    EXPECT_EQ(info_field(info, "Title"), "Demo \u2014 Chapter 7");
    const std::string text = poppler("pdftotext", {"-layout"}, pdf);
    for (const char* want : {"PANEL 03", "PANEL 05", "PANEL 00", "PANEL 09", "Kelvo vaduz script",
                             "Second <br/> & more", "line two", "no panel"})
        EXPECT_NE(text.find(want), std::string::npos) << want;
    EXPECT_LT(text.find("First"), text.find("Second")) << "lines follow their sequence";
    EXPECT_NE(text.find("First\n"), std::string::npos) << "a line feed breaks the line";
    const int pages = std::stoi(info_field(info, "Pages"));
    EXPECT_GE(pages, 3) << "the long line continues over pages";
    EXPECT_NE(poppler("pdffonts", {}, pdf).find("NimbusSans"), std::string::npos);
    const std::string images = poppler("pdfimages", {"-list"}, pdf);
    EXPECT_NE(images.find("1600   800  rgb     3   8  jpeg"), std::string::npos) << images;
    EXPECT_NE(images.find("847   847"), std::string::npos) << images;
    EXPECT_NE(images.find("800  1600"), std::string::npos) << images;
    EXPECT_NE(images.find("655   655"), std::string::npos) << images;
}

// Pictures other than JPEG files reach the PDF as our own image objects (a PNG's rows as they stand, else
// the decoded pixels): read back by poppler, each must give the file's pixels, in the file's colours.
TEST_F(Documents, PdfPicturesKeepTheirPixels) {
    imaging::Image art(61, 23, 3), grey(40, 30, 1);
    for (std::size_t i = 0; i < art.data.size(); ++i) art.data[i] = static_cast<std::uint8_t>(i * 37 % 251);
    for (std::size_t i = 0; i < grey.data.size(); ++i) grey.data[i] = static_cast<std::uint8_t>(i * 11 % 256);
    const auto write = [&](const fs::path& path, const std::vector<std::uint8_t>& bytes) {
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        return path;
    };
    const fs::path files[] = {
        write(dir_ / "rgb.png", imaging::encode_png(art)),
        write(dir_ / "grey.png", imaging::encode_png(grey)),
        make_picture(dir_ / "alpha.png", "testsrc2=size=64x48,format=rgba"),
        make_picture(dir_ / "still.bmp", "testsrc2=size=30x20"),
    };
    models::Chapter chapter;
    chapter.number = 1;
    for (int i = 0; i < 4; ++i) {
        chapter.panels.push_back(panel(i + 1, files[i]));
        chapter.segments.push_back(line("line " + std::to_string(i), i + 1, i));
    }
    chapter.segments.push_back(line("the first panel again", 1, 9));
    const fs::path pdf = dir_ / "pixels.pdf";
    std::ofstream(pdf, std::ios::binary) << build_script_pdf("Pixels", chapter);

    const std::string list = poppler("pdfimages", {"-list"}, pdf);
    EXPECT_NE(list.find("40    30  gray    1   8  image"), std::string::npos) << list;
    const auto out = process::run({real_tool("pdfimages"), "-png", pdf.string(), (dir_ / "got").string()},
                                  {.timeout = std::chrono::minutes(1)});
    ASSERT_EQ(out.returncode, 0) << out.err;
    for (int i = 0; i < 5; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "got-%03d.png", i);
        ASSERT_TRUE(fs::exists(dir_ / name)) << name << "\n" << list;
        EXPECT_EQ(imaging::load_rgb(dir_ / name), imaging::load_rgb(files[i % 4])) << files[i % 4];
    }
}

TEST_F(Documents, PdfHeadingUsesTheChapterTitleAndGenre) {
    models::Chapter chapter;
    chapter.number = 1;
    chapter.title = "밤의 기사";
    chapter.analysis.emplace();
    chapter.analysis->genre_detected = "Noir";
    const fs::path pdf = dir_ / "k.pdf";
    std::ofstream(pdf, std::ios::binary) << build_script_pdf("Series", chapter);
    EXPECT_EQ(info_field(poppler("pdfinfo", {}, pdf), "Pages"), "1");
    const std::string text = poppler("pdftotext", {}, pdf);
    EXPECT_NE(text.find("Series \u2014 밤의 기사"), std::string::npos) << text;
    EXPECT_NE(text.find("Kelvo vaduz script \u00b7 Noir"), std::string::npos) << text;
    EXPECT_NE(poppler("pdffonts", {}, pdf).find("CJK"), std::string::npos);
}

TEST_F(Documents, BundleNumbersLinesCarriesTheLastImageAndWritesBothFiles) {
    const fs::path a = make_picture(dir_ / "a.png", "color=red:size=8x8");
    const fs::path b = dir_ / "b";  // no extension
    fs::copy_file(a, b);
    models::Project project;
    models::Chapter one, two, blank;
    one.number = 1;
    two.number = 2;
    blank.number = 3;
    one.panels = {panel(1, a), panel(3, dir_ / "deleted.png")};
    one.segments = {line("line 2, \"quoted\"", 1, 2), line("line 1", 7, 1), line("line 3\nsecond", 3, 3)};
    two.panels = {panel(1, b)};
    two.segments = {line("  ", 1), line("line 5", 1, 2), line("line 4", 4, 1)};
    blank.segments = {line("\t", 1)};
    project.chapters = {two, blank, one};
    const fs::path out = dir_ / "x" / "bundle";
    const Bundle made = build_project_bundle(project, out);
    EXPECT_EQ(made.folder, out.string());
    EXPECT_EQ(made.lines, 5);
    EXPECT_EQ(made.images, 4);
    EXPECT_FALSE(fs::exists(out / "images" / "0001.png"));
    for (const char* name : {"0002.png", "0003.png", "0004.png", "0005.png"})
        EXPECT_EQ(slurp(out / "images" / name), slurp(a)) << name;
    EXPECT_EQ(slurp(out / "script.txt"), "line 1\nline 2, \"quoted\"\nline 3\nsecond\n\nline 4\nline 5\n");
    EXPECT_EQ(slurp(out / "manifest.csv"),
              "line,chapter,image,text\r\n1,1,,line 1\r\n2,1,0002.png,\"line 2, \"\"quoted\"\"\"\r\n"
              "3,1,0003.png,\"line 3\nsecond\"\r\n4,2,0004.png,line 4\r\n5,2,0005.png,line 5\r\n");
}

TEST_F(Documents, BundleOfNothingHasEmptyFiles) {
    const Bundle made = build_project_bundle(models::Project{}, dir_ / "empty");
    EXPECT_EQ(made.lines, 0);
    EXPECT_EQ(made.images, 0);
    EXPECT_TRUE(fs::is_directory(dir_ / "empty" / "images"));
    EXPECT_EQ(slurp(dir_ / "empty" / "script.txt"), "");
    EXPECT_EQ(slurp(dir_ / "empty" / "manifest.csv"), "line,chapter,image,text\r\n");
}

}  // namespace
}  // namespace kelvo::export_service
