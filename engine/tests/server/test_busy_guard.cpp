// The busy-project guard: changes refused while a job runs (with the autopilot's control and review
// exemptions), and the finished export cleared after a successful chapter change.
#include <gtest/gtest.h>

#include "api_fixture.hpp"
#include "httpd/testing.hpp"
#include "server/busy_guard.hpp"

namespace kelvo::server {
namespace {

using testing::ApiFixture;
using testing::Json;
using httpd::Request;
using httpd::Response;
using httpd::Task;

constexpr const char* kBusy =
    R"({"detail":"This project is processing. Wait for the current job to finish before changing it."})";

class BusyGuard : public ApiFixture {};

TEST_F(BusyGuard, RefusesChangesWhileAJobRunsButLetsControlsThrough) {
    seed(Json::parse(R"({"id":"p","title":"T","chapters":[{"id":"c1","number":1,"status":"voicing"}]})"));
    seed(Json::parse(R"({"id":"q","title":"T","production_status":"running","chapters":[{"id":"c1","number":1}],
        "autopilot":{"waiting":{"stage":"script","chapter_id":"c1"}}})"));
    struct Case {
        std::string method, target;
        int status;
    };
    const std::vector<Case> cases = {
        {"DELETE", "/api/projects/p", 409},
        {"PATCH", "/api/projects/p/chapters/c1", 409},
        {"GET", "/api/projects/p", 200},
        // The stop and review routes pass the guard (and reach whatever answers them).
        {"POST", "/api/projects/p/autopilot/stop", 404},
        {"POST", "/api/projects/p/autopilot/review", 404},
        {"POST", "/api/projects/p/autopilot/stop/x", 409},
        // The script change a supervised run waits for passes (its route refuses the missing body); nothing
        // else does.
        {"PUT", "/api/projects/q/chapters/c1/script", 422},
        {"PUT", "/api/projects/q/chapters/c2/script", 409},
        {"POST", "/api/projects/q/chapters/c1/script", 409},
        // Creating and listing are no project writes; an unknown project is never busy.
        {"POST", "/api/projects", 422},
        {"DELETE", "/api/projects/none", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        auto answer = send(c.method, c.target);
        EXPECT_EQ(answer.status, c.status) << answer.body_text();
        if (c.status == 409) {
            EXPECT_EQ(answer.body_text(), kBusy);
        }
    }
    EXPECT_FALSE(stored("p").is_null());
}

TEST_F(BusyGuard, ChapterChangeClearsTheExportAfterTheAnswerIsMade) {
    seed(Json::parse(R"({"id":"p","title":"T","production_status":"complete","export_path":"/x.mp4",
        "export_video":{"filename":"x.mp4","path":"/api/static/x.mp4"},"chapters":[{"id":"c1","number":1}]})"));
    const Json answer = send_json("PATCH", "/api/projects/p/chapters/c1", R"({"title":"New"})");
    EXPECT_EQ(answer["export_path"], "/x.mp4");
    const Json doc = stored("p");
    EXPECT_EQ(doc["export_path"], "");
    EXPECT_TRUE(doc["export_video"].is_null());
    EXPECT_EQ(doc["production_status"], "idle");
    EXPECT_EQ(doc["chapters"][0]["title"], "New");
}

// A guard in front of one route that answers every request with 200, to see which paths clear the export.
class ExportClearing : public ApiFixture {
protected:
    void SetUp() override {
        ApiFixture::SetUp();
        bare_.use(protect_running_project(*store_));
        // A route that changes the project, as a chapter route that answers 200 does, except for a chapter
        // named "unknown", which a chapter delete leaves as it was.
        bare_.router().add({"POST", "PUT", "PATCH", "DELETE"}, "/api/{rest:path}",
                           [this](Request& request) -> Task<Response> {
                               if (!request.path.ends_with("/unknown")) store_->patch_project("p", Json{{"touched", 1}});
                               co_return Response::detail(200, "ok");
                           });
    }
    bool clears(const std::string& method, const std::string& target, const Json& extra = Json::object()) {
        Json doc{{"id", "p"}, {"title", "T"}, {"production_status", "complete"}, {"export_path", "/x.mp4"},
                 {"chapters", Json::array()}};
        doc.update(extra);
        seed(doc);
        auto answer = httpd::call(io_, bare_, httpd::make_request(method, target));
        EXPECT_EQ(answer.status, 200);
        return stored("p")["export_path"] == "";
    }
    httpd::App bare_;
};

TEST_F(ExportClearing, OnlySuccessfulChapterChangesOutsideExportWork) {
    const std::vector<std::tuple<std::string, std::string, bool>> cases = {
        {"POST", "/api/projects/p/chapters", true},
        {"DELETE", "/api/projects/p/chapters/c1", true},
        {"DELETE", "/api/projects/p/chapters/unknown", false},
        {"POST", "/api/projects/p/chapters/c1/voice", false},
        {"POST", "/api/projects/p/chapters/c1/render", false},
        {"POST", "/api/projects/p/chapters/c1/scene/export", false},
        {"POST", "/api/projects/p/chapters/c1/mp4", false},
        {"POST", "/api/projects/p/chapters/c1/voice/", true},
        {"POST", "/api/projects/p/voice", false},
        {"PUT", "/api/projects/p/editorial", false},
    };
    for (const auto& [method, target, expected] : cases) {
        SCOPED_TRACE(method + " " + target);
        EXPECT_EQ(clears(method, target), expected);
    }
    // The script change a supervised run waits for leaves the run's export alone.
    EXPECT_FALSE(clears("PUT", "/api/projects/p/chapters/c1/script",
                        Json::parse(R"({"production_status":"running",
                            "autopilot":{"waiting":{"stage":"script","chapter_id":"c1"}}})")));
}

TEST_F(ExportClearing, AFailedClearingWriteStillAnswersTheRoute) {
    seed(Json::parse(R"({"id":"p","title":"T","export_path":"/x.mp4","chapters":[]})"));
    std::filesystem::create_directory(config_.data_dir / "projects.json.tmp");
    auto answer = httpd::call(io_, bare_, httpd::make_request("POST", "/api/projects/p/chapters"));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body_text(), R"({"detail":"ok"})");
    // Nothing reached the disk, so memory is back at the stored export.
    EXPECT_EQ(stored("p")["export_path"], "/x.mp4");
}

}  // namespace
}  // namespace kelvo::server
