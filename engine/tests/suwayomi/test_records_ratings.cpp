// Record files on disk, and the AniList rating lookup against a fake AniList.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "fake_suwayomi.hpp"
#include "suwayomi/suwayomi.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace suwa = kelvo::suwayomi;
using suwa::Json;
using kelvo::testing::FakeAniList;
using kelvo::testing::Reply;
using kelvo::testing::read_file;
using kelvo::testing::run_loop;
using kelvo::testing::TempDir;

TEST(SuwayomiRecords, WrittenFormAndRoundTrip) {
    TempDir dir;
    fs::path file = dir.path() / "new" / "downloads.json";
    Json record = Json::parse(R"({"t":"나 혼자","n":8.0})");
    suwa::save_record(file, record);
    EXPECT_EQ(read_file(file), "{\n \"t\": \"나 혼자\",\n \"n\": 8.0\n}");
    EXPECT_EQ(suwa::load_record(file), record);

    Json nested = Json::parse(R"({"b":{"z":[1,{"x":null}],"a":[]},"a":{},"c":"\u0001\"\\"})");
    suwa::save_record(file, nested);
    EXPECT_EQ(read_file(file), "{\n \"b\": {\n  \"z\": [\n   1,\n   {\n    \"x\": null\n   }\n  ],\n  \"a\": []\n },\n"
                          " \"a\": {},\n \"c\": \"\\u0001\\\"\\\\\"\n}");
    EXPECT_EQ(suwa::load_record(file).dump(), nested.dump());

    suwa::save_record(file, Json::object());
    EXPECT_EQ(read_file(file), "{}");
    // Only the record is left in the folder: no temporary survives a save.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST(SuwayomiRecords, UnusableFilesLoadEmpty) {
    TempDir dir;
    auto with = [&](const std::string& name, const std::string& bytes) {
        std::ofstream(dir.path() / name, std::ios::binary) << bytes;
        return dir.path() / name;
    };
    EXPECT_EQ(suwa::load_record(dir.path() / "missing.json"), Json::object());
    EXPECT_EQ(suwa::load_record(with("empty.json", "")), Json::object());
    EXPECT_EQ(suwa::load_record(with("broken.json", "{\"a\":")), Json::object());
    EXPECT_EQ(suwa::load_record(with("latin1.json", "{\"a\":\"caf\xE9\"}")), Json::object());
    EXPECT_EQ(suwa::load_record(dir.path()), Json::object());
    EXPECT_EQ(suwa::load_record(with("list.json", "[1, 2]")), Json::parse("[1,2]"));
}

TEST(SuwayomiRatings, FoldingAndChoice) {
    EXPECT_EQ(suwa::fold_title("Return of the Hero: Part 2!"), "return of the hero part 2");
    EXPECT_EQ(suwa::fold_title("Ragnarök"), "ragnar k");
    EXPECT_EQ(suwa::fold_title("나 혼자만 레벨업"), "");
    EXPECT_EQ(suwa::fold_title(std::nullopt), "");

    auto candidate = [](int id, Json english, Json synonyms = nullptr) {
        return Json{{"id", id}, {"title", {{"romaji", nullptr}, {"english", english}, {"native", nullptr}}},
                    {"synonyms", synonyms}};
    };
    Json media = Json::array({candidate(1, "The Blade Keeper: Origins"), candidate(2, "THE BLADE KEEPER"),
                              candidate(3, "The Blade Keeper"), candidate(4, "Other", Json::array({"Night Gate"}))});
    EXPECT_EQ((*suwa::best_match("the-blade keeper!", media))["id"], 2);
    EXPECT_EQ((*suwa::best_match("the-blade keeper!", media))["exact"], true);
    EXPECT_EQ((*suwa::best_match("night gate", media))["id"], 4);
    EXPECT_EQ((*suwa::best_match("no such title", media))["id"], 1);
    EXPECT_EQ((*suwa::best_match("no such title", media))["exact"], false);
    EXPECT_EQ((*suwa::best_match("나 혼자", Json::array({candidate(5, "나 혼자")})))["exact"], false);
    EXPECT_FALSE(suwa::best_match("x", Json::array()).has_value());
}

class AniListLookup : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("KELVO_ANILIST_URL", anilist.base_url().c_str(), 1); }
    void TearDown() override { ::unsetenv("KELVO_ANILIST_URL"); }

    std::string failure(const std::string& title = "x") {
        try {
            run_loop(suwa::anilist_rating(title));
        } catch (const suwa::SuwayomiError& e) {
            return e.what();
        }
        return "no failure";
    }

    FakeAniList anilist;
};

TEST_F(AniListLookup, RecordFromTheChosenCandidate) {
    anilist.answer_media(Json::parse(R"([
      {"id":1,"siteUrl":"https://a/1","averageScore":90,"title":{"english":"The Blade Keeper: Origins"}},
      {"id":2,"siteUrl":"https://a/2","averageScore":72,"meanScore":80,"popularity":1200,"favourites":null,
       "chapters":null,"countryOfOrigin":"KR","title":{"romaji":"Blade","english":"THE BLADE KEEPER"}}])"));
    Json rating = run_loop(suwa::anilist_rating("the-blade keeper!"));
    EXPECT_EQ(rating.dump(), R"({"found":true,"exact":true,"url":"https://a/2","title":"THE BLADE KEEPER",)"
                             R"("score":7.2,"popularity":1200,"favourites":0,"chapters":null,"country":"KR"})");
    auto sent = anilist.peer().requests().at(0);
    Json body = Json::parse(sent.body);
    EXPECT_EQ(body["query"], suwa::ANILIST_QUERY);
    EXPECT_EQ(body["variables"].dump(), R"({"q":"the-blade keeper!"})");
    EXPECT_TRUE(suwa::ANILIST_QUERY.starts_with("\nquery($q: String) {\n  Page(perPage: 5) {\n"));

    anilist.answer_media(Json::parse(R"([{"averageScore":0,"meanScore":85,"title":{"romaji":"Roma"}}])"));
    EXPECT_EQ(run_loop(suwa::anilist_rating("zzz")).dump(),
              R"({"found":true,"exact":false,"url":"","title":"Roma","score":8.5,"popularity":0,"favourites":0,)"
              R"("chapters":null,"country":""})");
    anilist.answer_media(Json::parse(R"([{"averageScore":null,"title":null}])"));
    EXPECT_EQ(run_loop(suwa::anilist_rating("zzz"))["score"], nullptr);
    EXPECT_EQ(run_loop(suwa::anilist_rating("zzz"))["title"], "");
    anilist.answer_media(Json::array());
    EXPECT_EQ(run_loop(suwa::anilist_rating("zzz")).dump(), R"({"found":false})");
}

TEST_F(AniListLookup, FailuresNameTheirKind) {
    anilist.answer(Reply::json("{}", 500));
    EXPECT_EQ(failure(), "AniList didn't answer (HTTPStatusError).");
    anilist.answer(Reply::text("not json"));
    EXPECT_EQ(failure(), "AniList didn't answer (DecodingError).");
    anilist.answer(Reply::json(R"({"data":{"Page":{}}})"));
    EXPECT_EQ(failure(), "AniList didn't answer (MissingMember).");
    anilist.answer(Reply::json(R"({"data":null})"));
    EXPECT_EQ(failure(), "AniList didn't answer (WrongType).");
    // Redirects are not followed: the 302 itself is the answer, and it holds no JSON.
    anilist.answer(Reply::redirect("/elsewhere"));
    EXPECT_EQ(failure(), "AniList didn't answer (DecodingError).");
    ::setenv("KELVO_ANILIST_URL", "http://127.0.0.1:1", 1);
    EXPECT_EQ(failure(), "AniList didn't answer (ConnectError).");
    ::setenv("KELVO_ANILIST_URL", "http://example.com", 1);
    EXPECT_EQ(failure(), "KELVO_ANILIST_URL must be an https address, or an http address on 127.0.0.1 or localhost.");
}

}  // namespace
