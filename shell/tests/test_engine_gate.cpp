#include <gtest/gtest.h>

#include "access_token/access_token.hpp"
#include "lib/engine_gate.hpp"

using namespace kelvo::shell;

TEST(EngineGate, OnlyTheProofOfThisLaunchsTokenIsItsOwnEngine) {
    const std::string token = "launch-token", nonce = "n1";
    const std::string right = kelvo::access_token::proof(token, nonce);
    const struct {
        int status;
        std::optional<std::string> proof;
        EngineVerdict verdict;
    } cases[] = {
        {200, right, EngineVerdict::own},
        {200, std::nullopt, EngineVerdict::foreign},
        {200, "", EngineVerdict::foreign},
        {200, kelvo::access_token::proof(token, "n2"), EngineVerdict::foreign},
        {200, kelvo::access_token::proof("other", nonce), EngineVerdict::foreign},
        {200, right + "0", EngineVerdict::foreign},
        {403, right, EngineVerdict::foreign},
        {302, std::nullopt, EngineVerdict::foreign},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.proof.value_or("<none>"));
        auto proof = c.proof ? std::optional<std::string_view>(*c.proof) : std::nullopt;
        EXPECT_EQ(judge_engine_answer(c.status, proof, token, nonce), c.verdict);
    }
}

TEST(EngineGate, TheFailureScreenSaysWhyAndWhereTheLogIs) {
    const std::string foreign = engine_failure_page(EngineVerdict::foreign, "http://127.0.0.1:8776", "/d/<a&b>/engine.log");
    EXPECT_NE(foreign.find("Another program is answering at http://127.0.0.1:8776"), std::string::npos);
    EXPECT_NE(foreign.find("<code id=\"log\">/d/&lt;a&amp;b&gt;/engine.log</code>"), std::string::npos) << foreign;
    EXPECT_EQ(foreign.find("<script"), std::string::npos);
    const std::string silent = engine_failure_page(EngineVerdict::silent, "http://127.0.0.1:8776", "/d/engine.log");
    EXPECT_NE(silent.find("did not answer at http://127.0.0.1:8776"), std::string::npos);
}
