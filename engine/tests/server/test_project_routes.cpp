// The project and chapter routes over a real store: bodies, numbering, placeholders, folders, listing.
#include <gtest/gtest.h>

#include "api_fixture.hpp"
#include "httpd/json.hpp"
#include "models/models.hpp"
#include "server/project_answers.hpp"

namespace kelvo::server {
namespace {

namespace fs = std::filesystem;
using testing::ApiFixture;
using testing::Json;

class ProjectRoutes : public ApiFixture {
protected:
    std::string create(const std::string& title = "Demo") {
        return send_json("POST", "/api/projects", Json{{"title", title}}.dump())["id"];
    }
    static std::string numbers_and_titles(const Json& project) {
        std::string out;
        for (const auto& c : project["chapters"]) {
            out += std::to_string(c["number"].get<int>()) + ":" + c["title"].get<std::string>() + ",";
        }
        return out;
    }
};

TEST_F(ProjectRoutes, CreateStripsTheTitleAndStartsWithOnePlaceholder) {
    const Json p = send_json("POST", "/api/projects", R"({"title":"  Demo  "})");
    EXPECT_EQ(p["title"], "Demo");
    EXPECT_EQ(p["genre_module"], "A");
    ASSERT_EQ(p["chapters"].size(), 1u);
    EXPECT_EQ(p["chapters"][0]["number"], 1);
    EXPECT_EQ(p["chapters"][0]["title"], "Chapter 1");
    EXPECT_EQ(p["chapters"][0]["status"], "draft");
    EXPECT_EQ(stored(p["id"])["title"], "Demo");

    const std::vector<std::pair<std::string, int>> bodies = {
        {Json{{"title", std::string(160, 'x')}}.dump(), 200},
        {Json{{"title", std::string(161, 'x')}}.dump(), 422},
        {R"({"title":"   "})", 422},
        {R"({"title":"a","genre_module":"B"})", 422},
        {R"({})", 422},
        {"", 422},
        {"{not json", 422},
    };
    for (const auto& [body, status] : bodies) {
        SCOPED_TRACE(body);
        EXPECT_EQ(send("POST", "/api/projects", body).status, status);
    }
    const auto problems = Json::parse(send("POST", "/api/projects", "").body_text());
    EXPECT_EQ(problems["detail"][0]["loc"], Json::parse(R"(["body"])"));
}

TEST_F(ProjectRoutes, BulkAddReplacesPlaceholdersAndDeleteRenumbers) {
    const std::string pid = create();
    const std::string first = send_json("GET", "/api/projects/" + pid)["chapters"][0]["id"];
    fs::create_directories(config_.storage_dir / pid / first / "panels");

    Json p = send_json("POST", "/api/projects/" + pid + "/chapters/bulk",
                       R"({"chapters":[{"title":"Ep A"},{"title":"Ep B","genre_module":"C"},{"title":""}]})");
    EXPECT_EQ(numbers_and_titles(p), "1:Ep A,2:Ep B,3:Chapter 3,");
    EXPECT_EQ(p["chapters"][0]["genre_module"], "A");
    EXPECT_EQ(p["chapters"][1]["genre_module"], "C");
    EXPECT_FALSE(fs::exists(config_.storage_dir / pid / first));

    const std::string ep_a = p["chapters"][0]["id"];
    fs::create_directories(config_.storage_dir / pid / ep_a / "audio");
    p = send_json("DELETE", "/api/projects/" + pid + "/chapters/" + ep_a);
    EXPECT_EQ(numbers_and_titles(p), "1:Ep B,2:Chapter 2,");
    EXPECT_FALSE(fs::exists(config_.storage_dir / pid / ep_a));

    // An unknown chapter id removes nothing.
    EXPECT_EQ(numbers_and_titles(send_json("DELETE", "/api/projects/" + pid + "/chapters/nope")), "1:Ep B,2:Chapter 2,");
}

TEST_F(ProjectRoutes, BulkAddKeepsRealChaptersAndClosesGaps) {
    seed(Json::parse(R"({"id":"p","title":"T","genre_module":"D","chapters":[
        {"id":"a","number":1,"title":"Chapter 1","panels":[{"order":1,"filename":"1.png","path":"x","file_path":"y"}]},
        {"id":"b","number":2,"title":"Chapter 2"},
        {"id":"c","number":3,"title":"Chapter 3","status":"error"}]})"));
    const Json p = send_json("POST", "/api/projects/p/chapters/bulk", R"({"chapters":[{"title":" x "},{}]})");
    EXPECT_EQ(numbers_and_titles(p), "1:Chapter 1,2:Chapter 2,3: x ,4:Chapter 4,");
    EXPECT_EQ(p["chapters"][1]["id"], "c");
    EXPECT_EQ(p["chapters"][3]["genre_module"], "D");

    const auto empty = send("POST", "/api/projects/missing/chapters/bulk", R"({"chapters":[]})");
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(empty.body_text(), R"({"detail":"No chapters to add."})");
}

TEST_F(ProjectRoutes, AddAndRenameChapters) {
    seed(Json::parse(R"({"id":"p","title":"T","genre_module":"B","updated_at":"2000-01-01T00:00:00+00:00",
        "chapters":[{"id":"a","number":1},{"id":"b","number":2},{"id":"c","number":5}]})"));
    Json p = send_json("POST", "/api/projects/p/chapters", "{}");
    EXPECT_EQ(p["chapters"][3]["number"], 6);
    EXPECT_EQ(p["chapters"][3]["title"], "Chapter 6");
    EXPECT_EQ(p["chapters"][3]["genre_module"], "A");
    EXPECT_NE(p["updated_at"], "2000-01-01T00:00:00+00:00");
    EXPECT_EQ(send_json("POST", "/api/projects/p/chapters", R"({"title":"  Named "})")["chapters"][4]["title"],
              "Named");

    for (const char* body : {R"({})", R"({"title":null})", R"({"title":"   "})"}) {
        EXPECT_EQ(send_json("PATCH", "/api/projects/p/chapters/a", body)["chapters"][0]["title"], "");
    }
    EXPECT_EQ(send_json("PATCH", "/api/projects/p/chapters/a", R"({"title":" Intro "})")["chapters"][0]["title"],
              "Intro");

    struct Case {
        std::string method, target, body;
        int status;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {"PATCH", "/api/projects/p/chapters/zz", "{}", 404, R"({"detail":"Chapter not found"})"},
        {"PATCH", "/api/projects/none/chapters/a", "{}", 404, R"({"detail":"Project not found"})"},
        {"POST", "/api/projects/none/chapters", "{}", 404, R"({"detail":"Project not found"})"},
        {"GET", "/api/projects/none", "", 404, R"({"detail":"Project not found"})"},
        {"PATCH", "/api/projects/p/chapters/a", R"({"title":5})", 422, ""},
        {"PATCH", "/api/projects/p/chapters/a", R"({"number":5})", 422, ""},
        {"POST", "/api/projects/p/chapters/bulk", R"({"chapters":[{"genre_module":7}]})", 422, ""},
        {"PUT", "/api/projects/p", "{}", 404, R"({"detail":"Not Found"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
        auto answer = send(c.method, c.target, c.body);
        EXPECT_EQ(answer.status, c.status);
        if (!c.detail.empty()) {
            EXPECT_EQ(answer.body_text(), c.detail);
        }
    }
}

TEST_F(ProjectRoutes, DeleteRemovesTheDocumentThenItsOwnFolderOnly) {
    const std::string pid = create();
    fs::create_directories(config_.storage_dir / pid / "x");
    fs::create_directories(base_ / "keep");
    EXPECT_EQ(send("DELETE", "/api/projects/" + pid).body_text(), R"({"ok":true})");
    EXPECT_FALSE(fs::exists(config_.storage_dir / pid));
    EXPECT_EQ(send("GET", "/api/projects/" + pid).status, 404);
    // A folder named like a project id that names no project was left by a crash and goes; every other
    // folder that is not a stored project's answers as an unknown project and stays.
    const struct {
        const char* name;
        bool removed;
    } folders[] = {
        {"0b6f7c1e-3d2a-4c5b-9e8f-1a2b3c4d5e6f", true},
        {"previews", false},
        {"orphan", false},
        {"0B6F7C1E-3D2A-4C5B-9E8F-1A2B3C4D5E6F", false},
        {"0b6f7c1e-3d2a-4c5b-9e8f-1a2b3c4d5e6f0", false},
        {"0b6f7c1e_3d2a_4c5b_9e8f_1a2b3c4d5e6f", false},
        {"0b6f7c1e-3d2a-4c5b-9e8f-1a2b3c4d5e6g", false},
    };
    for (const auto& f : folders) {
        SCOPED_TRACE(f.name);
        fs::create_directories(config_.storage_dir / f.name / "a");
        EXPECT_EQ(send("DELETE", std::string("/api/projects/") + f.name).body_text(), R"({"ok":true})");
        EXPECT_EQ(fs::exists(config_.storage_dir / f.name), !f.removed);
    }
    EXPECT_EQ(send("DELETE", "/api/projects/%2E%2E").body_text(), R"({"ok":true})");
    EXPECT_TRUE(fs::exists(config_.storage_dir));
    EXPECT_TRUE(fs::exists(base_ / "keep"));
}

// The project's folder holds its finished exports beside its chapters' folders: a chapter delete reaches
// only the folder of a chapter the project has, and an id it does not have changes nothing at all.
TEST_F(ProjectRoutes, ChapterDeleteTouchesOnlyAStoredChaptersOwnFiles) {
    seed(Json::parse(R"({"id":"p","title":"T","updated_at":"2000-01-01T00:00:00+00:00",
        "export_path":"/api/static/p/exports/v.mp4",
        "chapters":[{"id":"a","number":1,"title":"Chapter 1"},{"id":"b","number":2,"title":"Chapter 2"}]})"));
    const fs::path folder = config_.storage_dir / "p";
    for (const char* sub : {"exports", "a", "b", "audio"}) {
        fs::create_directories(folder / sub);
        std::ofstream(folder / sub / "keep.bin") << sub;
    }
    const Json before = stored("p");
    for (const char* cid : {"exports", "audio", "zz", "0b6f7c1e-3d2a-4c5b-9e8f-1a2b3c4d5e6f", "%2E", "A"}) {
        SCOPED_TRACE(cid);
        const auto answer = send("DELETE", std::string("/api/projects/p/chapters/") + cid);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(Json::parse(answer.body_text())["chapters"].size(), 2u);
        EXPECT_EQ(stored("p"), before);
    }
    for (const char* sub : {"exports", "a", "b", "audio"}) EXPECT_TRUE(fs::exists(folder / sub / "keep.bin")) << sub;

    const Json p = send_json("DELETE", "/api/projects/p/chapters/a");
    EXPECT_EQ(numbers_and_titles(p), "1:Chapter 1,");
    EXPECT_FALSE(fs::exists(folder / "a"));
    for (const char* sub : {"exports", "b", "audio"}) EXPECT_TRUE(fs::exists(folder / sub / "keep.bin")) << sub;
    // A real chapter change still lets go of the finished export, as before.
    EXPECT_EQ(stored("p")["export_path"], "");
}

TEST_F(ProjectRoutes, ListingConvertsOlderDocumentsAndSkipsBrokenOnes) {
    seed(Json::parse(R"({"id":"old","title":"Old","created_at":"2001-01-01T00:00:00+00:00",
        "analysis":{"story_summary":"S"}})"));
    seed(Json::parse(R"({"id":"broken","chapters":[],"created_at":"2003-01-01T00:00:00+00:00"})"));
    seed(Json::parse(R"({"id":"new","title":"New","chapters":[],"created_at":"2002-01-01T00:00:00+00:00"})"));
    const Json list = send_json("GET", "/api/projects");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["id"], "new");
    EXPECT_EQ(list[1]["id"], "old");
    EXPECT_EQ(list[1]["story_so_far"], "S");
    const Json converted = stored("old");
    ASSERT_TRUE(converted.contains("chapters"));
    // Reading it again keeps the converted chapter.
    EXPECT_EQ(send_json("GET", "/api/projects/old")["chapters"][0]["id"], converted["chapters"][0]["id"]);

    // A project read on its own is converted and stored converted just the same.
    seed(Json::parse(R"({"id":"solo","title":"Solo","status":"analyzed"})"));
    const Json solo = send_json("GET", "/api/projects/solo");
    EXPECT_EQ(solo["chapters"][0]["status"], "analyzed");
    EXPECT_EQ(stored("solo")["chapters"][0]["id"], solo["chapters"][0]["id"]);
}

// What the list and a project answer, by definition: each stored document validated into its record and
// written as compact JSON, newest first, those that do not validate left out.
std::string expected_list(store::Store& store) {
    Json list = Json::array();
    for (const Json& doc : store.list_projects()) {
        try {
            list.push_back(models::model_dump(models::model_validate<models::Project>(doc)));
        } catch (const std::exception&) {
        }
    }
    return httpd::json_text(list);
}

TEST_F(ProjectRoutes, KeptAnswersFollowEveryChange) {
    const std::string a = create("A");
    const std::string b = create("B");
    seed(Json::parse(R"({"id":"broken","chapters":[],"created_at":"2003-01-01T00:00:00+00:00"})"));
    const auto cid = send_json("GET", "/api/projects/" + a)["chapters"][0]["id"].get<std::string>();
    // Each step changes the map; the list and the project are asked twice after each, once from kept bytes.
    const std::vector<std::pair<std::string, std::string>> steps = {
        {"PATCH", "/api/projects/" + a + "/chapters/" + cid},
        {"POST", "/api/projects/" + b + "/chapters/bulk"},
        {"DELETE", "/api/projects/" + b},
    };
    const std::vector<std::string> bodies = {R"({"title":"Renamed"})", R"({"chapters":[{"title":"One"}]})", ""};
    for (std::size_t i = 0; i <= steps.size(); ++i) {
        for (int twice = 0; twice < 2; ++twice) {
            EXPECT_EQ(send("GET", "/api/projects").body_text(), expected_list(*store_)) << "after step " << i;
            EXPECT_EQ(send("GET", "/api/projects/" + a).body_text(),
                      httpd::json_text(models::model_dump(models::model_validate<models::Project>(stored(a)))));
        }
        if (i < steps.size()) {
            EXPECT_EQ(send(steps[i].first, steps[i].second, bodies[i]).status, 200);
        }
    }
    const Json list = send_json("GET", "/api/projects");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["chapters"][0]["title"], "Renamed");
}

TEST_F(ProjectRoutes, AnswersAreMadeOncePerStoredVersion) {
    const std::string a = create("A");
    const std::string b = create("B");
    ProjectAnswers answers(*store_);
    const std::string first = *run(answers.list(store_->list_shared_projects())).text;
    EXPECT_EQ(first, expected_list(*store_));
    EXPECT_EQ(answers.texts_made(), 2u);
    EXPECT_EQ(*run(answers.list(store_->list_shared_projects())).text, first);
    EXPECT_NE(run(answers.project(*store_->share_project(a))).text, nullptr);
    EXPECT_EQ(answers.texts_made(), 2u);

    // One project changed: only its text is made again.
    store_->patch_project(b, Json{{"title", "B2"}});
    const std::string second = *run(answers.list(store_->list_shared_projects())).text;
    EXPECT_EQ(second, expected_list(*store_));
    EXPECT_NE(second, first);
    EXPECT_EQ(answers.texts_made(), 3u);
    EXPECT_EQ(*run(answers.project(*store_->share_project(b))).text,
              httpd::json_text(models::model_dump(models::model_validate<models::Project>(stored(b)))));
    EXPECT_EQ(answers.texts_made(), 3u);
}

TEST_F(ProjectRoutes, ApiDescriptionNamesTheRoutesAndTheirBodies) {
    const Json doc = send_json("GET", "/openapi.json");
    EXPECT_EQ(doc["paths"]["/api/projects"]["post"]["operationId"].is_null(), false);
    EXPECT_TRUE(doc["paths"].contains("/api/projects/{pid}/chapters/bulk"));
    EXPECT_TRUE(doc["components"]["schemas"].contains("HTTPValidationError"));
}

}  // namespace
}  // namespace kelvo::server
