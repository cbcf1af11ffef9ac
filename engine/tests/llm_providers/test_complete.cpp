// Direct completion over HTTP against fake providers: request shapes, keys only in headers, success only on
// 200, the error texts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fake_providers.hpp"
#include "llm_providers/llm_providers.hpp"
#include "models/settings_records.hpp"

namespace kelvo::llm_providers {
namespace {

using testing::FakeProviders;
using testing::Reply;
using testing::run_task;
using Json = nlohmann::ordered_json;

models::Settings chosen(std::string provider, std::string model, std::string key = "") {
    models::Settings s;
    s.llm_provider = std::move(provider);
    s.llm_model = std::move(model);
    s.gemini_api_key = s.openai_api_key = s.anthropic_api_key = key;
    return s;
}

std::string answer_or_error(const models::Settings& s, std::vector<std::string> images = {}) {
    try {
        return run_task(complete(s, "SYS", "USER", std::move(images)));
    } catch (const ProviderError& e) {
        return std::string("error:") + e.what();
    }
}

TEST(Complete, GeminiShapeAndOutcomes) {
    FakeProviders fakes;
    const std::string path = "/models/gem-1:generateContent";
    fakes.gemini("POST", path, Reply::json(R"({"candidates":[{"content":{"parts":[{"text":" a"},{"x":1},{"text":"b "}]}}]})"));
    EXPECT_EQ(answer_or_error(chosen("", " gem-1 ", "gk-0123456789"), {"\xFF\xD8", "j2"}), " ab ");
    auto seen = fakes.cloud().requests().back();
    EXPECT_EQ(seen.header("x-goog-api-key"), "gk-0123456789");
    EXPECT_EQ(seen.target.find("gk-"), std::string::npos);
    EXPECT_EQ(Json::parse(seen.body), Json::parse(R"({"system_instruction":{"parts":[{"text":"SYS"}]},
        "contents":[{"role":"user","parts":[{"text":"USER"},{"inline_data":{"mime_type":"image/jpeg","data":"/9g="}},
        {"inline_data":{"mime_type":"image/jpeg","data":"ajI="}}]}],
        "generationConfig":{"temperature":0.7,"maxOutputTokens":8192}})"));

    struct Case {
        Reply reply;
        std::string expected;
    };
    for (const auto& c : std::vector<Case>{
             {Reply::json(R"({"error":{"message":"made gk-0123456789"}})", 201),
              "error:Gemini API error (201): made [redacted]"},
             {Reply::json(R"({"candidates":[],"promptFeedback":{"blockReason":"SAFETY"}})"),
              R"(error:Gemini returned no content (blocked?). {"blockReason":"SAFETY"})"},
             {Reply::json(R"({})"), "error:Gemini returned no content (blocked?). {}"},
             {Reply::json(R"({"candidates":[{"content":{"parts":[{"text":"  "}]}}]})"),
              "error:Gemini returned an empty response."},
         }) {
        fakes.gemini("POST", path, c.reply);
        EXPECT_EQ(answer_or_error(chosen("gemini", "gem-1", "gk-0123456789")), c.expected);
    }
    EXPECT_EQ(answer_or_error(chosen("gemini", "  ", "k")),
              "error:No model selected for Google Gemini. Open Settings, load models, and pick one.");
    EXPECT_EQ(answer_or_error(chosen("gemini", "m", "")), "error:No Google Gemini API key set. Add it in Settings.");
    EXPECT_EQ(answer_or_error(chosen("mistral", "m", "k")), "error:No mistral API key set. Add it in Settings.");
}

TEST(Complete, OpenAiAndOllamaShape) {
    FakeProviders fakes;
    fakes.openai("POST", "/chat/completions",
                 Reply::json(R"({"choices":[{"message":{"content":[{"type":"text","text":"x"},"skip",{"text":"y"}]}}]})"));
    EXPECT_EQ(answer_or_error(chosen("OpenAI", "gpt", "sk-1"), {"i"}), "xy");
    auto seen = fakes.cloud().requests().back();
    EXPECT_EQ(seen.header("authorization"), "Bearer sk-1");
    EXPECT_EQ(seen.body, R"({"model":"gpt","messages":[{"role":"system","content":"SYS"},{"role":"user","content":)"
                         R"([{"type":"text","text":"USER"},{"type":"image_url","image_url":{"url":"data:image/jpeg;base64,aQ=="}}]}]})");
    fakes.openai("POST", "/chat/completions", Reply::json(R"({"choices":[{"message":{"content":null}}]})"));
    EXPECT_EQ(answer_or_error(chosen("openai", "gpt", "sk-1")), "error:OpenAI returned an empty response.");
    fakes.openai("POST", "/chat/completions", Reply::json(R"({"choices":[]})"));
    EXPECT_EQ(answer_or_error(chosen("openai", "gpt", "sk-1")), "error:OpenAI returned no choices.");

    // A local Ollama server: no key, no Authorization, one "/" before v1; its errors say "Ollama Cloud".
    fakes.ollama().on("POST", "/v1/chat/completions", Reply::json(R"({"choices":[{"message":{"content":" ok "}}]})"));
    auto s = chosen("ollama", "m2");
    s.ollama_base_url = fakes.ollama_url() + "/";
    EXPECT_EQ(answer_or_error(s), " ok ");
    EXPECT_FALSE(fakes.ollama().requests().back().header("authorization"));
    fakes.ollama().on("POST", "/v1/chat/completions", Reply::json(R"({"error":"down"})", 500));
    EXPECT_EQ(answer_or_error(s), "error:Ollama Cloud API error (500): down");
    s.ollama_base_url = "";
    EXPECT_EQ(answer_or_error(s), "error:No Ollama Cloud API key set. Add it in Settings.");
}

TEST(Complete, AnthropicShape) {
    FakeProviders fakes;
    fakes.anthropic("POST", "/messages",
                    Reply::json(R"({"content":[{"type":"tool_use","text":"no"},{"type":"text","text":"yes"}]})"));
    EXPECT_EQ(answer_or_error(chosen("anthropic", "claude-x", "ak"), {"i"}), "yes");
    auto seen = fakes.cloud().requests().back();
    EXPECT_EQ(seen.header("x-api-key"), "ak");
    EXPECT_EQ(seen.header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(seen.body, R"({"model":"claude-x","max_tokens":8192,"system":"SYS","messages":[{"role":"user","content":)"
                         R"([{"type":"text","text":"USER"},{"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"aQ=="}}]}]})");
    fakes.anthropic("POST", "/messages", Reply::json(R"({"content":[]})"));
    EXPECT_EQ(answer_or_error(chosen("anthropic", "claude-x", "ak")), "error:Anthropic returned an empty response.");
    fakes.anthropic("POST", "/messages", Reply::json(R"({"error":{"message":"bad"}})", 401));
    EXPECT_TRUE(answer_or_error(chosen("anthropic", "claude-x", "ak"))
                    .starts_with("error:Anthropic refused the API key (401 bad). Make a new key at "));
}

}  // namespace
}  // namespace kelvo::llm_providers
