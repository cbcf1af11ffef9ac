/*
 * Tests the Edge voices against FakeEdge, a local WebSocket service that records handshakes and
 * messages and can stream given bytes, speak the text back, shift its clock or refuse. Two
 * environment variables lead the client there: one holds the service's address, the other the
 * certificate authority to accept. The tests follow a line from its escaped markup through its
 * pieces to the joined file, then check the time-based token and the sentences shown on failure.
 * The client keeps a service clock it has learned for the life of the process, so a test that
 * shifts the clock must bring it back.
 */
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "fake_edge.hpp"
#include "speech_env.hpp"
#include "testing/temp_dir.hpp"
#include "tts_providers/edge.hpp"
#include "tts_studio/tts_studio.hpp"

namespace kelvo::tts_studio {
namespace {

namespace fs = std::filesystem;

using testing::read_file;
class EdgeSpeech : public testing::SpeechEnv {};

TEST_F(EdgeSpeech, SpeaksThroughTheWebSocketAndWritesWhatStreamed) {
    // The second chunk starts with a NUL, so its length is given; as a plain literal it would be
    // empty. The file must hold 4 + 3 = 7 bytes, which also shows that binary audio passes
    // unchanged.
    testing::FakeEdge edge({"ID3\x03", std::string("\x00\xff\x10", 3)});
    point("KELVO_EDGE_SPEECH_URL", edge.url());
    point("KELVO_CA_BUNDLE", edge.ca_file().string());
    testing::TempDir dir;
    const fs::path out = dir.path() / "x.mp3";
    // Speed and pitch lose their fractions toward zero: 1.125 is 12.5 percent faster and becomes
    // +12%, and -2.6 becomes -2Hz, not -3Hz. The control character \x01, which XML does not allow,
    // turns into a space. No voice is given, so the default one appears in the markup.
    EXPECT_EQ(synthesize("edge", "Tom & 'Jerry'\x01", out, "", {{"speed", 1.125}, {"pitch", -2.6}}), out.string());
    EXPECT_EQ(read_file(out), std::string("ID3\x03\x00\xff\x10", 7));
    const auto messages = edge.messages();
    // An assertion that ends the test, because both entries are indexed below.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_NE(messages[0].find("Path:speech.config"), std::string::npos);
    EXPECT_NE(messages[1].find("<voice name='en-US-JennyNeural'><prosody pitch='-2Hz' rate='+12%' volume='+0%'>"
                               "Tom &amp; &apos;Jerry&apos; </prosody>"),
              std::string::npos)
        << messages[1];
    EXPECT_NE(edge.target().find("TrustedClientToken="), std::string::npos);
    EXPECT_NE(edge.target().find("Sec-MS-GEC="), std::string::npos);
    EXPECT_NE(edge.target().find("&Sec-MS-GEC-Version=2-143.0.3650.75&"), std::string::npos) << edge.target();
    EXPECT_NE(edge.user_agent().find("Chrome/143.0.0.0 Safari/537.36 Edg/143.0.0.0"), std::string::npos)
        << edge.user_agent();
    // The handshake carries what the browser's read-aloud client sends, its machine cookie included.
    const auto handshakes = edge.handshakes();
    ASSERT_EQ(handshakes.size(), 1u);
    const auto& headers = handshakes[0];
    // A missing header gives "(none)", so a failed check shows that it was absent rather than
    // empty.
    auto header = [&](const std::string& name) {
        const auto it = headers.find(name);
        return it == headers.end() ? std::string("(none)") : it->second;
    };
    EXPECT_EQ(header("Origin"), "chrome-extension://jdiccldimpdaibmpdkjnbmckianbfold");
    EXPECT_EQ(header("Pragma"), "no-cache");
    EXPECT_EQ(header("Cache-Control"), "no-cache");
    EXPECT_EQ(header("Accept-Encoding"), "gzip, deflate, br, zstd");
    EXPECT_EQ(header("Accept-Language"), "en-US,en;q=0.9");
    EXPECT_EQ(header("Sec-WebSocket-Version"), "13");
    // regex_match covers the whole value: 32 upper-case hex digits, with the closing semicolon and
    // nothing after it.
    EXPECT_TRUE(std::regex_match(header("Cookie"), std::regex("muid=[0-9A-F]{32};"))) << header("Cookie");
}

TEST_F(EdgeSpeech, ALongLineTakesOneConnectionPerPieceWithItsAudioInOrder) {
    testing::FakeEdge edge({});
    edge.echo();
    point("KELVO_EDGE_SPEECH_URL", edge.url());
    point("KELVO_CA_BUNDLE", edge.ca_file().string());
    testing::TempDir dir;
    std::string line;
    // No blanks to cut at, and two things a cut must not split: é takes two bytes, and each &
    // grows to the five of &amp;. The line holds 2000 é, 889 & and 7111 a, so it is 12,000 bytes
    // as given and 15,556 once escaped, which needs at least four pieces of 4096.
    for (int i = 0; i < 10000; ++i) line += i % 5 == 0 ? "\u00e9" : (i % 9 == 0 ? "&" : "a");
    const std::string got = synthesize("edge", line, dir.path() / "l.mp3");
    std::string escaped;
    // Of the characters in this line only & needs escaping. The fake returns the markup's text as
    // it was sent, so the file is compared with the escaped form.
    for (char c : line) escaped += c == '&' ? std::string("&amp;") : std::string(1, c);
    // The fake speaks each piece's text back, so the file is the whole line exactly when every piece was
    // answered and joined in order.
    EXPECT_EQ(read_file(got), escaped);
    const auto connections = edge.connections();
    EXPECT_EQ(connections.size(), tts_providers::edge_pieces(escaped, 4096).size());
    // Guards the test itself: with a single piece, the checks on order and joining would prove
    // nothing.
    ASSERT_GT(connections.size(), 2u);
    for (const auto& messages : connections) {
        // Every connection stands alone, so the configuration is sent again before each piece.
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_NE(messages[0].find("Path:speech.config"), std::string::npos);
        EXPECT_NE(messages[1].find("Path:ssml"), std::string::npos);
    }
}

TEST_F(EdgeSpeech, TheServiceClockIsLearnedFromOneRefusalAndKept) {
    std::string line;
    // 1500 * 5 + 3 = 7503 bytes, more than one piece of 4096 and less than two. With the short
    // next line that makes the three connections counted at the end.
    for (int i = 0; i < 1500; ++i) line += "word ";
    line += "end";
    struct Case {
        std::chrono::seconds offset;
        bool refuse_first;  // a refusal the token alone would not earn, for a clock only a little off
    };
    // The learned clock carries over from case to case, so the order matters: each one starts with
    // the offset of the case before it. The 26 hours reach past a whole day, so the date has to be
    // learned as well as the time.
    const Case cases[] = {{std::chrono::hours(3), false},
                          {-std::chrono::hours(26), false},
                          {std::chrono::seconds(40), true},
                          // Back to this machine's own time, so the process leaves the case as it found it.
                          {std::chrono::seconds(0), true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset.count());
        testing::FakeEdge edge({});
        edge.echo();
        edge.clock_offset(c.offset);
        if (c.refuse_first) edge.refuse_next(1);
        point("KELVO_EDGE_SPEECH_URL", edge.url());
        point("KELVO_CA_BUNDLE", edge.ca_file().string());
        testing::TempDir dir;
        // The first connection is refused; the service's time serves that piece, the one after it and the
        // next line, which pays no refusal of its own.
        EXPECT_EQ(read_file(synthesize("edge", line, dir.path() / "c.mp3")), line);
        EXPECT_EQ(read_file(synthesize("edge", "Next line.", dir.path() / "d.mp3")), "Next line.");
        // One refusal for three accepted connections. A second would mean that the learned time
        // was dropped between pieces or between lines.
        EXPECT_EQ(edge.refusals(), 1);
        EXPECT_EQ(edge.connections().size(), 3u);
    }
}

TEST(EdgeToken, SecondFormMatchesThePublishedVectorsAndHoldsForOneFiveMinuteWindow) {
    // Published by the public edge-tts client for these Unix times; 1764000000 opens a five-minute window.
    const std::string published = "BB2B3ADE6A8DD1F3-B07567543B86F99C3539F563D8D3368C59A22CAF50BF1E35F42DA34792F80A76";
    struct Case {
        long long unix_seconds;
        std::string token;
        bool same;
    };
    // 1764000000 is 300 * 5880000, so its window runs to 1764000299. The two neighbours are
    // compared with the same token and must differ, which pins both edges of the window. The last
    // time lies 200 seconds into another window, so the token is not only right at a window's
    // start.
    const Case cases[] = {
        {1764000000, published, true},
        {1764000299, published, true},   // the window's last second
        {1763999999, published, false},  // the window before
        {1764000300, published, false},  // the window after
        {1763000000, "3689BC1F78238B9A-DD2A2B71647FAA9B316154E46E5EEA92B85708C5C753EC77984ED8A78A848763", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unix_seconds);
        // The time is passed in, so neither the machine's clock nor an offset learned by another
        // test affects the result.
        const std::string token =
            tts_providers::edge_gec(std::chrono::system_clock::time_point{std::chrono::seconds(c.unix_seconds)});
        // 16 digits, a dash and 64 digits make 81.
        EXPECT_EQ(token.size(), 81u);
        EXPECT_TRUE(std::regex_match(token, std::regex("[0-9A-F]{16}-[0-9A-F]{64}"))) << token;
        EXPECT_EQ(token == c.token, c.same) << token;
    }
    EXPECT_EQ(tts_providers::edge_gec_version(), "2-143.0.3650.75");
}

// Checks the fake, not the client: the other tests mean little unless it really turns away a wrong
// token or version.
TEST(FakeEdgeService, RefusesAHandshakeThatIsNotTheSecondTokenFormOfItsClock) {
    testing::FakeEdge edge({});
    int refused = 0;
    // The current time fits because this fake's clock has not been shifted.
    for (const testing::EdgeTokenCase& c : testing::edge_token_cases(std::chrono::system_clock::now())) {
        SCOPED_TRACE(c.version + " " + c.token);
        EXPECT_EQ(testing::edge_handshake_status(edge.url(), edge.ca_file(), c.token, c.version), c.status);
        refused += c.status == 403;
    }
    // Keeps the table honest: if it lost its refused cases, the loop would still pass. The next
    // line checks that the fake counted the same number.
    EXPECT_EQ(refused, 4);
    EXPECT_EQ(edge.refusals(), refused);
}

TEST_F(EdgeSpeech, ARefusalTheClockDoesNotCureSaysSoWhereANetworkFailureCannotReach) {
    testing::FakeEdge edge({});
    // Refused twice: once for the clock, which the service's date does not explain, then as its answer.
    edge.refuse_next(2);
    std::string nobody;
    {
        // Destroyed at the end of this block, which leaves an address where nobody answers.
        testing::FakeEdge gone({});
        nobody = gone.url();
    }
    struct Case {
        std::string url;
        std::string sentence_start;
    };
    const Case cases[] = {
        {edge.url(), "The Edge voice service refused the request (403 Forbidden). It may have changed what it "
                     "expects; a newer version of the studio may be needed to use the Edge voices."},
        {nobody, "Cannot reach the Edge voices: "},
    };
    point("KELVO_CA_BUNDLE", edge.ca_file().string());
    testing::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        point("KELVO_EDGE_SPEECH_URL", c.url);
        try {
            synthesize("edge", "Hi", dir.path() / "x.mp3");
            // Does not end the test, so the second case still runs when the first one wrongly
            // succeeds.
            ADD_FAILURE() << "spoke";
        } catch (const SpeechProviderError& e) {
            // rfind with position 0 matches only at the start. The network sentence goes on with a
            // detail that differs between machines, so only its beginning is compared.
            EXPECT_EQ(std::string(e.what()).rfind(c.sentence_start, 0), 0u) << e.what();
        }
    }
    // Both refusals belong to the first case: the client tried once more and then gave up. A third
    // attempt would have been accepted and hidden the error.
    EXPECT_EQ(edge.refusals(), 2);
}

TEST_F(EdgeSpeech, NoAudioOrUntrustedPeerFailsWithASentence) {
    testing::FakeEdge edge({});
    point("KELVO_EDGE_SPEECH_URL", edge.url());
    testing::TempDir dir;
    try {
        // The fake's certificate authority has not been named yet, so the TLS check fails and the
        // service counts as unreachable.
        synthesize("edge", "Hi", dir.path() / "x.mp3");
        FAIL();
    } catch (const SpeechProviderError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Cannot reach the Edge voices: ", 0), 0u) << e.what();
    }
    point("KELVO_CA_BUNDLE", edge.ca_file().string());
    try {
        // Now the connection succeeds, but this fake has no audio to stream. An answer without
        // sound is an error of its own, with a different sentence.
        synthesize("edge", "Hi", dir.path() / "x.mp3");
        FAIL();
    } catch (const SpeechProviderError& e) {
        EXPECT_STREQ(e.what(), "The Edge voices sent no audio. Check the voice and try again.");
    }
    // Neither failure may leave an empty or partial file at the wanted path.
    EXPECT_FALSE(fs::exists(dir.path() / "x.mp3"));
}

}  // namespace
}  // namespace kelvo::tts_studio
