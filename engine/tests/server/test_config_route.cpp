// GET /api/config: the voice table follows the older speech provider setting; providers are fixed.
#include <gtest/gtest.h>

#include "api_fixture.hpp"

namespace kelvo::server {
namespace {

using testing::ApiFixture;
using testing::Json;

class ConfigRoute : public ApiFixture {};

std::string ids(const Json& list) {
    std::string out;
    for (const auto& item : list) out += item["id"].get<std::string>() + "=" + item["label"].get<std::string>() + ",";
    return out;
}

TEST_F(ConfigRoute, VoicesFollowTheSpeechProviderExactly) {
    ::setenv("HOME", base_.c_str(), 1);
    const std::string openai_voices = "onyx=Onyx,echo=Echo,fable=Fable,nova=Nova,sage=Sage,alloy=Alloy,ash=Ash,"
                                      "coral=Coral,shimmer=Shimmer,";
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"", openai_voices, "tts-1-hd=HD (best quality),tts-1=Standard (faster),"},
        {"Gemini", openai_voices, "tts-1-hd=HD (best quality),tts-1=Standard (faster),"},
        {"gemini", "Kore=Kore,Puck=Puck,Zephyr=Zephyr,Charon=Charon,Fenrir=Fenrir,Aoede=Aoede,Leda=Leda,Orus=Orus,",
         "gemini-2.5-flash-preview-tts=Gemini TTS,"},
    };
    for (const auto& [provider, voices, models] : cases) {
        SCOPED_TRACE(provider);
        if (!provider.empty()) {
            run(store_->save_settings(Json{{"tts_provider", provider}, {"gemini_api_key", "sekrit"}}).durable());
        }
        const Json config = send_json("GET", "/api/config");
        std::vector<std::string> keys;
        for (const auto& [k, v] : config.items()) keys.push_back(k);
        EXPECT_EQ(keys, (std::vector<std::string>{"genres", "voices", "tts_models", "providers", "settings"}));
        EXPECT_EQ(ids(config["voices"]), voices);
        EXPECT_EQ(ids(config["tts_models"]), models);
        EXPECT_EQ(ids(config["providers"]),
                  "gemini=Google Gemini,openai=OpenAI,anthropic=Anthropic (Claude),ollama=Ollama Cloud,"
                  "claude_code=Claude Code (subscription),codex=Codex (ChatGPT subscription),");
        EXPECT_FALSE(config["genres"].empty());
        EXPECT_EQ(config["voices"][0].size(), 3u);
        EXPECT_EQ(config["settings"]["keys"]["gemini"], !provider.empty());
        EXPECT_EQ(config.dump().find("sekrit"), std::string::npos);
    }
}

TEST_F(ConfigRoute, UnreadableSettingsFailTheRequest) {
    std::ofstream(config_.data_dir / "settings.json") << R"({"llm_model": 5})";
    open_store();
    EXPECT_EQ(send("GET", "/api/config").status, 500);
    EXPECT_EQ(send("GET", "/api/settings").status, 500);
}

}  // namespace
}  // namespace kelvo::server
