/*
 * Checks the text and pictures that go to YouTube with a video. Values taken from a project fill a
 * template, the resulting texts are cleaned to fit length and character limits, and the request
 * body is built from the form with the settings as fallback. For the thumbnail, a picture is
 * cropped to 16:9 and encoded as a 1280x720 JPEG, and a project's first existing panel can be
 * found as its source. The tests share no state, and the thumbnail test is the one that uses the
 * disk.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "imaging/codec.hpp"
#include "testing/temp_dir.hpp"
#include "youtube/youtube.hpp"

namespace fs = std::filesystem;
namespace yt = kelvo::youtube;
using json = yt::json;

TEST(YouTubeMetadata, RangeAndTemplateValues) {
    EXPECT_EQ(yt::_range({}), "");
    EXPECT_EQ(yt::_range({3, 3}), "3");
    // Lowest to highest whatever the order, and gaps do not show: 3 and 4 are missing here.
    EXPECT_EQ(yt::_range({5, 1, 2}), "1-5");

    // Chapters 4, 2 and 2 give the range "2-4" and the count "3", as duplicates are counted. Of
    // the cast, the empty name is skipped before the limit of five applies, so the list still
    // reaches E.
    json project = {{"title", "S"},
                    {"chapters", {{{"number", 4}}, {{"number", 2}}, {{"number", 2}}}},
                    {"cast",
                     {{{"name", "A"}}, {{"name", ""}}, {{"name", "B"}}, {{"name", "C"}}, {{"name", "D"}},
                      {{"name", "E"}}, {{"name", "F"}}, {{"name", "G"}}}}};
    auto v = yt::template_values(project, "Action");
    std::vector<std::string> keys;
    for (const auto& [k, _] : v) keys.push_back(k);
    // The order matters as well as the names, because the checks below pick values by position.
    EXPECT_EQ(keys, yt::PLACEHOLDERS);
    EXPECT_EQ(v[0].second, "S");
    EXPECT_EQ(v[1].second, "2-4");
    EXPECT_EQ(v[2].second, "3");
    EXPECT_EQ(v[3].second, "2");
    EXPECT_EQ(v[4].second, "4");
    EXPECT_EQ(v[5].second, "Action");
    EXPECT_EQ(v[6].second, "A, B, C, D, E");
    EXPECT_EQ(v[7].second.size(), 10u);

    // A null chapter list counts as empty: the count is "0", while range, first and last are empty
    // texts.
    auto none = yt::template_values(json{{"title", "S"}, {"chapters", nullptr}});
    EXPECT_EQ(none[1].second, "");
    EXPECT_EQ(none[2].second, "0");
    EXPECT_EQ(none[3].second, "");
    EXPECT_EQ(none[4].second, "");
}

TEST(YouTubeMetadata, Render) {
    // The value of "series" itself contains a placeholder. It comes out unchanged, so inserted
    // text is not expanded again. Unknown names and malformed braces also stay as written.
    std::vector<std::pair<std::string, std::string>> values = {{"series", "X {chapters}"}, {"chapters", "1-2"},
                                                               {"s\xc3\xa9rie", "u"}};
    EXPECT_EQ(yt::render("{series} | {chapters} {nope} {se ries} {} {s\xc3\xa9rie}", values),
              "X {chapters} | 1-2 {nope} {se ries} {} u");
    EXPECT_EQ(yt::render("", values), "");
}

TEST(YouTubeMetadata, CleanTexts) {
    // Angle brackets are removed and a title with nothing left gets the default. The spaces around
    // a removed bracket are not merged. Trimming follows the cut: 99 letters, a space and "y" are
    // cut to 100, then lose the space.
    const std::pair<std::string, std::string> titles[] = {
        {" <> \t\n<", "Vaduz"},
        {"a\nb", "a b"},
        {std::string(120, 'x'), std::string(100, 'x')},
        {"a < b", "a  b"},
        {std::string(99, 'x') + " y", std::string(99, 'x')},
    };
    for (const auto& [in, out] : titles) EXPECT_EQ(yt::clean_title(in), out) << in;

    // The euro sign takes three bytes, so this is 5000 characters but 5002 bytes. The limit counts
    // bytes, and a character that does not fit whole is dropped whole.
    std::string desc = std::string(4999, 'd') + "\xe2\x82\xac";
    EXPECT_EQ(yt::clean_description(desc), std::string(4999, 'd'));
    EXPECT_EQ(yt::clean_description("a\n\n<b>"), "a\n\nb");
    EXPECT_EQ(yt::clean_description(""), "");

    // Tags that differ only in case are duplicates, and the first spelling stays.
    EXPECT_EQ(yt::clean_tags("a, B, b, , c  d"), (std::vector<std::string>{"a", "B", "c d"}));
    EXPECT_EQ(yt::clean_tags(json::array({"x", 1, true})), (std::vector<std::string>{"x", "1", "True"}));
    EXPECT_TRUE(yt::clean_tags(nullptr).empty());
    // 500 exactly fits; a tag that does not fit ends the list even if a later one would.
    std::string first(499, 'a');
    // The separating comma counts: 499 + 1 + 1 is 501, one too many, while 498 + 1 + 1 below is
    // exactly 500.
    EXPECT_EQ(yt::clean_tags(first + ",b").size(), 1u);
    EXPECT_EQ(yt::clean_tags(std::string(498, 'a') + ",b").size(), 2u);
    EXPECT_EQ(yt::clean_tags(std::string(490, 'a') + ",bbbbbbbbbbbbb,c"), std::vector<std::string>{std::string(490, 'a')});
}

TEST(YouTubeMetadata, VideoBody) {
    json yt_settings = {{"privacy", "unlisted"}, {"category_id", ""}, {"made_for_kids", true}, {"synthetic_media", false}};
    json body = yt::video_body(json{{"title", "T"}, {"privacy", ""}, {"tags", "a,b"}}, yt_settings);
    // Comparing the dumped text fixes the order of members too. The empty privacy falls back to
    // the settings, and the empty category to "24".
    EXPECT_EQ(body.dump(),
              R"({"snippet":{"title":"T","description":"","tags":["a","b"],"categoryId":"24"},)"
              R"("status":{"privacyStatus":"unlisted","selfDeclaredMadeForKids":true,"containsSyntheticMedia":false}})");
    json scheduled = yt::video_body(json{{"privacy", "public"}, {"publish_at", "2030-01-01T00:00:00Z"}},
                                    json{{"category_id", "20"}});
    // A publish time overrides the requested "public", since YouTube accepts a schedule only on a
    // private video.
    EXPECT_EQ(scheduled["status"]["privacyStatus"], "private");
    EXPECT_EQ(scheduled["status"]["publishAt"], "2030-01-01T00:00:00Z");
    EXPECT_EQ(scheduled["snippet"]["categoryId"], "20");
    EXPECT_EQ(scheduled["snippet"]["title"], "Vaduz");
    EXPECT_EQ(yt::video_body(json::object(), json::object())["status"]["privacyStatus"], "private");
}

TEST(YouTubeMetadata, CropBoxes) {
    // Boxes are left, top, right, bottom. For 960x300 the width becomes 300 * 16 / 9 = 533,
    // centred from 213. Tall pictures are cut nearer the top: 900x900 keeps 506 rows, with 44
    // dropped above and 350 below.
    const std::pair<std::pair<int, int>, std::array<int, 4>> cases[] = {
        {{640, 360}, {0, 0, 640, 360}},   {{960, 300}, {213, 0, 746, 300}}, {{900, 900}, {0, 44, 900, 550}},
        {{400, 900}, {0, 185, 400, 410}}, {{800, 600}, {0, 0, 800, 450}},
    };
    for (const auto& [size, box] : cases) EXPECT_EQ(yt::crop_box(size.first, size.second), box);
}

TEST(YouTubeMetadata, ThumbnailAndPanels) {
    kelvo::testing::TempDir dir;
    kelvo::imaging::Image picture(900, 900, 3, 0);
    for (int y = 0; y < 900; ++y)
        for (int x = 0; x < 900; ++x) picture.row(y)[x * 3] = static_cast<std::uint8_t>((x * 7 + y * 3) & 255);
    const fs::path png = dir.path() / "p.png";
    auto bytes = kelvo::imaging::encode_png(picture);
    std::ofstream(png, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto jpeg = yt::thumbnail_jpeg(png);
    EXPECT_LT(jpeg.size(), yt::THUMBNAIL_MAX_BYTES);
    auto decoded = kelvo::imaging::decode_rgb(jpeg);
    // The 900x900 source is narrower than this, so small pictures are scaled up to the full size.
    EXPECT_EQ(decoded.width, 1280);
    EXPECT_EQ(decoded.height, 720);

    // Outside bytes choose nothing: a picture in a format we do not take is refused before decoding.
    const fs::path fake = dir.path() / "fake.png";
    std::ofstream(fake, std::ios::binary) << "<svg xmlns='http://www.w3.org/2000/svg'/>";
    EXPECT_THROW(yt::thumbnail_jpeg(fake), kelvo::imaging::ImageError);
    // An unreadable path raises the same type as a bad picture, so one handler covers both.
    EXPECT_THROW(yt::thumbnail_jpeg(dir.path() / "missing.png"), kelvo::imaging::ImageError);

    const std::string p = png.string();
    const std::string later = (dir.path() / "later.png").string();
    fs::copy_file(png, later);
    // Chapters and panels are listed out of order on purpose. Chapter number 1 comes first, its
    // panel of order 0 has no file, and so its panel of order 1 is the answer.
    json project = {{"chapters",
                     {{{"number", 2}, {"panels", {{{"order", 0}, {"file_path", later}}}}},
                      {{"number", 1}, {"panels", {{{"order", 1}, {"file_path", p}}, {{"order", 0}, {"file_path", "/no"}}}}}}}};
    EXPECT_EQ(yt::first_panel(project), p);
    project["chapters"][1]["panels"][0]["file_path"] = "/nothing";
    EXPECT_EQ(yt::first_panel(project), later);  // a chapter with no panel file is passed over
    project["chapters"][0]["panels"][0]["file_path"] = "/nothing";
    EXPECT_EQ(yt::first_panel(project), std::nullopt);
    EXPECT_FALSE(yt::exists(""));
    // A folder does not count as existing here, because a file is what is wanted.
    EXPECT_FALSE(yt::exists(dir.path().string()));
    EXPECT_TRUE(yt::exists(p));
}
