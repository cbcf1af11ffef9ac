#include <stdlib.h>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "comic_api/comic_api.hpp"
#include "comic_fixture.hpp"
#include "suwayomi/suwayomi.hpp"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::Reply;

const Json kSeries = {{"id", 7},
                      {"title", "Blade Keeper"},
                      {"thumbnailUrl", "/api/v1/manga/7/thumbnail"},
                      {"inLibrary", false},
                      {"sourceId", "12"},
                      {"source", {{"id", "12"}, {"displayName", "Src"}, {"name", "Src"}, {"lang", "en"}}},
                      {"status", "ONGOING"},
                      {"chapters", {{"totalCount", 3}}}};

TEST(ComicHelpers, ProxiedAddressesAndSummaries) {
    using comic_api::_proxied;
    EXPECT_EQ(_proxied(Json()), "");
    EXPECT_EQ(_proxied(Json("")), "");
    EXPECT_EQ(_proxied(Json("/api/v1/manga/7/thumbnail")), "/api/suwayomi/image?path=/api/v1/manga/7/thumbnail");
    EXPECT_EQ(_proxied(Json("/a b?x=1&y:#%")), "/api/suwayomi/image?path=/a%20b%3Fx%3D1%26y%3A%23%25");
    EXPECT_EQ(comic_api::file_address("/d/Blade Keeper/001.jpg"),
              "/api/suwayomi/file?path=%2Fd%2FBlade%20Keeper%2F001.jpg");

    const Json with_cover = {{"id", 1}, {"cover", "old"}, {"chapters", nullptr}, {"title", "T"}};
    const Json out = comic_api::_manga_out(with_cover);
    EXPECT_EQ(out.dump(), R"({"id":1,"cover":"","chapters":null,"title":"T","total_chapters":null})");
    EXPECT_EQ(comic_api::_manga_out({{"chapters", {{"totalCount", 0}}}})["total_chapters"], 0);
    EXPECT_TRUE(comic_api::_manga_out({{"chapters", Json::object()}})["total_chapters"].is_null());

    for (const auto& [value, want] : std::vector<std::pair<Json, bool>>{
             {Json(), false}, {false, false}, {0, false}, {0.0, false}, {"", false}, {Json::array(), false},
             {Json::object(), false}, {true, true}, {2, true}, {-0.5, true}, {"no", true}, {Json::array({0}), true},
             {Json{{"a", 1}}, true}})
        EXPECT_EQ(comic_api::truthy(value), want) << value.dump();
    EXPECT_EQ(comic_api::id_key(Json(1234567890123456789LL)), "1234567890123456789");
    EXPECT_EQ(comic_api::id_key(Json("9")), "9");
}

class ComicRoutes : public testing::ComicFixture {};

TEST_F(ComicRoutes, StoresRefuseOtherAddressesBeforeTheServer) {
    for (const char* body : {R"({})", R"({"url":null})", R"({"url":"ftp://x"})", R"({"url":"HTTPS://x"})",
                             R"({"url":5})", R"({"url":["https://x"]})", R"({"url":"   "})"}) {
        const auto r = send("POST", "/api/suwayomi/stores", body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(detail(r), "Paste the repository's index address (it starts with https://).") << body;
    }
    EXPECT_EQ(send("POST", "/api/suwayomi/stores", "[1]").status, 422);
    EXPECT_EQ(send("DELETE", "/api/suwayomi/stores").status, 422);
    EXPECT_TRUE(server_.documents().empty());

    const Json stores = {{"extensionStores", {{"nodes", {{{"indexUrl", "https://r/index.min.json"}, {"name", "R"}}}}}}};
    server_.on_field("extensionStores", stores);
    server_.on_field("addExtensionStore", Json{{"addExtensionStore", {{"clientMutationId", nullptr}}}});
    const Json answer = send_json("POST", "/api/suwayomi/stores", R"({"url":" https://r/index.min.json ","x":1})");
    EXPECT_EQ(answer, stores["extensionStores"]["nodes"]);
    const auto docs = server_.documents();
    ASSERT_EQ(docs.size(), 2u);
    EXPECT_EQ(docs[0]["variables"]["url"], "https://r/index.min.json");
    // A plain http address passes too.
    EXPECT_EQ(send("POST", "/api/suwayomi/stores", R"({"url":"http://r/i.json"})").status, 200);
}

TEST_F(ComicRoutes, BrowsingReshapesTheServersRecords) {
    server_.on_field("sources", Json{{"sources",
                                      {{"nodes",
                                        {{{"id", 0}, {"name", "Local"}, {"iconUrl", nullptr}},
                                         {{"id", 1234567890123456789LL}, {"name", "A"}, {"iconUrl", "/api/v1/icon/a b"}},
                                         {{"id", "55"}, {"name", "B"}, {"icon", "x"}, {"iconUrl", nullptr}}}}}}});
    const Json sources = send_json("GET", "/api/suwayomi/sources");
    ASSERT_EQ(sources.size(), 2u);
    EXPECT_EQ(sources[0]["id"], "1234567890123456789");
    EXPECT_EQ(sources[0]["icon"], "/api/suwayomi/image?path=/api/v1/icon/a%20b");
    EXPECT_EQ(sources[1]["id"], "55");
    EXPECT_EQ(sources[1]["icon"], "");

    server_.on_field("fetchSourceManga",
                     Json{{"fetchSourceManga", {{"hasNextPage", true}, {"mangas", Json::array({kSeries})}}}});
    const Json page = send_json("GET", "/api/suwayomi/browse?source=12&kind=LATEST&page=2&q=%20");
    EXPECT_EQ(page["has_next"], true);
    EXPECT_EQ(page["mangas"][0]["cover"], "/api/suwayomi/image?path=/api/v1/manga/7/thumbnail");
    EXPECT_EQ(page["mangas"][0]["total_chapters"], 3);
    const Json vars = server_.documents().back()["variables"];
    EXPECT_EQ(vars["type"], "SEARCH");
    EXPECT_EQ(vars["page"], 2);
    EXPECT_EQ(vars["query"], " ");
    send_json("GET", "/api/suwayomi/browse?source=12&kind=latest");
    EXPECT_EQ(server_.documents().back()["variables"]["type"], "LATEST");
    const auto unknown = send("GET", "/api/suwayomi/browse?source=12&kind=odd");
    EXPECT_EQ(unknown.status, 502);
    EXPECT_EQ(detail(unknown), "Unknown listing: ODD");
    EXPECT_EQ(send("GET", "/api/suwayomi/browse").status, 422);
    EXPECT_EQ(send("GET", "/api/suwayomi/browse?source=1&page=x").status, 422);
    EXPECT_EQ(send("GET", "/api/suwayomi/manga/x").status, 422);
    EXPECT_EQ(send("GET", "/api/suwayomi/extensions?refresh=maybe").status, 422);

    const auto refused = send("POST", "/api/suwayomi/extensions/pkg.a/remove");
    EXPECT_EQ(refused.status, 502);
    EXPECT_EQ(detail(refused), "Unknown extension action: remove");

    // Membership: Python's truthiness, then the stored record without a refresh.
    server_.on_field("updateManga", Json{{"updateManga", {{"clientMutationId", nullptr}}}});
    server_.on_field("manga", Json{{"manga", kSeries}});
    for (const auto& [body, want] : std::vector<std::pair<std::string, bool>>{
             {"{}", false}, {R"({"in_library":"no"})", true}, {R"({"in_library":0})", false}}) {
        server_.peer().clear_requests();
        const Json m = send_json("POST", "/api/suwayomi/manga/7/library", body);
        EXPECT_EQ(m["cover"], "/api/suwayomi/image?path=/api/v1/manga/7/thumbnail");
        const auto docs = server_.documents();
        ASSERT_EQ(docs.size(), 2u) << body;
        EXPECT_EQ(docs[0]["variables"]["on"], want) << body;
        EXPECT_EQ(testing::FakeSuwayomi::field_of(docs[1]["query"]), "manga");
    }
}

TEST_F(ComicRoutes, AServerThatIsDownAnswers502WithTheClientsSentence) {
    point_at("http://127.0.0.1:1");
    for (const char* target : {"/api/suwayomi/stores", "/api/suwayomi/library", "/api/suwayomi/manga/3/chapters",
                               "/api/suwayomi/chapter/3/pages"}) {
        const auto r = send("GET", target);
        EXPECT_EQ(r.status, 502) << target;
        EXPECT_EQ(detail(r),
                  "Suwayomi isn't running at http://127.0.0.1:1. Start the Suwayomi server, or check its address in "
                  "Settings.")
            << target;
    }
}

std::string sha1_hex(const std::string& text) {
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
    std::string hex;
    char pair[3];
    for (unsigned char b : d) {
        std::snprintf(pair, sizeof pair, "%02x", b);
        hex += pair;
    }
    return hex;
}

TEST_F(ComicRoutes, ImagesPassOnlyAsImagesAndCoversAreCachedOnce) {
    const fs::path covers = config_.data_dir / "suwayomi" / "covers";
    EXPECT_EQ(send("GET", "/api/suwayomi/image?path=https://evil/x.png").status, 400);
    EXPECT_EQ(detail(send("GET", "/api/suwayomi/image?path=http://x")), "Only images from the Suwayomi server are shown.");
    EXPECT_EQ(send("GET", "/api/suwayomi/image").status, 422);

    // Active or unknown content never passes, and nothing is cached.
    for (const char* type : {"text/html", "image/svg+xml", "application/octet-stream"}) {
        server_.peer().on("GET", "/api/v1/manga/9/thumbnail", Reply::text("<script>x</script>", type));
        const auto r = send("GET", "/api/suwayomi/image?path=/api/v1/manga/9/thumbnail");
        EXPECT_EQ(r.status, 502) << type;
        EXPECT_EQ(detail(r), "Suwayomi sent something that isn't an image.") << type;
    }
    EXPECT_FALSE(fs::exists(covers) && !fs::is_empty(covers));

    server_.peer().clear_requests();
    server_.peer().on("GET", "/api/v1/manga/7/thumbnail", Reply::text("PNGDATA", "image/png; charset=x"));
    const std::string target = "/api/suwayomi/image?path=" + std::string("/api/v1/manga/7/thumbnail%3Fa%3D1");
    const auto first = send("GET", target);
    ASSERT_EQ(first.status, 200) << first.body_text();
    EXPECT_EQ(first.body_text(), "PNGDATA");
    EXPECT_EQ(first.headers.get("content-type"), "image/png");
    EXPECT_EQ(first.headers.get("cache-control"), "private, max-age=3600");
    EXPECT_EQ(first.headers.get("x-content-type-options"), "nosniff");
    EXPECT_EQ(first.headers.get("content-security-policy"), "default-src 'none'");
    const auto second = send("GET", target);
    ASSERT_EQ(second.status, 200);
    EXPECT_EQ(second.headers.get("content-type"), "image/jpeg");
    EXPECT_EQ(second.headers.get("cache-control"), "private, max-age=86400");
    EXPECT_EQ(second.headers.get("x-content-type-options"), "nosniff");
    EXPECT_EQ(server_.peer().requests_to("/api/v1/manga/7/thumbnail").size(), 1u);
    EXPECT_TRUE(fs::is_regular_file(covers / (sha1_hex("/api/v1/manga/7/thumbnail?a=1") + ".img")));

    // A page is fetched every time and never cached; a failure names the status.
    server_.peer().on("GET", "/api/v1/page/1", Reply::text("JPG", "image/jpeg"));
    send("GET", "/api/suwayomi/image?path=/api/v1/page/1");
    EXPECT_EQ(send("GET", "/api/suwayomi/image?path=/api/v1/page/1").body_text(), "JPG");
    EXPECT_EQ(server_.peer().requests_to("/api/v1/page/1").size(), 2u);
    EXPECT_EQ(std::distance(fs::directory_iterator(covers), {}), 1);
    EXPECT_EQ(detail(send("GET", "/api/suwayomi/image?path=/api/v1/page/404")), "Suwayomi answered 404 for an image.");
}

TEST_F(ComicRoutes, TheFileRouteServesPagesInsideTheDownloadRootOnly) {
    const fs::path chapter = downloads_ / "S" / "Chapter 1";
    fs::create_directories(chapter);
    std::ofstream(chapter / "001.jpg") << "JPEG";
    std::ofstream(chapter / "notes.html") << "<b>";
    const fs::path outside = base_ / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "secret.jpg") << "SECRET";
    fs::create_symlink(outside / "secret.jpg", chapter / "002.jpg");
    fs::create_symlink(outside, downloads_ / "S" / "away");
    fs::create_directories(base_ / "dl-other");
    std::ofstream(base_ / "dl-other" / "x.jpg") << "NEAR";

    const auto ok = send("GET", comic_api::file_address((chapter / "001.jpg").string()));
    ASSERT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body_text(), "JPEG");
    EXPECT_EQ(ok.headers.get("x-content-type-options"), "nosniff");
    const auto dotted = send("GET", comic_api::file_address((chapter / ".." / "Chapter 1" / "001.jpg").string()));
    EXPECT_EQ(dotted.status, 200);

    for (const fs::path& p : {fs::path("/etc/passwd"), chapter / "002.jpg", downloads_ / "S" / "away" / "secret.jpg",
                              chapter / ".." / ".." / ".." / "outside" / "secret.jpg", chapter, chapter / "003.jpg",
                              chapter / "notes.html", base_ / "dl-other" / "x.jpg"}) {
        const auto r = send("GET", comic_api::file_address(p.string()));
        EXPECT_EQ(r.status, 404) << p;
        EXPECT_EQ(detail(r), "Page not found.") << p;
    }
    EXPECT_EQ(send("GET", "/api/suwayomi/file").status, 422);
}

class ComicRatings : public testing::ComicFixture {
protected:
    void SetUp() override {
        ComicFixture::SetUp();
        ::setenv("KELVO_ANILIST_URL", anilist_.base_url().c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("KELVO_ANILIST_URL");
        ComicFixture::TearDown();
    }
    fs::path ratings() const { return config_.data_dir / "suwayomi" / "ratings.json"; }
    static double now() {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    }
    testing::FakeAniList anilist_;
};

TEST_F(ComicRatings, ParallelLookupsKeepEveryEntry) {
    std::vector<std::pair<std::string, std::string>> requests;
    for (int i = 0; i < 20; ++i) requests.emplace_back("GET", "/api/suwayomi/rating?title=Series%20" + std::to_string(i));
    for (const auto& r : send_together(requests)) {
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body_text(), R"({"found":false})");
    }
    const Json cache = Json::parse(testing::read_file(ratings()));
    EXPECT_EQ(cache.size(), 20u);
    EXPECT_EQ(cache["series 7"]["rating"], Json({{"found", false}}));

    // Other spellings share the entry and answer from the file.
    anilist_.peer().clear_requests();
    EXPECT_EQ(send_json("GET", "/api/suwayomi/rating?title=%20%20SERIES%207%20"), Json({{"found", false}}));
    EXPECT_TRUE(anilist_.peer().requests().empty());
    EXPECT_EQ(detail(send("GET", "/api/suwayomi/rating?title=%20%20")), "Which series?");
    EXPECT_EQ(send("GET", "/api/suwayomi/rating").status, 422);
}

TEST_F(ComicRatings, StaleEntriesAreLookedUpAgainAndKeptWhenAniListIsDown) {
    const double t = now();
    const Json cached = {{"fresh", {{"at", t - 604790}, {"rating", {{"found", true}, {"title", "F"}}}}},
                         {"old", {{"at", t - 604800}, {"rating", {{"found", true}, {"title", "O"}}}}},
                         {"ancient", {{"rating", {{"found", true}, {"title", "A"}}}}}};
    suwayomi::save_record(ratings(), cached);
    EXPECT_EQ(send_json("GET", "/api/suwayomi/rating?title=Fresh")["title"], "F");
    EXPECT_TRUE(anilist_.peer().requests().empty());

    anilist_.answer(Reply::text("down", "text/plain", 500));
    const std::string before = testing::read_file(ratings());
    EXPECT_EQ(send_json("GET", "/api/suwayomi/rating?title=ancient")["title"], "A");
    EXPECT_EQ(testing::read_file(ratings()), before);
    const auto never = send("GET", "/api/suwayomi/rating?title=Never");
    EXPECT_EQ(never.status, 502);
    EXPECT_EQ(detail(never), "AniList didn't answer (HTTPStatusError).");

    anilist_.answer_media(Json::array({{{"title", {{"english", "Old One"}}}, {"synonyms", Json::array()},
                                        {"averageScore", 81}}}));
    EXPECT_EQ(send_json("GET", "/api/suwayomi/rating?title=OLD")["title"], "Old One");
    const Json after = Json::parse(testing::read_file(ratings()));
    EXPECT_EQ(after.begin().key(), "fresh");
    EXPECT_EQ(std::next(after.begin()).key(), "old");
    EXPECT_GT(after["old"]["at"].get<double>(), t - 10);
    EXPECT_EQ(after["ancient"], cached["ancient"]);
}

}  // namespace
}  // namespace kelvo
