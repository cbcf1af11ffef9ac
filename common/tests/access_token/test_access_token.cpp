#include <gtest/gtest.h>

#include <set>
#include <string_view>

#include "access_token/access_token.hpp"

using namespace std::string_view_literals;

namespace kelvo::access_token {
namespace {

bool is_base64url(const std::string& text) {
    return text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
           std::string::npos;
}

TEST(AccessToken, TokensAreFreshUrlSafeTexts) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        std::string token = make_token();
        EXPECT_EQ(token.size(), 43u);
        EXPECT_TRUE(is_base64url(token)) << token;
        seen.insert(token);
        std::string nonce = make_nonce();
        EXPECT_EQ(nonce.size(), 22u);
        EXPECT_TRUE(is_base64url(nonce)) << nonce;
    }
    EXPECT_EQ(seen.size(), 20u);
}

TEST(AccessToken, ProofIsHmacSha256OfTheNonce) {
    // RFC 4231, test case 2: the shell and the engine must agree with any other implementation.
    EXPECT_EQ(proof("Jefe", "what do ya want for nothing?"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_NE(proof("Jefe", "what do ya want for nothing!"), proof("Jefe", "what do ya want for nothing?"));
    EXPECT_NE(proof("Jeff", "what do ya want for nothing?"), proof("Jefe", "what do ya want for nothing?"));
}

TEST(AccessToken, ComparesWholeSecrets) {
    const struct {
        std::string_view a, b;
        bool same;
    } cases[] = {
        {"abc", "abc", true}, {"abc", "abd", false}, {"abc", "ab", false},
        {"", "", true},       {"", "a", false},      {"abc", "abc\0"sv, false},
    };
    for (const auto& c : cases) EXPECT_EQ(same_secret(c.a, c.b), c.same) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace kelvo::access_token
