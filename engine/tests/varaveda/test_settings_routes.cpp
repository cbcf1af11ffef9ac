// GET and PUT /api/settings (merge rules, secrets never shown or stored in the clear, runs adopting the
// mode) and the removal of a provider key.
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "../server/api_fixture.hpp"
#include "models/models.hpp"
#include "varaveda/settings_routes.hpp"
#include "varaveda/settings_views.hpp"

namespace kelvo::varaveda {
namespace {

using models::Settings;
using models::SettingsUpdate;
using testing::ApiFixture;
using testing::Json;
namespace fs = std::filesystem;

Json merged(const Settings& current, const char* body) {
    return merge_settings(current, models::model_validate<SettingsUpdate>(Json::parse(body)));
}

Settings stored_example() {
    Settings s;
    s.gemini_api_key = "g-old";
    s.suwayomi.url = "http://lib:1";
    s.suwayomi.username = "me";
    s.suwayomi.password = "pw";
    s.youtube.client_id = "cid";
    s.youtube.client_secret = "cs";
    s.youtube.refresh_token = "rt";
    s.youtube.channel = Json{{"title", "Mine"}};
    s.youtube.privacy = "public";
    s.tts_engine_keys.insert_or_assign("elevenlabs", "el");
    s.mp4_defaults.fps = 60;
    return s;
}

TEST(SettingsMerge, SecretsAndSignInsFollowTheirRules) {
    const Settings s = stored_example();
    const Json base = models::model_dump(s);

    for (const char* body : {R"({})", R"({"gemini_api_key":""})", R"({"gemini_api_key":null})",
                             R"({"keys":{"gemini":false},"cli":{},"mp4_defaults":null})"}) {
        SCOPED_TRACE(body);
        EXPECT_EQ(merged(s, body), base);
    }
    EXPECT_EQ(merged(s, R"({"gemini_api_key":"  "})")["gemini_api_key"], "  ");

    Json comic = merged(s, R"({"suwayomi":{"url":"http://new:2"}})")["suwayomi"];
    EXPECT_EQ(comic, Json::parse(R"({"url":"http://new:2","username":"","password":"pw","download_folder":"",
        "managed":false,"autostart":true})"));
    Settings managed = s;
    managed.suwayomi.managed = true;
    comic = merged(managed, R"({"suwayomi":{"url":"http://new:2","username":"x","password":"y","managed":false}})")
                ["suwayomi"];
    EXPECT_EQ(comic["url"], "http://lib:1");
    EXPECT_EQ(comic["username"], "");
    EXPECT_EQ(comic["password"], "");
    EXPECT_EQ(comic["managed"], true);

    Json yt = merged(s, R"({"youtube":{"client_id":"cid","refresh_token":"forged"}})")["youtube"];
    EXPECT_EQ(yt["refresh_token"], "rt");
    EXPECT_EQ(yt["client_secret"], "cs");
    EXPECT_EQ(yt["channel"], s.youtube.channel);
    EXPECT_EQ(yt["privacy"], "private");
    yt = merged(s, R"({"youtube":{"client_id":"CID"}})")["youtube"];
    EXPECT_EQ(yt["refresh_token"], "");
    EXPECT_EQ(yt["channel"], Json::object());
    EXPECT_EQ(yt["client_secret"], "cs");

    EXPECT_EQ(merged(s, R"({"tts_engine_keys":{"openai":"k","elevenlabs":""}})")["tts_engine_keys"].dump(),
              R"({"elevenlabs":"el","openai":"k"})");
}

class FakeRun : public autopilot::AutopilotRun {
public:
    explicit FakeRun(std::string mode, bool reviewed = false) : mode_(std::move(mode)), reviewed_(reviewed) {}
    const std::string& mode() const override { return mode_; }
    void set_mode(std::string mode) override { mode_ = std::move(mode); }
    bool reviewed() const override { return reviewed_; }
    bool answer_review(std::string_view action) override {
        answers.emplace_back(action);
        reviewed_ = true;
        return true;
    }
    std::vector<std::string> answers;

private:
    std::string mode_;
    bool reviewed_;
};

class SettingsRoutes : public ApiFixture {
protected:
    void SetUp() override {
        ApiFixture::SetUp();
        ::setenv("HOME", base_.c_str(), 1);
    }
    std::string settings_file() { return read_file(config_.data_dir / "settings.json"); }
};

TEST_F(SettingsRoutes, KeysAreShownAsFlagsAndStoredSealed) {
    Json answer = send_json("PUT", "/api/settings", R"({"gemini_api_key":"k1","tts_engine_keys":{"openai":"x"}})");
    EXPECT_EQ(answer["keys"]["gemini"], true);
    EXPECT_EQ(answer["tts_engine_keys_set"], Json::parse(R"({"openai":true})"));
    EXPECT_EQ(settings_file().find("\"k1\""), std::string::npos);
    EXPECT_EQ(answer.dump().find("k1"), std::string::npos);

    // Sending back what GET shows changes nothing stored.
    run(store_->save_settings(models::model_dump(stored_example())).durable());
    const Json before = store_->get_settings();
    const std::string view = send("GET", "/api/settings").body_text();
    EXPECT_EQ(send("PUT", "/api/settings", view).body_text(), view);
    EXPECT_EQ(store_->get_settings(), before);

    EXPECT_EQ(send("PUT", "/api/settings", R"({"narration_mode":"x"})").status, 422);
    EXPECT_EQ(store_->get_settings(), before);
}

TEST_F(SettingsRoutes, TheMp4DefaultsAreKeptAndShown) {
    EXPECT_EQ(send_json("GET", "/api/settings")["mp4_defaults"],
              Json::parse(R"({"aspect_ratio":"16:9","resolution":1080,"fps":30,"motion":"alternate","background":"blur"})"));
    const Json chosen =
        Json::parse(R"({"aspect_ratio":"9:16","resolution":720,"fps":60,"motion":"pan_up","background":"black"})");
    EXPECT_EQ(send_json("PUT", "/api/settings", Json{{"mp4_defaults", chosen}}.dump())["mp4_defaults"], chosen);
    EXPECT_EQ(send_json("GET", "/api/settings")["mp4_defaults"], chosen);

    const Json before = store_->get_settings();
    for (const char* body : {R"({"mp4_defaults":{"fps":25}})", R"({"mp4_defaults":{"resolution":"720"}})",
                             R"({"mp4_defaults":{"watermark":"x"}})", R"({"mp4_defaults":"9:16"})"}) {
        EXPECT_EQ(send("PUT", "/api/settings", body).status, 422) << body;
    }
    EXPECT_EQ(store_->get_settings(), before);
}

TEST_F(SettingsRoutes, KeyRemovalClearsOneProviderOnly) {
    run(store_->save_settings(Json{{"gemini_api_key", "g"}, {"openai_api_key", " "}, {"llm_provider", "gemini"},
                                   {"llm_model", "m"}})
            .durable());
    const Json answer = send_json("DELETE", "/api/settings/keys/gemini");
    std::vector<std::string> keys;
    for (const auto& [k, v] : answer.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"llm_provider", "llm_model", "keys", "tts_engine", "tts_engine_params",
                                              "silence", "mp4_defaults"}));
    EXPECT_EQ(answer["keys"], Json::parse(R"({"gemini":false,"openai":true,"anthropic":false,"ollama":false})"));
    EXPECT_EQ(answer["llm_model"], "m");
    EXPECT_EQ(store_->get_settings()["gemini_api_key"], "");
    EXPECT_EQ(store_->get_settings()["openai_api_key"], " ");

    const std::string file = settings_file();
    for (const char* provider : {"claude_code", "Gemini", "codex", "x"}) {
        auto refused = send("DELETE", std::string("/api/settings/keys/") + provider);
        EXPECT_EQ(refused.status, 400) << provider;
        EXPECT_EQ(refused.body_text(), R"({"detail":"Unknown provider."})");
    }
    EXPECT_EQ(settings_file(), file);
}

TEST_F(SettingsRoutes, AKeyThatNoLongerOpensCanStillBeRemoved) {
    std::ofstream(config_.data_dir / "settings.json")
        << R"({"llm_model":"m","gemini_api_key":{"dpapi":"bm90IGEgc2VhbGVkIHZhbHVl"}})";
    open_store();
    EXPECT_EQ(send_json("GET", "/api/settings")["keys"]["gemini"], false);
    EXPECT_EQ(send("DELETE", "/api/settings/keys/openai").status, 200);
    const Json answer = send_json("DELETE", "/api/settings/keys/gemini");
    EXPECT_EQ(answer["keys"]["gemini"], false);
    EXPECT_EQ(answer["llm_model"], "m");
    EXPECT_EQ(send_json("GET", "/api/settings")["llm_model"], "m");
    open_store();
    EXPECT_EQ(send_json("GET", "/api/settings")["keys"]["gemini"], false);
}

TEST_F(SettingsRoutes, ADamagedKeyFileLeavesTheSettingsUsable) {
    const fs::path key = config_.data_dir / "secrets.key";
    const struct {
        const char* damage;
        std::function<void()> apply;
    } cases[] = {
        {"truncated", [&] { fs::resize_file(key, 7); }},
        {"removed", [&] { fs::remove(key); }},
        {"a folder", [&] {
             fs::remove(key);
             fs::create_directory(key);
         }},
    };
    for (const auto& c : cases) {
        for (const auto& entry : fs::directory_iterator(config_.data_dir)) {
            if (entry.path().filename().string().starts_with("secrets.key")) fs::remove_all(entry.path());
        }
        open_store();
        ASSERT_EQ(send("PUT", "/api/settings",
                       R"({"llm_model":"m","gemini_api_key":"g","tts_engine_keys":{"elevenlabs":"e"},)"
                       R"("suwayomi":{"url":"http://127.0.0.1:4567","password":"pw"}})")
                      .status,
                  200)
            << c.damage;
        c.apply();
        open_store();
        const auto shown = send("GET", "/api/settings");
        ASSERT_EQ(shown.status, 200) << c.damage << " " << shown.body_text();
        EXPECT_EQ(Json::parse(shown.body_text())["keys"]["gemini"], false) << c.damage;
        EXPECT_EQ(Json::parse(shown.body_text())["llm_model"], "m") << c.damage;
        const auto put = send("PUT", "/api/settings", R"({"openai_api_key":"o"})");
        ASSERT_EQ(put.status, 200) << c.damage << " " << put.body_text();
        open_store();
        const Json again = send_json("GET", "/api/settings");
        EXPECT_EQ(again["keys"]["openai"], true) << c.damage;
        EXPECT_EQ(again["keys"]["gemini"], false) << c.damage;
        EXPECT_EQ(again["llm_model"], "m") << c.damage;
        EXPECT_EQ(again["suwayomi"]["url"], "http://127.0.0.1:4567") << c.damage;
        EXPECT_EQ(store_->get_settings()["openai_api_key"], "o") << c.damage;
    }
}

TEST_F(SettingsRoutes, RunsAdoptAChangedAutomationMode) {
    seed(Json::parse(R"({"id":"p1","title":"T","chapters":[]})"));
    auto waiting = std::make_shared<FakeRun>("supervised");
    auto answered = std::make_shared<FakeRun>("supervised", true);
    auto same = std::make_shared<FakeRun>("automated");
    runs_.insert_or_assign("p1", waiting);
    runs_.insert_or_assign("p2", answered);
    runs_.insert_or_assign("p3", same);

    send_json("PUT", "/api/settings", R"({"automation":{"mode":"automated"}})");
    EXPECT_EQ(waiting->mode(), "automated");
    EXPECT_EQ(waiting->answers, std::vector<std::string>{"continue"});
    EXPECT_TRUE(answered->answers.empty());
    EXPECT_TRUE(same->answers.empty());
    EXPECT_EQ(stored("p1")["autopilot"]["mode"], "automated");
    EXPECT_TRUE(stored("p1")["autopilot"].contains("lanes"));

    send_json("PUT", "/api/settings", R"({"automation":{"mode":"supervised"}})");
    EXPECT_EQ(same->mode(), "supervised");
    EXPECT_EQ(waiting->answers.size(), 1u);
    // A run switched by its own review answer goes back to the stored mode at the next save.
    same->set_mode("automated");
    send_json("PUT", "/api/settings", R"({})");
    EXPECT_EQ(same->mode(), "supervised");
}

TEST(PublicSettings, DefaultsCarryNoKey) {
    Settings s;
    s.anthropic_api_key = "secret-text";
    const Json view = public_settings(s);
    EXPECT_EQ(view["keys"]["anthropic"], true);
    EXPECT_EQ(view.dump().find("secret-text"), std::string::npos);
    EXPECT_EQ(view["mp4_defaults"], models::model_dump(models::ExportOptions{}));
    EXPECT_EQ(view["silence"], models::model_dump(models::SilenceSettings{}));
}

}  // namespace
}  // namespace kelvo::varaveda
