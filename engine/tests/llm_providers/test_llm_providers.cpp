// Provider catalogue, error texts, model lists and key tests, against fake providers on 127.0.0.1.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "fake_providers.hpp"
#include "http_client/http_client.hpp"
#include "llm_providers/llm_providers.hpp"

namespace kelvo::llm_providers {
namespace {

using testing::FakeProviders;
using testing::Reply;
using testing::run_task;
using Json = nlohmann::ordered_json;

http_client::Response reply(int status, std::string body) {
    http_client::Response r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

// The ProviderError text of `task`, or "<no error>".
template <class T>
std::string failure(boost::asio::awaitable<T> task) {
    try {
        run_task(std::move(task));
    } catch (const ProviderError& e) {
        return e.what();
    }
    return "<no error>";
}

std::vector<std::string> ids(const std::vector<ModelEntry>& models) {
    std::vector<std::string> out;
    for (const auto& m : models) out.push_back(m.id);
    return out;
}

TEST(Catalogue, OrderMembersAndLookups) {
    std::vector<std::string_view> order;
    for (const auto& [id, label] : PROVIDER_LABELS) order.push_back(id);
    EXPECT_EQ(order, (std::vector<std::string_view>{"gemini", "openai", "anthropic", "ollama", "claude_code", "codex"}));
    EXPECT_EQ(provider_label("ollama"), "Ollama Cloud");
    EXPECT_EQ(provider_label("mistral"), "mistral");
    EXPECT_TRUE(is_cli_provider("claude_code") && is_cli_provider("codex"));
    EXPECT_FALSE(is_cli_provider("gemini") || is_cli_provider("ollama"));
    EXPECT_EQ(CLAUDE_CODE_MODELS.size(), 4u);
    EXPECT_EQ(CODEX_MODELS.size(), 5u);
    EXPECT_EQ(CLAUDE_CODE_MODELS[0].first, "default");
    EXPECT_EQ(CODEX_MODELS[0].first, "default");
    EXPECT_TRUE(key_page("claude_code").empty() && key_page("codex").empty());
    EXPECT_FALSE(key_page("ollama").empty());
}

TEST(ErrorTexts, DetailAndApiError) {
    const std::string long_text(500, 'x');
    struct Case {
        int status;
        std::string body;
        std::string provider;
        std::string expected;
    };
    const std::string gemini_hint = " Make a new key at " + std::string(key_page("gemini")) +
                                    " while signed in to the account that has the plan, paste it in Settings, and save.";
    const std::vector<Case> cases{
        {401, R"({"error":{"message":"bad key"}})", "gemini", "L refused the API key (401 bad key)." + gemini_hint},
        {500, R"({"error":")" + long_text + R"("})", "anthropic", "L API error (500): " + long_text},
        {502, "", "", "L API error (502): "},
        {503, long_text, "", "L API error (503): " + long_text.substr(0, 400)},
        {500, R"({"error":{"message":""}})", "", R"(L API error (500): {"error":{"message":""}})"},
        {403, "{}", "", "L refused the API key (403 {}). Check the key in Settings."},
        {201, R"({"error":{"code":1}})", "", R"(L API error (201): {"error":{"code":1}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(_api_error("L", reply(c.status, c.body), c.provider).what(), c.expected);
    }
}

TEST(ErrorTexts, KeyRuleAndRedaction) {
    EXPECT_THROW(_require("gemini", ""), ProviderError);
    try {
        _require("gemini", "");
    } catch (const ProviderError& e) {
        EXPECT_STREQ(e.what(), "No Google Gemini API key set. Add it in Settings.");
    }
    EXPECT_NO_THROW(_require("gemini", " "));
    EXPECT_THROW(_require("ollama", "", std::nullopt), ProviderError);
    EXPECT_THROW(_require("ollama", "", "HTTPS://OLLAMA.COM"), ProviderError);
    EXPECT_NO_THROW(_require("ollama", "", "http://127.0.0.1:11434"));
    try {
        _require("mistral", "");
    } catch (const ProviderError& e) {
        EXPECT_STREQ(e.what(), "No mistral API key set. Add it in Settings.");
    }

    struct Case {
        std::string text, key, expected;
    };
    for (const auto& c : std::vector<Case>{
             {"bad gk-secret-99 here gk-secret-99", "gk-secret-99", "bad [redacted] here [redacted]"},
             {"a b c", " ", "a b c"},
             {"short1 short1", "short1", "short1 short1"},
             {"nothing", "long-key-123", "nothing"},
         }) {
        EXPECT_EQ(redact(c.text, c.key), c.expected);
    }
    EXPECT_EQ(_b64("hi!?"), "aGkhPw==");
}

TEST(ErrorTexts, OllamaKeyTravelsOnlySafely) {
    const std::string refusal =
        "The Ollama key is sent only over HTTPS or to this computer. Use an https:// address, or remove the key.";
    EXPECT_EQ(ollama_base("http://10.9.9.9:11434/", ""), "http://10.9.9.9:11434");
    EXPECT_EQ(ollama_base(std::nullopt, "k"), DEFAULT_OLLAMA_BASE);
    EXPECT_EQ(ollama_base("http://localhost:1//", "k"), "http://localhost:1");
    for (const char* base : {"http://10.9.9.9:11434", "http://127.0.0.1.evil.example", "ollama.com", "ftp://x"}) {
        SCOPED_TRACE(base);
        try {
            ollama_base(base, "k");
            ADD_FAILURE() << "accepted";
        } catch (const ProviderError& e) {
            EXPECT_EQ(e.what(), refusal);
        }
    }
}

TEST(ErrorTexts, AddressOverrideMustBeSafe) {
    ::setenv("KELVO_OPENAI_URL", "http://example.com/v1", 1);
    EXPECT_THROW(api_root("openai"), ProviderError);
    ::setenv("KELVO_OPENAI_URL", "http://localhost:9/v1/", 1);
    EXPECT_EQ(api_root("openai"), "http://localhost:9/v1");
    ::unsetenv("KELVO_OPENAI_URL");
    EXPECT_EQ(api_root("openai"), OPENAI_BASE);
}

TEST(Listing, DedupeSortedIsStableOnFullLowerCase) {
    std::vector<ModelEntry> in{{"m2", "first"}, {"M2", "upper"}, {"b", "b"}, {"m2", "again"}, {"ÉCLAIR", "e"},
                               {"éa", "ea"}, {"A", "a"}};
    auto out = _dedupe_sorted(in);
    EXPECT_EQ(ids(out), (std::vector<std::string>{"A", "b", "m2", "M2", "éa", "ÉCLAIR"}));
    EXPECT_EQ(out[2].label, "first");
}

TEST(Listing, AssistantsAndRefusalsBeforeAnyRequest) {
    FakeProviders fakes;
    auto claude = run_task(list_models("claude_code", ""));
    EXPECT_EQ(claude.size(), 4u);
    EXPECT_EQ(run_task(list_models("CODEX", "")).size(), 5u);
    EXPECT_EQ(failure(list_models("gemini", "")), "Enter a Google Gemini API key first.");
    EXPECT_EQ(failure(list_models(" gemini", "")), "Enter a  gemini API key first.");
    EXPECT_EQ(failure(list_models("", "")), "Enter a  API key first.");
    EXPECT_EQ(failure(list_models(" Gemini", "k")), "Unknown provider ' gemini'.");
    EXPECT_EQ(failure(list_models("", "k")), "Unknown provider ''.");
    EXPECT_TRUE(fakes.all_requests().empty());
}

TEST(Listing, GeminiPagesKeyInHeaderOnly) {
    FakeProviders fakes;
    int page = 0;
    fakes.cloud().on("GET", std::string(FakeProviders::gemini_root) + "/models", [&](const testing::RecordedRequest&) {
        ++page;
        Json models = Json::array();
        models.push_back({{"name", "models/g-" + std::to_string(page)},
                          {"supportedGenerationMethods", Json::array({"generateContent"})}});
        models.push_back({{"name", "models/embed"}, {"supportedGenerationMethods", Json::array({"embedContent"})},
                          {"displayName", "E"}});
        models.push_back({{"name", "models/"}, {"supportedGenerationMethods", Json::array({"generateContent"})}});
        if (page == 1) models.push_back({{"name", "models/pro"}, {"displayName", "Pro"},
                                         {"supportedGenerationMethods", Json::array({"generateContent"})}});
        return Reply::json(Json{{"models", models}, {"nextPageToken", "t/" + std::to_string(page) + "+&"}}.dump());
    });
    auto models = run_task(list_models("GEMINI", "gk-key-123456"));
    auto seen = fakes.cloud().requests();
    ASSERT_EQ(seen.size(), 10u);
    EXPECT_EQ(seen[0].query, "pageSize=200");
    EXPECT_EQ(seen[1].query, "pageSize=200&pageToken=t%2F1%2B%26");
    for (const auto& r : seen) {
        EXPECT_EQ(r.header("x-goog-api-key"), "gk-key-123456");
        EXPECT_EQ(r.target.find("gk-key"), std::string::npos);
    }
    ASSERT_EQ(models.size(), 11u);
    EXPECT_EQ(models[0].id, "g-1");
    EXPECT_EQ(models[0].label, "g-1");
    EXPECT_EQ(models[10].id, "pro");
    EXPECT_EQ(models[10].label, "Pro");
}

TEST(Listing, RefusalsAndTransportFailuresRedactTheKey) {
    FakeProviders fakes;
    fakes.gemini("GET", "/models", Reply::json(R"({"error":{"message":"API key not valid: gk-secret-99"}})", 401));
    std::string text = failure(list_models("gemini", "gk-secret-99"));
    EXPECT_TRUE(text.starts_with("Gemini refused the API key (401 API key not valid: [redacted]). Make a new key at "))
        << text;
    EXPECT_EQ(fakes.cloud().requests().at(0).query, "pageSize=200");

    fakes.openai("GET", "/models", Reply::json(R"({"data":[{"object":"model"}]})"));
    EXPECT_EQ(failure(list_models("openai", "sk-1")), "No models returned by OpenAI.");
    fakes.gemini("GET", "/models", Reply::json(R"({"models":[]})"));
    EXPECT_EQ(failure(list_models("gemini", "g")), "No Gemini models available for this key.");

    ::setenv("KELVO_ANTHROPIC_URL", "http://127.0.0.1:1/v1", 1);
    text = failure(list_models("anthropic", "sk-ant-secret"));
    EXPECT_TRUE(text.starts_with("Could not reach Anthropic (Claude): ")) << text;
}

TEST(Listing, OpenAiAndAnthropicShapes) {
    FakeProviders fakes;
    fakes.openai("GET", "/models", Reply::json(R"({"data":[{"id":"b"},{"id":""},{"id":"a"},{"id":"b"}]})"));
    auto openai = run_task(list_models("openai", "sk-1"));
    EXPECT_EQ(ids(openai), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(fakes.cloud().requests().back().header("authorization"), "Bearer sk-1");

    fakes.anthropic("GET", "/models", Reply::json(R"({"data":[{"id":"c-1","display_name":"Claude One"},{"id":"c-0"}]})"));
    auto anthropic = run_task(list_models("anthropic", "ak"));
    EXPECT_EQ(anthropic, (std::vector<ModelEntry>{{"c-0", "c-0"}, {"c-1", "Claude One"}}));
    auto seen = fakes.cloud().requests().back();
    EXPECT_EQ(seen.query, "limit=1000");
    EXPECT_EQ(seen.header("x-api-key"), "ak");
    EXPECT_EQ(seen.header("anthropic-version"), "2023-06-01");
}

TEST(Listing, OllamaFallsBackToTagsWithoutAKey) {
    FakeProviders fakes;
    fakes.ollama().on("GET", "/api/tags", Reply::json(R"({"models":[{"name":"m1"},{"name":"M2"},{"name":"m2"}]})"));
    auto models = run_task(list_models("ollama", "", fakes.ollama_url() + "///"));
    EXPECT_EQ(ids(models), (std::vector<std::string>{"m1", "M2", "m2"}));
    auto seen = fakes.ollama().requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, "/v1/models");
    EXPECT_EQ(seen[1].path, "/api/tags");
    EXPECT_FALSE(seen[1].header("authorization"));

    fakes.ollama().on("GET", "/v1/models", Reply::json("{}", 401));
    fakes.ollama().on("GET", "/api/tags", Reply::json(R"({"error":"unauthorized"})", 401));
    EXPECT_TRUE(failure(list_models("ollama", "", fakes.ollama_url())).starts_with("Ollama refused the API key (401 "));
}

TEST(KeyTest, OllamaPingsTheTrimmedModel) {
    FakeProviders fakes;
    fakes.ollama().on("GET", "/api/tags", Reply::json(R"({"models":[{"name":"m1"},{"name":"M2"},{"name":"m2"}]})"));
    fakes.ollama().on("POST", "/v1/chat/completions", Reply::json(R"({"error":"anything"})"));
    auto result = run_task(test_provider("ollama", "", fakes.ollama_url() + "/", " m2 "));
    EXPECT_EQ(result.model_count, 3u);
    EXPECT_EQ(result.detail, "The key works: m2 answered. 3 models available.");
    auto ping = fakes.ollama().requests_to("/v1/chat/completions").at(0);
    EXPECT_EQ(ping.body, R"({"model":"m2","max_tokens":1,"messages":[{"role":"user","content":"Reply with OK."}]})");
    EXPECT_FALSE(ping.header("authorization"));

    result = run_task(test_provider("ollama", "", fakes.ollama_url(), "  "));
    EXPECT_EQ(result.detail, "The key works: m1 answered. 3 models available.");

    fakes.ollama().on("POST", "/v1/chat/completions", Reply::json("{}", 404));
    EXPECT_EQ(failure(test_provider("ollama", "", fakes.ollama_url(), "x y")),
              "Ollama Cloud doesn't have the model 'x y'. Load models and pick another.");
    fakes.ollama().on("POST", "/v1/chat/completions", Reply::json(R"({"error":"no"})", 500));
    EXPECT_EQ(failure(test_provider("ollama", "", fakes.ollama_url(), "m1")), "Ollama Cloud API error (500): no");

    // Another letter case is listed as Ollama but not pinged.
    fakes.ollama().clear_requests();
    result = run_task(test_provider("OLLAMA", "", fakes.ollama_url()));
    EXPECT_FALSE(result.detail);
    EXPECT_TRUE(fakes.ollama().requests_to("/v1/chat/completions").empty());
}

TEST(KeyTest, OllamaKeyNeverLeavesForAPlainAddress) {
    FakeProviders fakes;
    EXPECT_EQ(failure(test_provider("ollama", "ok-key-12345", "http://10.9.9.9:11434")),
              "The Ollama key is sent only over HTTPS or to this computer. Use an https:// address, or remove the key.");
    EXPECT_TRUE(fakes.all_requests().empty());
}

}  // namespace
}  // namespace kelvo::llm_providers
