#include <gtest/gtest.h>

#include <sstream>

#include "comic_api/comic_api.hpp"
#include "comic_fixture.hpp"
#include "fixtures.hpp"
#include "models/record.hpp"
#include "models/settings_records.hpp"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

TEST(ComicManaged, OurPortReadsOnlyLoopbackPorts) {
    for (const auto& [url, want] : std::vector<std::pair<std::string, int>>{
             {"http://localhost:5000", 5000},
             {"http://LocalHost:5000/x", 5000},
             {"http://127.0.0.1:4600", 4600},
             {"https://u:p@127.0.0.1:4601/", 4601},
             {"http://example.com:5000", 4567},
             {"http://127.0.0.1", 4567},
             {"http://127.0.0.1:0", 4567},
             {"http://127.0.0.1:65536", 4567},
             {"http://127.0.0.1:70000", 4567},
             {"http://127.0.0.1:5x", 4567},
             {"127.0.0.1:5000", 4567},
             {"localhost:5000", 4567},
             {"", 4567}}) {
        models::Settings s;
        s.suwayomi.url = url;
        EXPECT_EQ(comic_api::_our_port(s), want) << url;
    }
}

class ComicManagedRoutes : public testing::ComicFixture {
protected:
    void SetUp() override {
        ComicFixture::SetUp();
        port_ = suwayomi_host::test::free_port();
        point_at("http://127.0.0.1:" + std::to_string(port_));
    }
    void TearDown() override {
        send("POST", "/api/suwayomi/server/stop");
        ComicFixture::TearDown();
    }
    Json server() { return send_json("GET", "/api/suwayomi/server"); }
    bool idle() { return server()["busy"] == false; }
    Json suwayomi_settings() { return store_->get_settings()["suwayomi"]; }
    std::string graphql_log() {
        return suwayomi_host::test::read_file(config_.data_dir / "suwayomi" / "data" / "graphql.log");
    }

    suwayomi_host::test::FakeGitHub github_;
    int port_ = 0;
};

TEST_F(ComicManagedRoutes, SetUpStartStopAndForget) {
    const auto refused = send("POST", "/api/suwayomi/server/start");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(detail(refused), "Set the library server up first.");
    EXPECT_EQ(send("POST", "/api/suwayomi/server/setup", R"({"repo":5})").status, 422);

    github_.publish("v1", suwayomi_host::test::make_archive(suwayomi_host::test::release_members("Suwayomi-Server-v1"),
                                                            false));
    const Json first = send_json("POST", "/api/suwayomi/server/setup", R"({"repo":" https://r/index.min.json "})");
    EXPECT_EQ(first["busy"], true);
    EXPECT_EQ(first["phase"], "idle");
    EXPECT_EQ(first["managed"], false);
    const auto second = send("POST", "/api/suwayomi/server/setup", "{}");
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(detail(second), "The library server is already being set up.");
    EXPECT_EQ(detail(send("POST", "/api/suwayomi/server/start")), "The library server is busy.");

    ASSERT_TRUE(run_until([&] { return idle(); }));
    Json status = server();
    ASSERT_EQ(status["phase"], "ready") << status.dump();
    EXPECT_EQ(status["running"], true);
    EXPECT_EQ(status["port"], port_);
    EXPECT_EQ(status["installed"], "v1");
    EXPECT_EQ(status["managed"], true);
    EXPECT_NE(graphql_log().find("add https://r/index.min.json\n"), std::string::npos) << graphql_log();
    Json s = suwayomi_settings();
    EXPECT_EQ(s["url"], "http://127.0.0.1:" + std::to_string(port_));
    EXPECT_EQ(s["managed"], true);

    Json library = send_json("GET", "/api/suwayomi/status");
    EXPECT_EQ(library["ok"], true) << library.dump();
    EXPECT_EQ(library["setting_up"], false);

    // Forget: stopped and let go, the installation kept.
    status = send_json("POST", "/api/suwayomi/server/forget");
    EXPECT_EQ(status["running"], false);
    EXPECT_EQ(status["managed"], false);
    EXPECT_EQ(status["installed"], "v1");
    EXPECT_EQ(suwayomi_settings()["url"], "http://127.0.0.1:" + std::to_string(port_));
    library = send_json("GET", "/api/suwayomi/status");
    EXPECT_EQ(library["ok"], false);
    EXPECT_NE(library["error"].get<std::string>().find("isn't running"), std::string::npos) << library.dump();

    // A start points the settings at it again.
    run(store_->update_settings([](Json& doc) { doc["suwayomi"]["username"] = "u"; }).commit.durable());
    EXPECT_EQ(send_json("POST", "/api/suwayomi/server/start")["busy"], true);
    ASSERT_TRUE(run_until([&] { return idle(); }));
    status = server();
    EXPECT_EQ(status["phase"], "running") << status.dump();
    EXPECT_EQ(status["managed"], true);
    EXPECT_EQ(suwayomi_settings()["username"], "");

    status = send_json("POST", "/api/suwayomi/server/stop");
    EXPECT_EQ(status["running"], false);
    EXPECT_EQ(status["phase"], "stopped");
    EXPECT_EQ(status["managed"], true);

    // The release lookup is answered from memory within the hour.
    const auto lookups = github_.peer().requests().size();
    const Json latest = send_json("GET", "/api/suwayomi/server/latest");
    EXPECT_EQ(latest["version"], "v1");
    EXPECT_EQ(send_json("GET", "/api/suwayomi/server/latest"), latest);
    EXPECT_LE(github_.peer().requests().size(), lookups + 1);
}

// Letting the server go is answered only once it is saved: a settings file that cannot be written makes it
// an error, and the server stays the engine's.
TEST_F(ComicManagedRoutes, ForgetAnswersOnlyOnceItIsSaved) {
    run(store_->update_settings([](Json& doc) { doc["suwayomi"]["managed"] = true; }).commit.durable());
    fs::create_directories(config_.data_dir / "settings.json.tmp" / "blocked");
    EXPECT_EQ(send("POST", "/api/suwayomi/server/forget").status, 500);
    EXPECT_EQ(suwayomi_settings()["managed"], true);
    fs::remove_all(config_.data_dir / "settings.json.tmp");
    EXPECT_EQ(send_json("POST", "/api/suwayomi/server/forget")["managed"], false);
}

TEST_F(ComicManagedRoutes, AStartThatFailsOtherwiseStillEndsInError) {
    {
        fs::create_directories(config_.data_dir / "suwayomi");
        suwayomi_host::Host installer(config_.data_dir / "suwayomi");
        suwayomi_host::test::install(installer, "v1");
    }
    EXPECT_EQ(send_json("POST", "/api/suwayomi/server/start")["busy"], true);
    // While the server starts, the settings become a document the write-back refuses.
    run(store_->save_settings(Json{{"suwayomi", {{"managed", "perhaps"}}}}).durable());
    // A start is refused as busy until the task has ended.
    ASSERT_TRUE(run_until([&] { return send("POST", "/api/suwayomi/server/start").status != 409; }));
    point_at("http://127.0.0.1:" + std::to_string(port_));
    const Json status = server();
    EXPECT_EQ(status["phase"], "error") << status.dump();
    EXPECT_EQ(status["error"].get<std::string>().rfind("The library server didn't start: ", 0), 0u) << status.dump();
    EXPECT_EQ(status["busy"], false);
}

TEST_F(ComicManagedRoutes, ALibraryServerOfTheUsersThatIsDownIsReportedNot502) {
    point_at("http://127.0.0.1:1");
    const auto r = send("GET", "/api/suwayomi/status");
    EXPECT_EQ(r.status, 200);
    const Json body = Json::parse(r.body_text());
    EXPECT_EQ(body.dump(),
              Json({{"ok", false},
                    {"url", "http://127.0.0.1:1"},
                    {"error", "Suwayomi isn't running at http://127.0.0.1:1. Start the Suwayomi server, or check its "
                              "address in Settings."},
                    {"managed", false},
                    {"setting_up", false},
                    {"phase", "idle"}})
                  .dump());
}

}  // namespace
}  // namespace kelvo
