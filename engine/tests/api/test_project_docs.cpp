// Pure project document helpers: busy test, review exemption, folder names, layout conversion, renumbering
// and the reset after a panel change.
#include <gtest/gtest.h>

#include <regex>

#include "api/project_docs.hpp"
#include "httpd/http.hpp"

namespace kelvo::api {
namespace {

using models::Chapter;
using models::Project;

bool write_of(const std::string& method, const std::string& path) {
    httpd::Request r;
    r.path = path;
    return is_project_write(method, r.segments());
}

bool review_of(const Json& doc, const std::string& method, const std::string& path) {
    httpd::Request r;
    r.path = path;
    return under_review(doc, method, r.segments());
}

TEST(BusyTest, RunningJobsAndMatchingMakeAProjectBusy) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {R"({"production_status":"running"})", true},
        {R"({"production_status":"matching"})", true},
        {R"({"production_status":"complete","chapters":[{"status":"analyzed"},{"status":"draft"}]})", false},
        {R"({"production_status":"error","chapters":[{"status":"error","match_state":"idle"}]})", false},
        {R"({"production_status":"idle","chapters":[{"status":"draft","match_state":"matching"}]})", true},
        {R"({"chapters":[{"status":"voicing"}]})", true},
        {R"({"chapters":[{}]})", false},
        {R"({"chapters":"x","production_status":5})", false},
        {R"({})", false},
    };
    for (const auto& [doc, expected] : cases) {
        SCOPED_TRACE(doc);
        EXPECT_EQ(busy(Json::parse(doc)), expected);
    }
}

TEST(ReviewExemption, OnlyThePutOfTheScriptTheRunWaitsFor) {
    const Json waiting_script = Json::parse(R"({"autopilot":{"waiting":{"stage":"script","chapter_id":"c1"}}})");
    const Json waiting_story = Json::parse(R"({"autopilot":{"waiting":{"stage":"analyze","chapter_id":"c1"}}})");
    struct Case {
        Json doc;
        std::string method, path;
        bool expected;
    };
    const std::vector<Case> cases = {
        {waiting_script, "PUT", "/api/projects/p/chapters/c1/script", true},
        {waiting_script, "PUT", "/api/projects/p/chapters/c1/script/", true},
        {waiting_script, "PUT", "/api/projects/p/chapters/c2/script", false},
        {waiting_script, "POST", "/api/projects/p/chapters/c1/script", false},
        {waiting_script, "PUT", "/api/projects/p/chapters/c1/script/import", false},
        {waiting_story, "PUT", "/api/projects/p/chapters/c1/script", false},
        {Json::object(), "PUT", "/api/projects/p/chapters/c1/script", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        EXPECT_EQ(review_of(c.doc, c.method, c.path), c.expected);
    }
}

TEST(ProjectWrite, ChangingMethodsBelowOneProject) {
    const std::vector<std::tuple<std::string, std::string, bool>> cases = {
        {"POST", "/api/projects", false},     {"POST", "/api/projects/", false},
        {"PATCH", "/api/projects/p1/", true}, {"DELETE", "/api/projects/p1/chapters/c", true},
        {"GET", "/api/projects/p1", false},   {"OPTIONS", "/api/projects/p1", false},
        {"PUT", "/api/project/p1", false},    {"PUT", "/x/api/projects/p1", false},
    };
    for (auto [method, path, expected] : cases) {
        SCOPED_TRACE(method + " " + path);
        EXPECT_EQ(write_of(method, path), expected);
    }
}

TEST(FolderNames, OnlyOnePlainComponent) {
    for (std::string_view id : {"p1", "a.b", "...", "-x"}) EXPECT_TRUE(names_folder(id)) << id;
    for (std::string_view id : std::vector<std::string_view>{"", ".", "..", "a/b", "a\\b", "c:", {"a\0b", 3}}) {
        EXPECT_FALSE(names_folder(id)) << id;
    }
}

TEST(LayoutConversion, OlderSingleChapterDocumentBecomesOneChapter) {
    const Json old = Json::parse(R"({"id":"p1","title":"Old","panels":[],"junk":1,"status":"voiced",
        "analysis":{"story_summary":"S","characters":[]}})");
    const Json doc = migrate_doc(old);
    std::vector<std::string> keys;
    for (const auto& [k, v] : doc.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "genre_module", "voice", "tts_model", "cast",
                                              "story_so_far", "chapters", "created_at", "updated_at"}));
    EXPECT_EQ(doc["title"], "Old");
    EXPECT_EQ(doc["voice"], "onyx");
    EXPECT_EQ(doc["tts_model"], "tts-1-hd");
    EXPECT_EQ(doc["story_so_far"], "S");
    EXPECT_EQ(doc["cast"], Json::array());
    ASSERT_EQ(doc["chapters"].size(), 1u);
    const Json& ch = doc["chapters"][0];
    EXPECT_TRUE(std::regex_match(ch["id"].get<std::string>(),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_EQ(ch["number"], 1);
    EXPECT_EQ(ch["title"], "Chapter 1");
    EXPECT_EQ(ch["status"], "voiced");
    EXPECT_EQ(ch["analysis"], old["analysis"]);
    EXPECT_TRUE(ch["error"].is_null());

    // A null title is taken as it is; only an absent one gets the default.
    EXPECT_TRUE(migrate_doc(Json::parse(R"({"id":"p","title":null})"))["title"].is_null());
    EXPECT_EQ(migrate_doc(Json::parse(R"({"id":"p","analysis":{}})"))["story_so_far"], "");
    const Json current = Json::parse(R"({"id":"p","chapters":[]})");
    EXPECT_EQ(migrate_doc(current), current);
    EXPECT_THROW(migrate_doc(Json::parse(R"({"title":"no id"})")), std::exception);
}

Chapter chapter(std::int64_t number, std::string title) {
    Chapter c;
    c.number = number;
    c.title = std::move(title);
    return c;
}

TEST(Renumbering, NumbersFollowOldOrderAndDefaultTitlesFollowNumbers) {
    Project p;
    p.chapters = {chapter(9, ""), chapter(2, "Chapter 2"), chapter(5, "Mine"), chapter(4, "Chapter 04"),
                  chapter(4, "chapter 4")};
    renumber(p);
    std::vector<std::pair<std::int64_t, std::string>> got;
    for (const auto& c : p.chapters) got.emplace_back(c.number, c.title);
    // List order stays; numbers go by old number, ties in list order.
    EXPECT_EQ(got, (std::vector<std::pair<std::int64_t, std::string>>{
                       {5, ""}, {1, "Chapter 1"}, {4, "Mine"}, {2, "Chapter 04"}, {3, "chapter 4"}}));
}

TEST(Resequence, StableSortThenOneToN) {
    Chapter c;
    for (auto [order, name] : std::vector<std::pair<int, std::string>>{{3, "a"}, {1, "b"}, {1, "c"}, {7, "d"}}) {
        models::Panel panel;
        panel.order = order;
        panel.filename = name;
        c.panels.push_back(panel);
        models::RawPage page;
        page.order = order;
        page.filename = name;
        c.raw_pages.push_back(page);
    }
    resequence(c);
    resequence_pages(c);
    std::string panels, pages;
    for (const auto& p : c.panels) panels += p.filename + std::to_string(p.order);
    for (const auto& p : c.raw_pages) pages += p.filename + std::to_string(p.order);
    EXPECT_EQ(panels, "b1c2a3d4");
    EXPECT_EQ(pages, "b1c2a3d4");
}

TEST(ForgetMatches, ResetsWorkButKeepsPanelsPagesAndProgress) {
    Chapter c;
    c.status = "rendered";
    c.progress = 70;
    c.panels.resize(2);
    c.panels[0].match = models::PanelMatch{};
    c.raw_pages.resize(1);
    c.analysis = models::Analysis{};
    c.segments.resize(3);
    c.video = models::VideoInfo{};
    c.export_path = "x.mp4";
    c.match_state = "done";
    c.cloud_panel_keys = {"k"};
    c.error = "old";
    forget_matches(c);
    EXPECT_EQ(c.status, "draft");
    EXPECT_EQ(c.match_state, "idle");
    EXPECT_EQ(c.progress, 70);
    EXPECT_EQ(c.panels.size(), 2u);
    EXPECT_EQ(c.raw_pages.size(), 1u);
    EXPECT_FALSE(c.panels[0].match || c.analysis || c.video || c.error);
    EXPECT_TRUE(c.segments.empty() && c.cloud_panel_keys.empty() && c.export_path.empty());
}

TEST(Placeholder, OnlyAnUntouchedDraft) {
    Chapter empty;
    EXPECT_TRUE(is_placeholder(empty));
    Chapter with_pages;
    with_pages.raw_pages.resize(1);
    EXPECT_FALSE(is_placeholder(with_pages));
    Chapter failed;
    failed.status = "error";
    EXPECT_FALSE(is_placeholder(failed));
}

TEST(SegmentOrder, PanelOrderThenFirstOfTheListThenZero) {
    models::ScriptSegment s;
    s.panel_order = 0;
    s.panel_orders = {5};
    EXPECT_EQ(seg_order(s), 0);
    s.panel_order.reset();
    s.panel_orders = {4, 2};
    EXPECT_EQ(seg_order(s), 4);
    s.panel_orders.clear();
    EXPECT_EQ(seg_order(s), 0);
}

}  // namespace
}  // namespace kelvo::api
