#include <fstream>

#include <gtest/gtest.h>

#include "fake_edge.hpp"
#include "speech_env.hpp"
#include "testing/temp_dir.hpp"
#include "tts_studio/tts_studio.hpp"

namespace kelvo::tts_studio {
namespace {

namespace fs = std::filesystem;

using testing::read_file;
class EdgeSpeech : public testing::SpeechEnv {};

TEST_F(EdgeSpeech, SpeaksThroughTheWebSocketAndWritesWhatStreamed) {
    testing::FakeEdge edge({"ID3\x03", std::string("\x00\xff\x10", 3)});
    point("KELVO_EDGE_SPEECH_URL", edge.url());
    point("KELVO_CA_BUNDLE", edge.ca_file().string());
    testing::TempDir dir;
    const fs::path out = dir.path() / "x.mp3";
    EXPECT_EQ(synthesize("edge", "Tom & 'Jerry'\x01", out, "", {{"speed", 1.125}, {"pitch", -2.6}}), out.string());
    EXPECT_EQ(read_file(out), std::string("ID3\x03\x00\xff\x10", 7));
    const auto messages = edge.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_NE(messages[0].find("Path:speech.config"), std::string::npos);
    EXPECT_NE(messages[1].find("<voice name='en-US-JennyNeural'><prosody pitch='-2Hz' rate='+12%' volume='+0%'>"
                               "Tom &amp; &apos;Jerry&apos; </prosody>"),
              std::string::npos)
        << messages[1];
    EXPECT_NE(edge.target().find("TrustedClientToken="), std::string::npos);
    EXPECT_NE(edge.target().find("Sec-MS-GEC="), std::string::npos);
}

TEST_F(EdgeSpeech, LongLinesGoInSeveralTurns) {
    testing::FakeEdge edge({"A"});
    point("KELVO_EDGE_SPEECH_URL", edge.url());
    point("KELVO_CA_BUNDLE", edge.ca_file().string());
    testing::TempDir dir;
    std::string line;
    for (int i = 0; i < 10000; ++i) line += i % 5 == 0 ? "\u00e9" : (i % 9 == 0 ? "&" : "a");
    const std::string got = synthesize("edge", line, dir.path() / "l.mp3");
    const auto messages = edge.messages();
    ASSERT_GT(messages.size(), 3u);
    EXPECT_EQ(read_file(got), std::string(messages.size() - 1, 'A'));
    std::string spoken;
    for (std::size_t i = 1; i < messages.size(); ++i) {
        const auto from = messages[i].find("'+0%'>") + 6;
        spoken += messages[i].substr(from, messages[i].find("</prosody>") - from);
    }
    std::string escaped;
    for (char c : line) escaped += c == '&' ? std::string("&amp;") : std::string(1, c);
    EXPECT_EQ(spoken, escaped);
}

TEST_F(EdgeSpeech, NoAudioOrUntrustedPeerFailsWithASentence) {
    testing::FakeEdge edge({});
    point("KELVO_EDGE_SPEECH_URL", edge.url());
    testing::TempDir dir;
    try {
        synthesize("edge", "Hi", dir.path() / "x.mp3");
        FAIL();
    } catch (const SpeechProviderError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Cannot reach the Edge voices: ", 0), 0u) << e.what();
    }
    point("KELVO_CA_BUNDLE", edge.ca_file().string());
    try {
        synthesize("edge", "Hi", dir.path() / "x.mp3");
        FAIL();
    } catch (const SpeechProviderError& e) {
        EXPECT_STREQ(e.what(), "The Edge voices sent no audio. Check the voice and try again.");
    }
    EXPECT_FALSE(fs::exists(dir.path() / "x.mp3"));
}

}  // namespace
}  // namespace kelvo::tts_studio
