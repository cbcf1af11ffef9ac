#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "comic_api/comic_api.hpp"
#include "comic_fixture.hpp"
#include "suwayomi/suwayomi.hpp"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::Reply;

Json chapter(int id, double number, Json page_count) {
    return {{"id", id},          {"name", "Gate " + std::to_string(id)}, {"chapterNumber", number},
            {"uploadDate", "0"}, {"pageCount", std::move(page_count)},  {"scanlator", nullptr},
            {"sourceOrder", id}, {"isRead", false},                     {"isDownloaded", false},
            {"realUrl", nullptr}};
}

class ComicDownloads : public testing::ComicFixture {
protected:
    void SetUp() override {
        ComicFixture::SetUp();
        server_.on_field("manga", Json{{"manga", {{"id", 1}, {"title", "Blade Keeper"}, {"status", "ONGOING"}}}});
        server_.on_field("chapters", Json{{"chapters", {{"nodes", {chapter(5, 1, 3), chapter(6, 2, nullptr),
                                                                   chapter(7, 3, 0)}}}}});
        server_.chapter_pages(3);
    }
    Json jobs() { return send_json("GET", "/api/suwayomi/downloads"); }
    bool settled(std::size_t count) {
        const Json list = jobs();
        if (list.size() < count) return false;
        for (const auto& j : list)
            if (j["state"] == "queued" || j["state"] == "downloading") return false;
        return true;
    }
    fs::path record() const { return config_.data_dir / "suwayomi" / "downloads.json"; }
};

TEST_F(ComicDownloads, ChaptersQueueOnceAndLandInOrder) {
    EXPECT_EQ(send_json("POST", "/api/suwayomi/downloads", R"({"manga_id":1,"chapter_ids":[]})"), Json({{"queued", 0}}));
    EXPECT_EQ(send("POST", "/api/suwayomi/downloads", R"({"manga_id":1})").status, 422);
    EXPECT_EQ(send_json("POST", "/api/suwayomi/downloads", R"({"manga_id":1,"chapter_ids":[5,5,6,99]})"),
              Json({{"queued", 2}}));
    EXPECT_EQ(send_json("POST", "/api/suwayomi/downloads", R"({"manga_id":1,"chapter_ids":[6]})"), Json({{"queued", 0}}));
    Json first = jobs();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0]["chapter_id"], 5);
    EXPECT_EQ(first[0]["total"], 3);
    EXPECT_EQ(first[1]["total"], 0);
    EXPECT_EQ(first[1]["manga_title"], "Blade Keeper");
    EXPECT_EQ(first[1]["name"], "Gate 6");

    ASSERT_TRUE(run_until([&] { return settled(2); }));
    const Json done = jobs();
    for (const auto& j : done) {
        EXPECT_EQ(j["state"], "done") << j.dump();
        EXPECT_EQ(j["done"], 3);
        EXPECT_EQ(j["total"], 3);
    }
    const fs::path folder5 = downloads_ / "Blade Keeper" / "Chapter 1 - Gate 5";
    EXPECT_EQ(done[0]["folder"], folder5.string());
    const Json rec = Json::parse(testing::read_file(record()));
    EXPECT_EQ(rec["5"].dump(), Json({{"folder", folder5.string()}, {"pages", 3}, {"manga_id", 1},
                                     {"manga_title", "Blade Keeper"}, {"name", "Gate 5"}})
                                   .dump());

    // The chapter list joins the record, the job table and the disk.
    const Json list = send_json("GET", "/api/suwayomi/manga/1/chapters?refresh=false");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["downloaded"], true);
    EXPECT_EQ(list[0]["files"].size(), 3u);
    EXPECT_EQ(list[0]["job"]["state"], "done");
    EXPECT_EQ(list[0]["folder"], folder5.string());
    EXPECT_EQ(list[2]["downloaded"], false);
    EXPECT_TRUE(list[2]["job"].is_null());
    EXPECT_FALSE(list[2].contains("folder"));

    // Pages of a downloaded chapter are local files the file route serves.
    const Json pages = send_json("GET", "/api/suwayomi/chapter/5/pages");
    EXPECT_EQ(pages["local"], true);
    ASSERT_EQ(pages["pages"].size(), 3u);
    for (const auto& p : pages["pages"]) EXPECT_NE(p.get<std::string>().find("%2F"), std::string::npos);
    const auto page = send("GET", pages["pages"][0].get<std::string>());
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body_text(), "page 1");

    // Downloaded chapters are skipped until their files are gone.
    EXPECT_EQ(send_json("POST", "/api/suwayomi/downloads", R"({"manga_id":1,"chapter_ids":[5,6]})"), Json({{"queued", 0}}));
    fs::remove_all(folder5);
    const Json remote = send_json("GET", "/api/suwayomi/chapter/5/pages");
    EXPECT_EQ(remote["local"], false);
    EXPECT_EQ(remote["pages"][0], "/api/suwayomi/image?path=/pages/1");
    EXPECT_EQ(send_json("POST", "/api/suwayomi/downloads", R"({"manga_id":1,"chapter_ids":[5,6]})"), Json({{"queued", 1}}));
    ASSERT_TRUE(run_until([&] { return settled(2); }));
    EXPECT_TRUE(fs::is_regular_file(folder5 / "003.jpg"));
}

TEST_F(ComicDownloads, AFailedChapterShowsItsErrorAndTheWorkerGoesOn) {
    server_.on_field("fetchChapterPages", Json{{"fetchChapterPages", {{"pages", Json::array()}}}});
    EXPECT_EQ(send_json("POST", "/api/suwayomi/downloads", R"({"manga_id":1,"chapter_ids":[5]})"), Json({{"queued", 1}}));
    ASSERT_TRUE(run_until([&] { return settled(1); }));
    Json j = jobs()[0];
    EXPECT_EQ(j["state"], "error");
    EXPECT_EQ(j["error"], "The source returned no pages for this chapter.");
    EXPECT_FALSE(fs::exists(record()));

    // Queued again at once, it starts afresh and lands.
    server_.chapter_pages(3);
    server_.peer().on("GET", "/pages/2", Reply::text("page 2", "image/png"));
    EXPECT_EQ(send_json("POST", "/api/suwayomi/downloads", R"({"manga_id":1,"chapter_ids":[5]})"), Json({{"queued", 1}}));
    j = jobs()[0];
    EXPECT_EQ(j["error"], "");
    EXPECT_EQ(j["done"], 0);
    ASSERT_TRUE(run_until([&] { return settled(1); }));
    EXPECT_EQ(jobs()[0]["state"], "done");
    EXPECT_TRUE(fs::is_regular_file(downloads_ / "Blade Keeper" / "Chapter 1 - Gate 5" / "002.png"));

    // A server that is down refuses the request; nothing is queued.
    point_at("http://127.0.0.1:1");
    EXPECT_EQ(send("POST", "/api/suwayomi/downloads", R"({"manga_id":1,"chapter_ids":[6]})").status, 502);
    EXPECT_EQ(jobs().size(), 1u);
}

TEST_F(ComicDownloads, AnUnreadableRecordCountsAsNothingDownloaded) {
    fs::create_directories(record().parent_path());
    std::ofstream(record()) << "{not json";
    const Json list = send_json("GET", "/api/suwayomi/manga/1/chapters?refresh=false");
    for (const auto& c : list) EXPECT_EQ(c["downloaded"], false);
    EXPECT_EQ(send_json("POST", "/api/suwayomi/downloads", R"({"manga_id":1,"chapter_ids":[6]})"), Json({{"queued", 1}}));
    ASSERT_TRUE(run_until([&] { return settled(1); }));
    const Json rec = Json::parse(testing::read_file(record()));
    EXPECT_EQ(rec.size(), 1u);
    EXPECT_TRUE(rec.contains("6"));
}

// A series or chapter named to climb out, or a link in the download folder that leads out: the chapter lands
// inside the download folder or fails with a sentence, and the user's folder beside it stays as it was.
TEST_F(ComicDownloads, HostileNamesAndLinksNeverReachFoldersOutsideTheDownloadFolder) {
    const fs::path mine = base_ / "victim";
    struct Case {
        std::string title;
        std::string chapter_name;
        bool link_series_out;
        std::string folder;  // below the download folder, when the chapter lands
    };
    const Case cases[] = {
        {".. .", "victim", false, "untitled/victim"},
        {"..", "victim", false, "untitled/victim"},
        {" . . ", "..", false, "untitled/untitled"},
        {"\uFF0E\uFF0E", "\u2024\u2024", false, "untitled/untitled"},
        {"Blade Keeper", "victim", true, ""},
    };
    int id = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title + " / " + c.chapter_name);
        fs::remove_all(downloads_);
        fs::remove_all(mine);
        fs::create_directories(mine);
        std::ofstream(mine / "notes.txt") << "mine";
        fs::create_directories(downloads_);
        if (c.link_series_out) fs::create_directory_symlink(base_, downloads_ / c.title);
        ++id;
        Json one = chapter(id, -1, 2);
        one["name"] = c.chapter_name;
        server_.on_field("manga", Json{{"manga", {{"id", 1}, {"title", c.title}}}});
        server_.on_field("chapters", Json{{"chapters", {{"nodes", {one}}}}});
        server_.chapter_pages(2);
        EXPECT_EQ(send_json("POST", "/api/suwayomi/downloads",
                            R"({"manga_id":1,"chapter_ids":[)" + std::to_string(id) + "]}"),
                  Json({{"queued", 1}}));
        ASSERT_TRUE(run_until([&] { return settled(1); }));
        Json job;
        for (const auto& j : jobs())
            if (j["chapter_id"] == id) job = j;
        if (c.folder.empty()) {
            EXPECT_EQ(job["state"], "error");
            EXPECT_EQ(job["error"], "The chapter folder " + (downloads_ / c.title / c.chapter_name).string() +
                                        " lies outside the download folder, so the chapter wasn't saved.");
        } else {
            EXPECT_EQ(job["state"], "done");
            EXPECT_EQ(job["folder"], (downloads_ / c.folder).string());
            EXPECT_TRUE(fs::is_regular_file(downloads_ / c.folder / "002.jpg"));
        }
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(mine)) left.push_back(e.path().filename().string());
        EXPECT_EQ(left, (std::vector<std::string>{"notes.txt"}));
        EXPECT_FALSE(fs::exists(base_ / "victim.part"));
    }
}

// A user's file at the chapter's folder name stays; the chapter lands beside it, and the record, the chapter
// list and the file route follow it there.
TEST_F(ComicDownloads, AChapterLandsBesideAUsersFileAndIsFoundThere) {
    const fs::path mine = downloads_ / "Blade Keeper" / "Chapter 1 - Gate 5";
    fs::create_directories(mine.parent_path());
    std::ofstream(mine) << "mine";
    EXPECT_EQ(send_json("POST", "/api/suwayomi/downloads", R"({"manga_id":1,"chapter_ids":[5]})"), Json({{"queued", 1}}));
    ASSERT_TRUE(run_until([&] { return settled(1); }));
    const fs::path landed = mine.string() + " (2)";
    EXPECT_EQ(jobs()[0]["state"], "done");
    EXPECT_EQ(jobs()[0]["folder"], landed.string());
    EXPECT_EQ(Json::parse(testing::read_file(record()))["5"]["folder"], landed.string());
    EXPECT_EQ(testing::read_file(mine), "mine");

    const Json list = send_json("GET", "/api/suwayomi/manga/1/chapters?refresh=false");
    EXPECT_EQ(list[0]["downloaded"], true);
    EXPECT_EQ(list[0]["files"], Json({(landed / "001.jpg").string(), (landed / "002.jpg").string(),
                                      (landed / "003.jpg").string()}));
    const Json pages = send_json("GET", "/api/suwayomi/chapter/5/pages");
    EXPECT_EQ(pages["local"], true);
    EXPECT_EQ(send("GET", pages["pages"][2].get<std::string>()).body_text(), "page 3");
}

// The chapters a kill would cut short are on disk before the first page is fetched, with the folder of the
// one in work; the next start shows them as failed and removes that folder's ".part".
TEST_F(ComicDownloads, ACutDownloadIsShownInterruptedAfterARestartAndLeavesNoPartFolder) {
    const fs::path folder = downloads_ / "Blade Keeper" / "Chapter 1 - Gate 5";
    const fs::path part = folder.string() + ".part";
    const fs::path unfinished = config_.data_dir / "suwayomi" / "unfinished.json";
    struct Seen {
        std::mutex mutex;
        std::string note;
        bool part_there = false;
    };
    auto seen = std::make_shared<Seen>();
    server_.peer().on("GET", "/pages/1", [seen, part, unfinished](const testing::RecordedRequest&) {
        std::lock_guard lock(seen->mutex);
        if (seen->note.empty()) {
            seen->note = testing::read_file(unfinished);
            seen->part_there = fs::is_directory(part);
        }
        return Reply::text("page 1", "image/jpeg");
    });
    EXPECT_EQ(send_json("POST", "/api/suwayomi/downloads", R"({"manga_id":1,"chapter_ids":[5,6]})"),
              Json({{"queued", 2}}));
    ASSERT_TRUE(run_until([&] { return settled(2); }));
    // A job shows its end only once it is no longer noted as unfinished.
    EXPECT_EQ(testing::read_file(unfinished), "{}");
    std::string note;
    {
        std::lock_guard lock(seen->mutex);
        note = seen->note;
        EXPECT_TRUE(seen->part_there);
    }
    const Json noted = Json::parse(note, nullptr, false);
    ASSERT_TRUE(noted.is_object()) << note;
    EXPECT_EQ(noted["5"]["state"], "downloading");
    EXPECT_EQ(noted["5"]["folder"], folder.string());
    EXPECT_EQ(noted["6"]["state"], "queued");
    EXPECT_FALSE(noted["6"].contains("folder"));

    // A kill at that moment leaves that note and the ".part" folder; the engine starts again.
    std::ofstream(unfinished, std::ios::trunc) << note;
    fs::create_directories(part);
    std::ofstream(part / "001.jpg") << "page 1";
    std::ofstream(part / suwayomi::CHAPTER_MARK) << R"({"manga_id": 1, "chapter_id": 5})";
    app_.reset();
    open_store();
    run(app().run_startup());

    EXPECT_FALSE(fs::exists(part));
    EXPECT_TRUE(fs::is_regular_file(folder / "003.jpg"));
    EXPECT_FALSE(fs::exists(unfinished));
    const Json after = jobs();
    ASSERT_EQ(after.size(), 2u);
    for (const auto& j : after) {
        EXPECT_EQ(j["state"], "error");
        EXPECT_EQ(j["error"], "The engine stopped before this chapter was downloaded. Queue it again.");
        EXPECT_EQ(j["manga_title"], "Blade Keeper");
    }
    EXPECT_EQ(after[0]["chapter_id"], 5);
    EXPECT_EQ(after[1]["chapter_id"], 6);
    EXPECT_EQ(after[1]["name"], "Gate 6");
    // An interrupted chapter is queued again like any failed one.
    fs::remove_all(folder);
    EXPECT_EQ(send_json("POST", "/api/suwayomi/downloads", R"({"manga_id":1,"chapter_ids":[5]})"),
              Json({{"queued", 1}}));
}

}  // namespace
}  // namespace kelvo
