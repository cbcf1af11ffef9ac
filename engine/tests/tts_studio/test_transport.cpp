#include <gtest/gtest.h>

#include "speech_env.hpp"
#include "testing/fake_peer.hpp"
#include "tts_providers/tts_providers.hpp"

namespace kelvo::tts_providers {
namespace {

using json = nlohmann::ordered_json;
using testing::FakePeer;
using testing::Reply;
using testing::failure_of;

class Transport : public testing::SpeechEnv {};

TEST_F(Transport, HeadersMethodAndPythonBody) {
    FakePeer peer;
    peer.on("GET", "/g", Reply::json("[1]"));
    peer.on("POST", "/p", Reply::json("{}"));
    EXPECT_EQ(http_json({peer.base_url() + "/g", "KEY"}), json::parse("[1]"));
    http_json({peer.base_url() + "/p", "KEY", json::object(), "xi-api-key"});
    http_json({peer.base_url() + "/p", "KEY", json{{"t", "é"}, {"n", 1.0}}, "Authorization",
               {{"user-agent", "Other/1"}, {"model", "s1"}}});
    const auto seen = peer.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer KEY");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].header("User-Agent"), "Voxmere/3.0");
    EXPECT_EQ(seen[1].body, "{}");
    EXPECT_EQ(seen[1].header("xi-api-key"), "KEY");
    EXPECT_FALSE(seen[1].header("Authorization"));
    EXPECT_EQ(seen[2].body, R"({"t": "\u00e9", "n": 1.0})");
    EXPECT_EQ(seen[2].header("User-Agent"), "Other/1");
    EXPECT_EQ(seen[2].header("model"), "s1");
}

TEST_F(Transport, AudioReplies) {
    FakePeer peer;
    peer.on("POST", "/a", Reply::text("ID3", "audio/mpeg"));
    peer.on("POST", "/j", Reply::text("{}", "Application/JSON"));
    peer.on("POST", "/e", Reply::text("", "audio/mpeg"));
    EXPECT_EQ(http_audio({peer.base_url() + "/a", "k", json::object()}), "ID3");
    EXPECT_EQ(http_audio({peer.base_url() + "/e", "k", json::object()}), "");
    // The check is for the lower-case text "json", as the services write it.
    EXPECT_EQ(http_audio({peer.base_url() + "/j", "k", json::object()}), "{}");
    peer.on("POST", "/j", Reply::json("{}"));
    EXPECT_EQ(failure_of([&] { http_audio({peer.base_url() + "/j", "k", json::object()}); }),
              "The provider returned JSON instead of audio.");
    EXPECT_EQ(http_json({peer.base_url() + "/j", "k", json::object()}), json::object());
}

TEST_F(Transport, ErrorSentencesNeverShowTheKey) {
    const std::string key = "SECRET";
    const std::string long_page = std::string(495, 'x') + key + "tail";
    struct Case {
        Reply reply;
        std::string expected;
    };
    const Case cases[] = {
        {Reply::json(R"({"error":{"message":"bad key SECRET"}})", 401), "Provider error (401): bad key [redacted]"},
        {Reply::json(R"({"detail":{"message":"m"}})", 422), "Provider error (422): m"},
        {Reply::json(R"({"message":"only"})", 400), "Provider error (400): only"},
        {Reply::json(R"({"error":"text","message":"no"})", 400), "Provider error (400): text"},
        {Reply::json(R"({"other":1})", 500), R"(Provider error (500): {"other":1})"},
        {Reply::json(R"([1,2])", 500), "Provider error (500): [1,2]"},
        {Reply::text("", "text/plain", 503), "Provider error (503): "},
        {Reply::text(long_page, "text/html", 502), "Provider error (502): " + std::string(495, 'x') + "[reda"},
        {Reply::redirect("http://127.0.0.1:1/elsewhere"), "Provider error (302): "},
    };
    for (const Case& c : cases) {
        FakePeer peer;
        peer.on("POST", "/x", c.reply);
        EXPECT_EQ(failure_of([&] { http_audio({peer.base_url() + "/x", key, json::object()}); }), c.expected);
        EXPECT_EQ(peer.requests().size(), 1u);  // a redirect is not followed
    }
}

TEST_F(Transport, UnreachableAndUnsendable) {
    const std::string down = failure_of([] { http_json({"http://127.0.0.1:1/x", "k"}); });
    EXPECT_EQ(down.rfind("Cannot reach the provider: ", 0), 0u) << down;
    FakePeer tls({.tls = true});
    tls.on("GET", "/x", Reply::json("{}"));
    const std::string untrusted = failure_of([&] { http_json({tls.base_url() + "/x", "k"}); });
    EXPECT_EQ(untrusted.rfind("Cannot reach the provider: ", 0), 0u) << untrusted;
    point("KELVO_CA_BUNDLE", tls.ca_file().string());
    EXPECT_EQ(http_json({tls.base_url() + "/x", "k"}), json::object());

    FakePeer peer;
    const std::string bad_key = failure_of([&] { http_json({peer.base_url() + "/x", "SE\nCRET"}); });
    EXPECT_EQ(bad_key.find("SE"), std::string::npos);
    EXPECT_FALSE(bad_key.empty());
    EXPECT_TRUE(peer.requests().empty());
}

TEST_F(Transport, BaseAddressOverrides) {
    EXPECT_EQ(base_url("google"), "https://texttospeech.googleapis.com");
    point("KELVO_SPEECH_GOOGLE_URL", "http://127.0.0.1:9/");
    EXPECT_EQ(base_url("google"), "http://127.0.0.1:9");
    for (const char* refused : {"http://example.com", "ftp://127.0.0.1", "http://user@127.0.0.1"}) {
        point("KELVO_SPEECH_GOOGLE_URL", refused);
        EXPECT_THROW(base_url("google"), SpeechRequestError) << refused;
    }
}

TEST(MiniMax, StatusCheck) {
    EXPECT_NO_THROW(check_minimax(json::parse(R"({"base_resp":{"status_code":0}})")));
    EXPECT_NO_THROW(check_minimax(json::parse(R"({"data":{}})")));
    EXPECT_EQ(failure_of([] { check_minimax(json::parse(R"({"base_resp":{"status_code":1004,"status_msg":"auth"}})")); }),
              "MiniMax: auth");
    EXPECT_EQ(failure_of([] { check_minimax(json::parse(R"({"base_resp":{"status_code":"2"}})")); }),
              "MiniMax: Request failed");
}

}  // namespace
}  // namespace kelvo::tts_providers
