// The provider routes: which key and model are tested, how refusals read, and the cloud branch of the
// settings group's model list.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>

#include "../llm_providers/fake_assistant.hpp"
#include "../llm_providers/fake_providers.hpp"
#include "../server/api_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace kelvo::varaveda {
namespace {

using testing::FakePeer;
using testing::FakeProviders;
using testing::Json;
using testing::Reply;

class ProviderRoutes : public testing::ApiFixture {
protected:
    void SetUp() override {
        ApiFixture::SetUp();
        for (const char* name : {"VARAVEDA_CLOUD_API_URL", "VARAVEDA_EMULATORS"}) ::unsetenv(name);
    }
    void TearDown() override {
        for (const char* name : {"VARAVEDA_CLOUD_API_URL", "VARAVEDA_EMULATORS"}) ::unsetenv(name);
        ApiFixture::TearDown();
    }
    void settings(Json doc) { run(store_->save_settings(std::move(doc)).durable()); }

    FakeProviders fakes_;
};

TEST_F(ProviderRoutes, TestReadsTheTypedKeyFromTheBody) {
    settings({{"openai_api_key", "sk-stored"}});
    fakes_.openai("GET", "/models", Reply::json(R"({"data":[{"id":"gpt-x"},{"id":"gpt-y"}]})"));
    auto answer = send("POST", "/api/providers/openai/test", R"({"api_key":"sk-typed-1234"})");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body_text(), R"({"ok":true,"model_count":2})");
    EXPECT_EQ(fakes_.cloud().requests().at(0).header("authorization"), "Bearer sk-typed-1234");

    // Then the query, then the stored key.
    send("POST", "/api/providers/openai/test?api_key=sk-query");
    EXPECT_EQ(fakes_.cloud().requests().at(1).header("authorization"), "Bearer sk-query");
    send("POST", "/api/providers/openai/test", R"({"api_key":""})");
    EXPECT_EQ(fakes_.cloud().requests().at(2).header("authorization"), "Bearer sk-stored");

    for (const char* bad : {R"({"provider":"x"})", R"([])", "{", R"({"model":7})"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(send("POST", "/api/providers/openai/test", bad).status, 422);
    }
    EXPECT_EQ(send("POST", "/api/providers/openai/test", Json{{"api_key", std::string(2049, 'k')}}.dump()).status, 422);
    EXPECT_EQ(fakes_.cloud().requests().size(), 3u);
}

TEST_F(ProviderRoutes, OllamaTestPingsTheTypedOrChosenModel) {
    settings({{"ollama_base_url", fakes_.ollama_url()}, {"llm_provider", "ollama"}, {"llm_model", "m1"}});
    fakes_.ollama().on("GET", "/v1/models", Reply::json("{}", 404));
    fakes_.ollama().on("GET", "/api/tags", Reply::json(R"({"models":[{"name":"m1"},{"name":"M2"},{"name":"m2"}]})"));
    fakes_.ollama().on("POST", "/v1/chat/completions", Reply::json("{}"));
    auto answer = send("POST", "/api/providers/ollama/test", R"({"model":" m2 "})");
    EXPECT_EQ(answer.body_text(),
              R"({"ok":true,"model_count":3,"detail":"The key works: m2 answered. 3 models available."})");
    auto ping = fakes_.ollama().requests_to("/v1/chat/completions").back();
    EXPECT_EQ(ping.body, R"({"model":"m2","max_tokens":1,"messages":[{"role":"user","content":"Reply with OK."}]})");
    EXPECT_FALSE(ping.header("authorization"));

    EXPECT_EQ(send_json("POST", "/api/providers/ollama/test")["detail"], "The key works: m1 answered. 3 models available.");
}

TEST_F(ProviderRoutes, OllamaKeyIsRefusedForAPlainRemoteAddress) {
    settings({{"ollama_base_url", "http://10.9.9.9:11434"}, {"ollama_api_key", "ok-stored-key"}});
    auto answer = send("POST", "/api/providers/ollama/test");
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(Json::parse(answer.body_text())["detail"],
              "The Ollama key is sent only over HTTPS or to this computer. Use an https:// address, or remove the key.");
}

TEST_F(ProviderRoutes, ModelsRefusalIsRedactedAndNoKeyAsksFirst) {
    fakes_.gemini("GET", "/models", Reply::json(R"({"error":{"message":"API key not valid: gk-secret-99"}})", 401));
    auto answer = send("GET", "/api/providers/gemini/models?api_key=gk-secret-99");
    EXPECT_EQ(answer.status, 400);
    std::string detail = Json::parse(answer.body_text())["detail"];
    EXPECT_TRUE(detail.starts_with("Gemini refused the API key (401 API key not valid: [redacted]). Make a new key at "))
        << detail;
    EXPECT_EQ(answer.body_text().find("gk-secret-99"), std::string::npos);
    EXPECT_EQ(fakes_.cloud().requests().at(0).query.find("gk-secret"), std::string::npos);

    fakes_.cloud().clear_requests();
    answer = send("GET", "/api/providers/gemini/models");
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body_text(), R"({"detail":"Enter a Google Gemini API key first."})");
    EXPECT_TRUE(fakes_.all_requests().empty());

    EXPECT_EQ(send_json("GET", "/api/providers/codex/models")["models"].size(), 5u);
}

TEST_F(ProviderRoutes, GroupModelsFromTheCloudOrTheProvider) {
    FakePeer cloud;
    cloud.on("GET", "/models/gemini", Reply::json(R"({"models":[{"id":"c","label":"C"}]})"));
    ::setenv("VARAVEDA_CLOUD_API_URL", cloud.base_url().c_str(), 1);
    ::setenv("VARAVEDA_EMULATORS", "1", 1);
    auto answer = send("POST", "/api/providers/gemini/models", R"({"api_key":"x"})");
    EXPECT_EQ(answer.body_text(), R"({"models":[{"id":"c","label":"C"}]})");
    auto seen = cloud.requests().at(0);
    EXPECT_EQ(seen.method, "GET");
    EXPECT_TRUE(seen.body.empty());
    EXPECT_FALSE(seen.header("authorization"));

    EXPECT_EQ(send("POST", "/api/providers/gemini/models", R"({"provider":"x"})").status, 422);
    EXPECT_EQ(send("POST", "/api/providers/gemini/models").status, 422);
    for (const char* path : {"/api/providers/a%3Fb/models", "/api/providers/%2E%2E/models",
                             "/api/providers/a%23/models"}) {
        SCOPED_TRACE(path);
        answer = send("POST", path, "{}");
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.body_text(), R"({"detail":"Unknown provider."})");
    }
    EXPECT_EQ(cloud.requests().size(), 1u);

    ::unsetenv("VARAVEDA_CLOUD_API_URL");
    fakes_.gemini("GET", "/models", Reply::json(R"({"error":{"message":"no"}})", 403));
    answer = send("POST", "/api/providers/gemini/models", R"({"api_key":"x"})");
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body_text(), R"({"detail":"Could not load models. Check your API key and provider connection."})");
    fakes_.gemini("GET", "/models", Reply::json(
        R"({"models":[{"name":"models/g","supportedGenerationMethods":["generateContent"]}]})"));
    EXPECT_EQ(send("POST", "/api/providers/gemini/models", R"({"api_key":"x"})").body_text(),
              R"({"models":[{"id":"g","label":"g"}]})");
}

TEST_F(ProviderRoutes, AssistantBranch) {
    testing::TempDir dir;
    const std::string old_path = ::getenv("PATH") ? ::getenv("PATH") : "";
    const auto old_cwd = std::filesystem::current_path();
    ::setenv("PATH", "/usr/bin:/bin", 1);
    testing::FakeAssistant codex(dir.path(), "codex");
    codex.prints("Logged in using ChatGPT\n");
    settings({{"codex_cli_path", codex.path().string()}});
    EXPECT_EQ(send("POST", "/api/providers/codex/test?api_key=x&model=y").body_text(),
              R"({"ok":true,"model_count":5,"detail":"Logged in using ChatGPT"})");
    codex.prints("");
    codex.prints_error("Not logged in\n");
    auto answer = send("POST", "/api/providers/codex/test");
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body_text(), R"j({"detail":"Codex is installed but not logged in. Run: codex login  (Not logged in)"})j");

    // A claude planted in the engine's working folder is not found.
    testing::FakeAssistant planted(dir.path(), "claude");
    std::filesystem::current_path(dir.path());
    ::setenv("PATH", (".:/usr/bin:/bin"), 1);
    answer = send("POST", "/api/providers/claude_code/test");
    const Json cli = send_json("GET", "/api/settings")["cli"];
    std::filesystem::current_path(old_cwd);
    ::setenv("PATH", old_path.c_str(), 1);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(Json::parse(answer.body_text())["detail"],
              "Claude Code (subscription) CLI not found on PATH. Install it (and log in), or set its path.");
    EXPECT_EQ(cli["claude_code"], false);
    EXPECT_EQ(cli["codex"], true);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "claude.d/argv"));
}

}  // namespace
}  // namespace kelvo::varaveda
