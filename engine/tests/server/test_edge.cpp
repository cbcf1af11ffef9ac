// Hostile and broken input at the engine's edge: bodies nested or sized to hurt, numbers out of range, stored
// documents that no longer validate.
#include <gtest/gtest.h>

#include "api_fixture.hpp"

namespace kelvo::server {
namespace {

using testing::ApiFixture;
using testing::Json;

class EdgeRoutes : public ApiFixture {
protected:
    std::string create() { return send_json("POST", "/api/projects", R"({"title":"Demo"})")["id"]; }
};

std::string nested(std::size_t depth, const std::string& inner = "1") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

// Every JSON route refuses what no field can take with a 422 problem, never a crash or a 500.
TEST_F(EdgeRoutes, BodiesTooDeepOrWithNumbersOutOfRangeAre422Problems) {
    const std::string pid = create();
    const struct {
        std::string method, target, body, type;
    } cases[] = {
        {"PUT", "/api/settings", R"({"tts_engine_params":{"x":{"y":)" + nested(53000) + "}}}", "json_too_deep"},
        {"PUT", "/api/settings", R"({"export_defaults":{"subtitle_style":)" + nested(300) + "}}", "json_too_deep"},
        {"PUT", "/api/settings", R"({"export_defaults":{"subtitle_style":{"size":1e999}}})", "finite_number"},
        {"POST", "/api/projects", R"({"title":"T","x":-1e999})", "finite_number"},
        {"POST", "/api/projects/" + pid + "/chapters/bulk", R"({"chapters":[{"title":1E400}]})", "finite_number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " " + c.body.substr(0, 60));
        const auto r = send(c.method, c.target, c.body);
        ASSERT_EQ(r.status, 422) << r.body_text().substr(0, 300);
        const Json detail = Json::parse(r.body_text())["detail"];
        ASSERT_EQ(detail.size(), 1u);
        EXPECT_EQ(detail[0]["type"], c.type);
        EXPECT_EQ(detail[0]["loc"][0], "body");
    }
    // Deep but within the limit is an ordinary body.
    const auto fine = send("PUT", "/api/settings", R"({"tts_engine_params":{"x":{"y":)" + nested(200) + "}}}");
    EXPECT_EQ(fine.status, 200) << fine.body_text().substr(0, 300);
}

// A bad list answers its first problems and the count of the rest, not one problem per element.
TEST_F(EdgeRoutes, LongBadListsAnswerAShortProblemList) {
    const std::string pid = create();
    const std::string cid = send_json("GET", "/api/projects/" + pid)["chapters"][0]["id"];
    std::string ids = "1";
    for (int i = 1; i < 200000; ++i) ids += ",1";
    const struct {
        std::string target, body;
        std::size_t unlisted;
    } cases[] = {
        {"/api/projects/" + pid + "/chapters/" + cid + "/panels/reorder", R"({"panel_ids":[)" + ids + "]}", 199900},
        {"/api/projects/" + pid + "/chapters/bulk", R"({"chapters":[)" + ids + "]}", 199900},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto r = send(c.target.ends_with("reorder") ? "PUT" : "POST", c.target, c.body);
        ASSERT_EQ(r.status, 422);
        EXPECT_LT(r.body_text().size(), 20000u);
        const Json detail = Json::parse(r.body_text())["detail"];
        ASSERT_EQ(detail.size(), 101u);
        EXPECT_EQ(detail[99]["loc"][2], 99);
        EXPECT_EQ(detail[100]["type"], "too_many_problems");
        EXPECT_EQ(detail[100]["msg"], std::to_string(c.unlisted) + " more problem(s) were found but not listed");
    }
}

// A stored project that no longer validates is the engine's fault, not the request's: 500, reason in the log.
TEST_F(EdgeRoutes, StoredProjectThatFailsValidationAnswers500) {
    seed(Json::parse(R"({"id":"bad","title":"T","chapters":[{"id":"c","number":"one"}]})"));
    const auto r = send("GET", "/api/projects/bad");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body_text(), R"({"detail":"Internal Server Error"})");
}

}  // namespace
}  // namespace kelvo::server
