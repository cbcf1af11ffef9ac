#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "errors/errors.hpp"
#include "models/record.hpp"
#include "store/settings_access.hpp"
#include "store_test_support.hpp"

namespace fs = std::filesystem;
using namespace kelvo::store;
using kelvo::models::Settings;

namespace {

// The assistants' own lookup is tested with the language-model providers; here it only has to be asked.
bool no_assistant(std::string_view, const std::string&) { return false; }

Settings every_secret(const char* tag) {
    Settings s;
    const std::string t = tag;
    s.gemini_api_key = "gem-" + t;
    s.openai_api_key = "oai-" + t;
    s.anthropic_api_key = "ant-" + t;
    s.ollama_api_key = "oll-" + t;
    s.suwayomi.password = "pw-" + t;
    s.youtube.client_secret = "cs-" + t;
    s.youtube.refresh_token = "rt-" + t;
    s.tts_engine_keys.insert_or_assign("elevenlabs", "el-" + t);
    s.tts_engine_keys.insert_or_assign("fish", "fi-" + t);
    return s;
}

TEST(MaskedSettings, NoSecretAppearsAnywhereAndOnlyTheFlagsDiffer) {
    const std::string tag = "Zq9secretTEXT";
    const Json shown = _masked_settings(every_secret(tag.c_str()), no_assistant);
    EXPECT_EQ(shown.dump().find(tag), std::string::npos) << shown.dump(2);

    Settings empty = every_secret("");
    for (auto* key : {&empty.gemini_api_key, &empty.openai_api_key, &empty.anthropic_api_key,
                      &empty.ollama_api_key, &empty.suwayomi.password, &empty.youtube.client_secret,
                      &empty.youtube.refresh_token}) {
        key->clear();
    }
    for (auto& [engine, key] : empty.tts_engine_keys) key.clear();
    Json flipped = _masked_settings(empty, no_assistant);
    for (auto& [k, v] : flipped["keys"].items()) v = true;
    for (auto& [k, v] : flipped["tts_engine_keys_set"].items()) v = true;
    flipped["suwayomi"]["password_set"] = true;
    flipped["youtube"]["client_secret_set"] = true;
    flipped["youtube"]["signed_in"] = true;
    EXPECT_EQ(flipped, shown);
}

TEST(MaskedSettings, DefaultsShowEveryMemberInOrderWithNothingSet) {
    ::setenv("HOME", "/home/someone", 1);
    const Json shown = _masked_settings(Settings{}, no_assistant);
    std::vector<std::string> keys;
    for (auto& [k, v] : shown.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"llm_provider", "llm_model", "ollama_base_url", "claude_cli_path",
                                              "codex_cli_path", "tts_provider", "tts_voice", "tts_model", "keys",
                                              "tts_engine", "tts_engine_params", "tts_engine_keys_set", "silence",
                                              "narration_mode", "export_defaults", "automation", "mp4_defaults",
                                              "suwayomi", "youtube", "cli"}));
    EXPECT_EQ(shown["keys"], Json::parse(R"({"gemini": false, "openai": false, "anthropic": false, "ollama": false})"));
    EXPECT_EQ(shown["tts_engine_keys_set"], Json::object());
    EXPECT_EQ(shown["suwayomi"], Json::parse(R"({"url": "http://127.0.0.1:4567", "username": "",
        "download_folder": "", "managed": false, "autostart": true, "password_set": false,
        "download_folder_effective": "/home/someone/Documents/Kelvo Vaduz Studio/Downloads"})"));
    EXPECT_FALSE(shown["youtube"].contains("client_secret"));
    EXPECT_FALSE(shown["youtube"]["signed_in"]);
    EXPECT_EQ(shown["cli"], Json::parse(R"({"claude_code": false, "codex": false})"));
}

TEST(MaskedSettings, FlagsFollowTheTextAndEngineKeysKeepTheirOrder) {
    Settings s;
    s.anthropic_api_key = "  ";
    s.tts_engine_keys.insert_or_assign("openai", "");
    s.tts_engine_keys.insert_or_assign("elevenlabs", "k");
    s.suwayomi.download_folder = "/srv/comics";
    s.claude_cli_path = "/opt/claude";
    const auto found = [](std::string_view provider, const std::string& path) {
        return provider == "claude_code" && path == "/opt/claude";
    };
    const Json shown = _masked_settings(s, found);
    EXPECT_TRUE(shown["keys"]["anthropic"]);
    EXPECT_EQ(shown["tts_engine_keys_set"].dump(), R"({"openai":false,"elevenlabs":true})");
    EXPECT_EQ(shown["suwayomi"]["download_folder_effective"], "/srv/comics");
    EXPECT_EQ(shown["cli"], Json::parse(R"({"claude_code": true, "codex": false})"));
}

TEST(StoredKey, OnlyExactProviderNamesHaveKeys) {
    const Settings s = every_secret("x");
    const struct {
        const char* provider;
        const char* key;
    } cases[] = {{"gemini", "gem-x"}, {"openai", "oai-x"},  {"anthropic", "ant-x"}, {"ollama", "oll-x"},
                 {"Gemini", ""},      {"claude_code", ""}, {"codex", ""},          {"", ""}};
    for (const auto& c : cases) EXPECT_EQ(_stored_key(c.provider, s), c.key) << c.provider;
}

TEST(RequireModel, NeedsAModelAndTheChosenProvidersKey) {
    const struct {
        const char *provider, *model, *gemini_key, *openai_key;
        bool passes;
    } cases[] = {
        {"openai", "gpt", "", "sk", true},
        {"openai", " gpt ", "", " sk ", true},
        {"openai", "   ", "", "sk", false},
        {"openai", "gpt", "g", "", false},
        {"openai", "gpt", "", " \t\u3000", false},
        {"gemini", "", "g", "", false},
        {"claude_code", "sonnet", "", "", false},
        {"codex", "default", "g", "sk", false},
        {"claude_code", "", "", "", false},
        {"someone_else", "m", "g", "sk", false},
    };
    for (const auto& c : cases) {
        Settings s;
        s.llm_provider = c.provider;
        s.llm_model = c.model;
        s.gemini_api_key = c.gemini_key;
        s.openai_api_key = c.openai_key;
        try {
            require_model(s);
            EXPECT_TRUE(c.passes) << c.provider << "/" << c.model;
        } catch (const kelvo::HttpError& e) {
            EXPECT_FALSE(c.passes) << c.provider << "/" << c.model;
            EXPECT_EQ(e.status(), 400);
            EXPECT_EQ(e.detail(), "Choose a model and save its API key in Settings first.");
        }
    }
}

class CurrentSettings : public ::testing::Test {
protected:
    kelvo::store::testing::TempDir dir;
    boost::asio::io_context ctx;
    std::unique_ptr<Store> store = std::make_unique<Store>(dir.path(), ctx.get_executor());
};

TEST_F(CurrentSettings, MissingFileGivesDefaultsAndStoredMembersAreRead) {
    EXPECT_EQ(current_settings(*store), Settings{});
    store->save_settings(Json::parse(R"({"llm_model": "m", "unknown": 1, "openai_api_key": "sk"})"));
    const Settings s = current_settings(*store);
    EXPECT_EQ(s.llm_model, "m");
    EXPECT_EQ(s.openai_api_key, "sk");
    EXPECT_FALSE(kelvo::models::model_dump(s).contains("unknown"));
}

TEST_F(CurrentSettings, MemberOfTheWrongTypeFailsValidationAndChangesNothing) {
    kelvo::store::testing::write_file(dir.path() / "settings.json", R"({"llm_model": 5})");
    try {
        current_settings(*store);
        ADD_FAILURE();
    } catch (const SettingsInvalid& e) {
        EXPECT_THROW(std::rethrow_if_nested(e), kelvo::ValidationError) << "the problems travel with it";
    }
    ctx.run();
    EXPECT_EQ(kelvo::store::testing::read_file(dir.path() / "settings.json"), R"({"llm_model": 5})");
}

}  // namespace
