// GET and POST /api/tts/kokoro/setup through the assembled application, with a fake cloud service.

#include "api_fixture.hpp"
#include "testing/fake_peer.hpp"
#include "testing/temp_dir.hpp"

namespace kelvo::testing {
namespace {

class KokoroRoutes : public ApiFixture {
protected:
    TempDir data{"kokoro-routes"};
    FakePeer cloud;

    void SetUp() override {
        ApiFixture::SetUp();
        for (const char* v : {"KELVO_KOKORO_URL", "KELVO_KOKORO_ARCHIVE_BYTES", "KELVO_KOKORO_ARCHIVE_SHA256"})
            ::unsetenv(v);
        ::setenv("APP_DATA_DIR", data.path().c_str(), 1);
        ::setenv("VARAVEDA_CLOUD_API_URL", cloud.base_url().c_str(), 1);
        ::setenv("VARAVEDA_EMULATORS", "1", 1);
        cloud.on("GET", "/account", Reply::json(R"({"uid":"u1"})"));
    }
    void TearDown() override {
        ::unsetenv("VARAVEDA_CLOUD_API_URL");
        ::unsetenv("VARAVEDA_EMULATORS");
        ::unsetenv("APP_DATA_DIR");
        ApiFixture::TearDown();
    }
};

TEST_F(KokoroRoutes, SignInComesFirstThenTheInstallStarts) {
    auto answer = send("GET", "/api/tts/kokoro/setup");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(nlohmann::json::parse(answer.body_text())["state"], "not_installed");

    answer = send("POST", "/api/tts/kokoro/setup", "{}");
    EXPECT_EQ(answer.status, 401);
    EXPECT_TRUE(cloud.requests().empty());

    answer = send("POST", "/api/tts/kokoro/setup", "", {{"authorization", "Bearer t"}});
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body_text(), R"({"detail":"This installation has no Kokoro download configured, so the Kokoro voice cannot be set up here. Choose another voice."})");
    ASSERT_EQ(cloud.requests_to("/account").size(), 1u);
    EXPECT_EQ(cloud.requests_to("/account")[0].header("authorization"), "Bearer t");

}

}  // namespace
}  // namespace kelvo::testing
