#include <sys/stat.h>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <regex>
#include <sstream>

#include "log/log.hpp"
#include "panels/picture.hpp"
#include "panels/storage.hpp"
#include "pictures.hpp"

namespace kelvo::panels {
namespace {

namespace fs = std::filesystem;
using imaging::Format;
using namespace testing;
using Size = std::pair<std::int64_t, std::int64_t>;

struct InspectCase {
    const char* name;
    Bytes bytes;
    Format format;
    int width, height;
    bool animated, alpha;
};

TEST(Inspect, ReadsFormatSizeAnimationAndOwnAlphaFromTheHeader) {
    const InspectCase cases[] = {
        {"rgb png", rgb_png(5, 3), Format::png, 5, 3, false, false},
        {"rgba png", png({.width = 2, .height = 1, .colour_type = 6}), Format::png, 2, 1, false, true},
        {"palette png with transparency",
         png({.colour_type = 3, .palette = {1, 2, 3}, .transparency = {0}}), Format::png, 1, 1, false, false},
        {"grey alpha png", png({.colour_type = 4}), Format::png, 1, 1, false, false},
        {"apng", fixture("anim.png"), Format::png, 6, 4, true, false},
        {"one-frame apng without frame control", png({.animation_frames = 1}), Format::png, 1, 1, true, false},
        {"jpeg", rgb_jpeg(7, 9), Format::jpeg, 7, 9, false, false},
        {"animated gif", fixture("anim.gif"), Format::gif, 6, 4, true, false},
        {"lossless webp with alpha", fixture("alpha.webp"), Format::webp, 4, 3, false, true},
        {"animated webp", fixture("anim.webp"), Format::webp, 6, 4, true, true},
        {"damaged png data", png({.width = 3, .height = 3, .damaged_data = true}), Format::png, 3, 3, false, false},
        {"png of 800 x 200000", png({.width = 800, .height = 200000, .header_only = true}), Format::png, 800, 200000, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PictureInfo info = inspect(c.bytes);
        EXPECT_EQ(info.format, c.format);
        EXPECT_EQ(info.width, c.width);
        EXPECT_EQ(info.height, c.height);
        EXPECT_EQ(info.animated, c.animated);
        EXPECT_EQ(info.has_alpha_channel, c.alpha);
    }
}

TEST(Inspect, RefusesWhatIsNoUsablePicture) {
    Bytes truncated = rgb_png(4, 4);
    truncated.resize(20);
    const std::pair<const char*, Bytes> cases[] = {
        {"text", Bytes{'h', 'e', 'l', 'l', 'o'}},
        {"truncated png", truncated},
        {"800 x 230000 png", png({.width = 800, .height = 230000, .header_only = true})},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        EXPECT_THROW(inspect(bytes), imaging::ImageError);
    }
}

TEST(ScaledSide, RoundsHalvesToEvenAndNeverBelowOne) {
    const std::tuple<int, int, int> cases[] = {{100, 2201, 100}, {900, 2200, 900}, {5, 4400, 2},
                                               {7, 4400, 4},     {1, 4400, 1},     {2000, 3000, 1467}};
    for (auto [height, width, expected] : cases) EXPECT_EQ(scaled_side(height, 2200, width), expected) << width;
}

class StorageTest : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path panels() const { return tmp.path / "p1" / "c1" / "panels"; }
    fs::path pages() const { return tmp.path / "p1" / "c1" / "pages"; }
    static std::size_t files_in(const fs::path& folder) {
        std::error_code ec;
        return fs::exists(folder, ec) ? std::distance(fs::directory_iterator(folder), fs::directory_iterator()) : 0;
    }
};

TEST_F(StorageTest, PanelRecordValuesFollowTheIndexText) {
    const PanelFile f = save_panel_file(tmp.path, "p1", "c1", rgb_png(3, 2), "7_a1b2c3");
    EXPECT_EQ(f.filename, "panel_7_a1b2c3.png");
    EXPECT_EQ(f.path, "/api/static/p1/c1/panels/panel_7_a1b2c3.png");
    EXPECT_EQ(f.file_path, (panels() / "panel_7_a1b2c3.png").string());
    EXPECT_EQ(imaging::load_rgb(f.file_path), gradient(3, 2));
    EXPECT_TRUE(std::regex_match(panel_index(12), std::regex("12_[0-9a-f]{6}")));
}

TEST_F(StorageTest, PanelsBlendOnlyTheirOwnAlphaChannel) {
    struct Case {
        const char* name;
        Bytes source;
        std::vector<std::uint8_t> expected;  // RGB of the stored pixels
    };
    const Case cases[] = {
        {"rgba: clear and half-clear white over the backdrop",
         png({.width = 3, .height = 1, .colour_type = 6, .samples = {0, 0, 0, 0, 255, 255, 255, 128, 10, 20, 30, 255}}),
         {9, 9, 11, 132, 132, 133, 10, 20, 30}},
        {"palette with a clear colour shows the stored colour",
         png({.width = 2, .height = 1, .colour_type = 3, .samples = {0, 1}, .palette = {200, 100, 50, 1, 2, 3},
              .transparency = {0}}),
         {200, 100, 50, 1, 2, 3}},
        {"grey with alpha shows the grey level", png({.colour_type = 4, .samples = {77, 0}}), {77, 77, 77}},
        {"animated gif keeps its first frame", fixture("anim.gif"), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PanelFile f = save_panel_file(tmp.path, "p1", "c1", c.source, "1_000000");
        const Bytes stored = read_all(f.file_path);
        const PictureInfo info = inspect(stored);
        EXPECT_EQ(info.format, Format::png);
        EXPECT_FALSE(info.animated);
        EXPECT_FALSE(info.has_alpha_channel);
        const imaging::Image img = imaging::decode_rgb(stored);
        if (!c.expected.empty()) {
            EXPECT_EQ(img.data, c.expected);
        } else {
            EXPECT_GT(img.at(0, 0, 0), 200);  // red, not the second frame's blue
            EXPECT_LT(img.at(0, 0, 2), 60);
        }
    }
}

TEST_F(StorageTest, UploadedPanelsAreCappedAtTheStoredWidthImportedOnesAreNot) {
    const std::tuple<int, int, int, int> uploads[] = {
        {2201, 100, 2200, 100}, {2200, 900, 2200, 900}, {4400, 5, 2200, 2}, {4400, 1, 2200, 1}, {3000, 4, 2200, 3}};
    for (auto [w, h, ew, eh] : uploads) {
        const PanelFile f = save_panel_file(tmp.path, "p1", "c1", rgb_png(w, h), "1_aaaaaa");
        const PictureInfo info = inspect(read_all(f.file_path));
        EXPECT_EQ(Size(info.width, info.height), Size(ew, eh)) << w << "x" << h;
    }
    const fs::path src = tmp.path / "wide.png.jpg";  // the name plays no part
    write_all(src, rgb_png(3000, 4));
    const PanelFile f = import_panel_file(tmp.path, "p1", "c1", src, "2_bbbbbb");
    EXPECT_EQ(inspect(read_all(f.file_path)).width, 3000);
}

TEST_F(StorageTest, AFailedPanelLeavesNoFile) {
    EXPECT_THROW(save_panel_file(tmp.path, "p1", "c1", Bytes{'t', 'e', 'x', 't'}, "1_cccccc"), imaging::ImageError);
    EXPECT_EQ(files_in(panels()), 0u);
}

TEST_F(StorageTest, ImportsReadRegularFilesOnlyAndNeverWaitOnOthers) {
    const fs::path fifo = tmp.path / "pipe.png";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const fs::path& src : {fifo, tmp.path, fs::path("/dev/zero"), tmp.path / "missing.png"}) {
        SCOPED_TRACE(src.string());
        EXPECT_THROW(import_panel_file(tmp.path, "p1", "c1", src, "1_dddddd"), std::runtime_error);
        EXPECT_THROW(store_raw_page(tmp.path, "p1", "c1", src), std::runtime_error);
    }
    EXPECT_EQ(files_in(panels()) + files_in(pages()), 0u);
}

TEST_F(StorageTest, RawPagesAreKeptUnchangedOnlyWhenStillNarrowPngJpegOrWebp) {
    struct Case {
        const char* name;
        Bytes source;
        const char* suffix;
        bool identical;
        int width, height;
    };
    const Case cases[] = {
        {"png 800 wide", rgb_png(800, 3), ".png", true, 800, 3},
        {"jpeg 2200 wide", rgb_jpeg(2200, 8), ".jpg", true, 2200, 8},
        {"jpeg 2201 wide", rgb_jpeg(2201, 8), ".png", false, 2200, 8},
        {"4400 x 7 png", rgb_png(4400, 7), ".png", false, 2200, 4},
        {"rgba png 1000 wide", png({.width = 1000, .height = 2, .colour_type = 6}), ".png", true, 1000, 2},
        {"rgba png 3000 wide", png({.width = 3000, .height = 2, .colour_type = 6}), ".png", false, 2200, 1},
        {"damaged png data", png({.width = 5, .height = 5, .damaged_data = true}), ".png", true, 5, 5},
        {"webp", fixture("alpha.webp"), ".webp", true, 4, 3},
        {"animated gif", fixture("anim.gif"), ".png", false, 6, 4},
        {"animated png", fixture("anim.png"), ".png", false, 6, 4},
        {"animated webp", fixture("anim.webp"), ".png", false, 6, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PageFile page = store_raw_page(tmp.path, "p1", "c1", c.source);
        EXPECT_TRUE(std::regex_match(page.filename, std::regex(std::string("page_[0-9a-f]{12}\\") + c.suffix)));
        EXPECT_EQ(page.path, "/api/static/p1/c1/pages/" + page.filename);
        EXPECT_EQ(page.file_path, (pages() / page.filename).string());
        EXPECT_EQ(Size(page.width, page.height), Size(c.width, c.height));
        const Bytes stored = read_all(page.file_path);
        EXPECT_EQ(stored == c.source, c.identical);
        if (!c.identical) {
            const PictureInfo info = inspect(stored);
            EXPECT_EQ(Size(info.width, info.height), Size(page.width, page.height));
            EXPECT_FALSE(info.has_alpha_channel);
        }
    }
}

TEST_F(StorageTest, ARawPageThatCannotBeStoredLeavesNoFile) {
    EXPECT_THROW(store_raw_page(tmp.path, "p1", "c1", Bytes{'n', 'o'}), imaging::ImageError);
    EXPECT_THROW(store_raw_page(tmp.path, "p1", "c1", png({.width = 800, .height = 230000, .header_only = true})), imaging::ImageError);
    EXPECT_EQ(files_in(pages()), 0u);
}

TEST(ThumbnailPath, DropsTheLastExtensionUnlessItStartsOrEndsTheName) {
    const std::pair<const char*, const char*> cases[] = {
        {"panel_3_a1b2c3.png", "panel_3_a1b2c3_360.jpg"}, {"x.y.png", "x.y_360.jpg"}, {"noext", "noext_360.jpg"},
        {".hidden", ".hidden_360.jpg"}, {"trail.", "trail._360.jpg"}};
    for (auto [name, preview] : cases) EXPECT_EQ(thumbnail_path("t", name), fs::path("t") / preview);
}

TEST_F(StorageTest, ThumbnailsKeepTheTopRowsThatFitAndScaleToAtMost360Wide) {
    const std::tuple<int, int, int, int> cases[] = {
        {720, 3000, 360, 900}, {1000, 5000, 360, 900}, {800, 1000, 360, 450}, {300, 2000, 300, 900},
        {360, 500, 360, 500},  {10000, 10, 360, 1},    {604, 1510, 360, 899},
    };
    for (auto [w, h, ew, eh] : cases) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        const fs::path src = tmp.path / "src.png", dst = tmp.path / "thumbs" / "src_360.jpg";
        write_all(src, rgb_png(w, h));
        make_thumbnail(src, dst);
        const PictureInfo info = inspect(read_all(dst));
        EXPECT_EQ(info.format, Format::jpeg);
        EXPECT_EQ(Size(info.width, info.height), Size(ew, eh));
        for (const auto& entry : fs::directory_iterator(tmp.path / "thumbs"))
            EXPECT_EQ(entry.path().filename().string().find(".part"), std::string::npos) << entry.path();
    }
}

TEST_F(StorageTest, ThumbnailOfAnAnimationShowsItsFirstFrame) {
    const fs::path src = tmp.path / "a.gif", dst = tmp.path / "a_360.jpg";
    write_all(src, fixture("anim.gif"));
    make_thumbnail(src, dst);
    const imaging::Image img = imaging::load_rgb(dst);
    EXPECT_GT(img.at(2, 2, 0), 200);
    EXPECT_LT(img.at(2, 2, 2), 60);
}

TEST_F(StorageTest, RemovingFilesSkipsMissingOnesAndWarnsForFolders) {
    std::ostringstream lines;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines);
    log::get("server")->sinks().push_back(sink);
    const fs::path file = tmp.path / "a.png", folder = tmp.path / "b.png";
    write_all(file, rgb_png(1, 1));
    fs::create_directory(folder);
    remove_files({(tmp.path / "missing").string(), folder.string(), file.string()});
    log::get("server")->sinks().pop_back();
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_NE(lines.str().find("Could not remove " + folder.string() + ": "), std::string::npos);
    EXPECT_EQ(lines.str().find("missing"), std::string::npos);
}

}  // namespace
}  // namespace kelvo::panels
