#include <chrono>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "fake_edge.hpp"
#include "speech_env.hpp"
#include "testing/fake_peer.hpp"
#include "testing/temp_dir.hpp"
#include "text/dumps.hpp"
#include "text/text.hpp"
#include "tts_providers/edge.hpp"
#include "tts_studio/tts_studio.hpp"

namespace kelvo::tts_providers {
namespace {

using json = nlohmann::ordered_json;
using testing::FakePeer;
using testing::Reply;

class Cloud : public testing::SpeechEnv {
protected:
    // One request of `engine` against the fake peer; the body it sent and what came back.
    std::pair<json, std::pair<std::string, std::string>> send(std::string_view engine, const json& user,
                                                              const std::string& path, Reply reply) {
        peer.clear_requests();
        peer.on("POST", path, std::move(reply));
        const auto audio = cloud_audio(engine, "K", tts_studio::merged_params(engine, user), "Hi");
        return {json::parse(peer.requests().at(0).body), audio};
    }
    void SetUp() override {
        SpeechEnv::SetUp();
        for (const char* v : {"KELVO_SPEECH_OPENAI_URL", "KELVO_SPEECH_ELEVENLABS_URL", "KELVO_SPEECH_GOOGLE_URL",
                              "KELVO_SPEECH_MINIMAX_URL", "KELVO_SPEECH_FISH_URL", "KELVO_SPEECH_WELLSAID_URL"})
            point(v, peer.base_url());
    }
    FakePeer peer;
};

const Reply mp3 = Reply::text("ID3", "audio/mpeg");

TEST_F(Cloud, OpenAiSendsInstructionsOnlyToGpt4oMiniTts) {
    auto [body, audio] = send("openai", {{"instructions", "calm"}, {"model", "tts-1"}, {"format", "wav"}},
                              "/v1/audio/speech", mp3);
    EXPECT_EQ(text::dumps(body), R"({"model": "tts-1", "voice": "coral", "input": "Hi", "response_format": "wav", "speed": 1.0})");
    EXPECT_EQ(audio, (std::pair<std::string, std::string>{"ID3", "wav"}));
    EXPECT_EQ(send("openai", {{"instructions", "calm"}}, "/v1/audio/speech", mp3).first["instructions"], "calm");
    EXPECT_FALSE(send("openai", {}, "/v1/audio/speech", mp3).first.contains("instructions"));
    EXPECT_EQ(peer.requests()[0].header("Authorization"), "Bearer K");
}

TEST_F(Cloud, ElevenLabs) {
    auto [v3, audio] = send("elevenlabs", {{"voice", "a/b c"}, {"model", "eleven_v3"}, {"format", "wav"}, {"seed", 0}},
                            "/v1/text-to-speech/a%2Fb%20c", mp3);
    EXPECT_EQ(text::dumps(v3["voice_settings"]), R"({"stability": 0.5, "similarity_boost": 0.75})");
    EXPECT_FALSE(v3.contains("seed"));
    EXPECT_EQ(audio.second, "mp3");
    EXPECT_EQ(peer.requests()[0].query, "output_format=mp3_44100_128");
    EXPECT_EQ(peer.requests()[0].header("xi-api-key"), "K");
    auto [v2, ignored] = send("elevenlabs", {{"voice", "v"}, {"seed", 7.9}}, "/v1/text-to-speech/v", mp3);
    EXPECT_EQ(text::dumps(v2), R"({"model_id": "eleven_multilingual_v2", "text": "Hi", "voice_settings": {"stability": 0.5, "similarity_boost": 0.75, "style": 0.0, "use_speaker_boost": true, "speed": 1.0}, "seed": 7})");
}

TEST_F(Cloud, GoogleMiniMaxFishWellSaid) {
    auto [google, g] = send("google", {{"format", "wav"}, {"language", ""}}, "/v1/text:synthesize",
                            Reply::json(R"({"audioContent":"UklGRg=="})"));
    EXPECT_EQ(text::dumps(google),
              R"({"input": {"text": "Hi"}, "voice": {"languageCode": "en-US", "name": "en-US-Neural2-F"}, "audioConfig": {"audioEncoding": "LINEAR16", "speakingRate": 1.0, "pitch": 0.0}})");
    EXPECT_EQ(g, (std::pair<std::string, std::string>{"RIFF", "wav"}));
    EXPECT_EQ(peer.requests()[0].header("x-goog-api-key"), "K");
    auto chirp = send("google", {{"voice", "en-US-Chirp3-HD-A"}}, "/v1/text:synthesize",
                      Reply::json(R"({"audioContent":""})")).first;
    EXPECT_EQ(text::dumps(chirp["audioConfig"]), R"({"audioEncoding": "MP3"})");
    peer.on("POST", "/v1/text:synthesize", Reply::json(R"({"audioContent":"UklG*g=="})"));
    EXPECT_THROW(cloud_audio("google", "K", tts_studio::merged_params("google"), "Hi"), SpeechProviderError);

    auto [minimax, m] = send("minimax", {{"voice", "v"}, {"pitch", 1.7}}, "/v1/t2a_v2",
                             Reply::json(R"({"data":{"audio":"494433"},"base_resp":{"status_code":0}})"));
    EXPECT_EQ(text::dumps(minimax["voice_setting"]), R"({"voice_id": "v", "speed": 1.0, "vol": 1.0, "pitch": 1})");
    EXPECT_EQ(m.first, "ID3");
    EXPECT_EQ(send("minimax", {{"voice", "v"}}, "/v1/t2a_v2", Reply::json("{}")).second.first, "");
    peer.on("POST", "/v1/t2a_v2", Reply::json(R"({"base_resp":{"status_code":1,"status_msg":"no"}})"));
    EXPECT_THROW(cloud_audio("minimax", "K", tts_studio::merged_params("minimax", {{"voice", "v"}}), "Hi"),
                 SpeechProviderError);

    auto [fish, f] = send("fish", {{"voice", "r"}, {"volume", 2}}, "/v1/tts", mp3);
    EXPECT_EQ(text::dumps(fish),
              R"({"text": "Hi", "reference_id": "r", "format": "mp3", "temperature": 0.8, "top_p": 0.7, "prosody": {"speed": 1.0, "volume": 0}})");
    EXPECT_EQ(peer.requests()[0].header("model"), "s2.1-pro");

    auto [wellsaid, w] = send("wellsaid", {{"voice", "42"}, {"format", "wav"}}, "/v1/tts/stream", mp3);
    EXPECT_EQ(text::dumps(wellsaid), R"({"text": "Hi", "speaker_id": 42})");
    EXPECT_EQ(w.second, "mp3");
    EXPECT_EQ(peer.requests()[0].header("X-API-KEY"), "K");

    EXPECT_THROW(cloud_audio("edge", "K", tts_studio::merged_params("edge"), "Hi"), SpeechRequestError);
}

TEST(Edge, ProsodyAndSsml) {
    struct Case {
        json user;
        std::string rate, pitch, volume;
    };
    const Case cases[] = {
        {{{"speed", 1.125}, {"pitch", -2.6}}, "+12%", "-2Hz", "+0%"},
        {{{"speed", 1.1}}, "+10%", "+0Hz", "+0%"},
        {{{"speed", 0.75}, {"volume", 1.2}, {"pitch", 5}}, "-25%", "+5Hz", "+20%"},
        {{{"speed", 1.5}}, "+50%", "+0Hz", "+0%"},
    };
    for (const Case& c : cases) {
        const EdgeProsody p = edge_prosody(tts_studio::merged_params("edge", c.user));
        EXPECT_EQ(p.rate + p.pitch + p.volume, c.rate + c.pitch + c.volume) << c.user.dump();
    }
    // A voice cannot close its attribute and add markup.
    const std::string ssml = edge_ssml("x'/><evil a='", {"+0%", "+0Hz", "+0%"}, "t");
    EXPECT_NE(ssml.find("name='x&apos;/&gt;&lt;evil a=&apos;'"), std::string::npos) << ssml;
}

TEST(Edge, LongTextSplitsOutsideCharactersAndEntities) {
    std::string text;
    for (int i = 0; i < 10000; ++i) text += i % 7 == 0 ? "\u00e9" : (i % 11 == 0 ? "&amp;" : "a");
    const auto pieces = edge_pieces(text, 4096);
    std::string joined;
    for (const auto& p : pieces) {
        EXPECT_LE(p.size(), 4096u);
        EXPECT_TRUE(text::is_valid_utf8(p));
        const auto amp = p.rfind('&');
        if (amp != std::string::npos) {
            EXPECT_NE(p.find(';', amp), std::string::npos);
        }
        joined += p;
    }
    EXPECT_EQ(joined, text);
    EXPECT_GT(pieces.size(), 1u);
}

TEST_F(Cloud, VoiceLists) {
    EXPECT_THROW(voice_list("openai", "", {}), SpeechRequestError);
    EXPECT_THROW(voice_list("fish", "", {}), SpeechRequestError);
    const auto openai = voice_list("openai", "K", {});
    ASSERT_EQ(openai.size(), 13u);
    EXPECT_EQ(openai[0].id + "|" + openai[0].name + "|" + openai[0].language, "alloy|Alloy|");
    EXPECT_TRUE(voice_list("fish", "K", {}).empty());
    EXPECT_TRUE(voice_list("chatterbox", "", {}).empty());

    testing::TempDir dir;
    const auto builtin = voice_list("kokoro", "", {{"modelDir", dir.path().string()}});
    ASSERT_EQ(builtin.size(), 20u);
    EXPECT_EQ(builtin[0].name, "Af \u00b7 Heart");
    std::filesystem::create_directories(dir.path() / "voices");
    for (const char* f : {"am_adam.pt", "af_bella.pt", "readme.txt"}) std::ofstream(dir.path() / "voices" / f);
    const auto files = voice_list("kokoro", "", {{"modelDir", dir.path().string()}});
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].name + "," + files[1].name, "Af \u00b7 Bella,Am \u00b7 Adam");
    EXPECT_TRUE(peer.requests().empty());

    peer.on("GET", "/v1/voices", Reply::json(R"({"voices":[{"name":"en-US-A","languageCodes":["en-US","en-GB"]}]})"));
    const auto google = voice_list("google", "K", {});
    EXPECT_EQ(google.at(0).language, "en-US, en-GB");
    peer.on("POST", "/v1/get_voice", Reply::json(
        R"({"system_voice":[{"voice_id":"a","voice_name":"A"},{"voice_id":""},{"voice_id":"b"}],"voice_cloning":null})"));
    const auto minimax = voice_list("minimax", "K", {});
    ASSERT_EQ(minimax.size(), 2u);
    EXPECT_EQ(minimax[1].name, "b");
    EXPECT_EQ(peer.requests().back().body, R"({"voice_type": "all"})");
    struct Case {
        std::string reply;
        std::size_t count;
    };
    const Case wellsaid[] = {{R"([{"speaker_id":1,"name":"x"},{"id":2,"avatar_name":"y"}])", 2},
                             {R"({"avatars":[{"id":1}],"results":[{"id":2},{"id":3}]})", 1},
                             {R"({"avatars":[],"results":[{"id":2}]})", 0}};
    for (const Case& c : wellsaid) {
        peer.on("GET", "/v1/tts/avatars", Reply::json(c.reply));
        EXPECT_EQ(voice_list("wellsaid", "K", {}).size(), c.count) << c.reply;
    }
    peer.on("GET", "/v1/tts/avatars", Reply::json(R"([{"speaker_id":1,"name":"x"},{"speaker_id":1,"name":"x"}])"));
    const auto two = voice_list("wellsaid", "K", {});
    EXPECT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].id, "1");
    point("KELVO_EDGE_VOICES_URL", peer.base_url() + "/edge/list");
    peer.on("GET", "/edge/list", Reply::json(
        R"([{"ShortName":"en-US-A","FriendlyName":"Microsoft Aria Online - English","Locale":"en-US"},{"ShortName":"b","Locale":"de-DE"}])"));
    const auto edge = voice_list("edge", "", {});
    ASSERT_EQ(edge.size(), 2u);
    EXPECT_EQ(edge[0].name + "|" + edge[0].language + "|" + edge[1].name, "Aria Online - English|en-US|b");
    EXPECT_NE(peer.requests().back().query.find("trustedclienttoken="), std::string::npos);
    peer.on("GET", "/edge/list", Reply::json(R"([{"ShortName":"b"}])"));
    EXPECT_THROW(voice_list("edge", "", {}), SpeechProviderError);
    peer.on("GET", "/v1/voices", Reply::json(R"({"voices":[{"voice_id":"v"}]})"));
    EXPECT_THROW(voice_list("elevenlabs", "K", {}), SpeechProviderError);
}

// The Edge voice list as the service answers it: refused, with its own time stated, when the token is not of
// its clock (`ahead` of this machine's) or the browser's machine cookie is missing; compressed when the client
// offers gzip.
void serve_edge_voices(FakePeer& peer, std::chrono::seconds ahead) {
    auto service_now = [ahead] { return std::chrono::system_clock::now() + ahead; };
    peer.on("GET", "/edge/list", [service_now](const testing::RecordedRequest& r) {
        const bool cookie = std::regex_match(r.header("Cookie").value_or(""), std::regex("muid=[0-9A-F]{32};"));
        if (cookie && testing::edge_token_accepted("?" + r.query, service_now())) {
            if (r.header("Accept-Encoding").value_or("").find("gzip") == std::string::npos)
                return Reply::json(R"([{"ShortName":"en-US-A","Locale":"en-US"}])");
            // [{"ShortName":"en-US-A","Locale":"en-US"}] in gzip.
            Reply packed = Reply::text(std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff\x8b\xae\x56\x0a\xce\xc8\x2f"
                                                   "\x2a\xf1\x4b\xcc\x4d\x55\xb2\x52\x4a\xcd\xd3\x0d\x0d\xd6\x75\x54"
                                                   "\xd2\x51\xf2\xc9\x4f\x4e\xcc\x81\x0b\x29\xd5\xc6\x02\x00\xde\x77\x0e"
                                                   "\x60\x2a\x00\x00\x00",
                                                   55),
                                       "application/json");
            packed.headers.emplace_back("Content-Encoding", "gzip");
            return packed;
        }
        Reply refused = Reply::text("", "text/plain", 403);
        refused.headers.emplace_back("Date", testing::http_date(service_now()));
        return refused;
    });
}

TEST_F(Cloud, EdgeVoicesRefusedForAWrongClockAreAskedOnceMoreWithTheServiceTime) {
    // The service's clock is three hours ahead of this machine's; it states its time when it refuses.
    serve_edge_voices(peer, std::chrono::hours(3));
    point("KELVO_EDGE_VOICES_URL", peer.base_url() + "/edge/list");
    EXPECT_EQ(voice_list("edge", "", {}).size(), 1u);
    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto& asked = requests.back();
    EXPECT_NE(asked.query.find("&Sec-MS-GEC-Version=2-143.0.3650.75"), std::string::npos);
    // What the browser sends when it lists the voices.
    const std::pair<const char*, const char*> headers[] = {
        {"Sec-CH-UA", R"(" Not;A Brand";v="99", "Microsoft Edge";v="143", "Chromium";v="143")"},
        {"Sec-CH-UA-Mobile", "?0"},
        {"Accept", "*/*"},
        {"Sec-Fetch-Site", "none"},
        {"Sec-Fetch-Mode", "cors"},
        {"Sec-Fetch-Dest", "empty"},
        {"Accept-Encoding", "gzip, deflate, br, zstd"},
        {"Accept-Language", "en-US,en;q=0.9"},
        {"Authority", "127.0.0.1"}};
    for (const auto& [name, value] : headers) EXPECT_EQ(asked.header(name).value_or("(none)"), value) << name;
    EXPECT_NE(asked.header("User-Agent").value_or("").find("Edg/143.0.0.0"), std::string::npos);

    // The clock learned is kept: the next listing is not refused first.
    peer.clear_requests();
    EXPECT_EQ(voice_list("edge", "", {}).size(), 1u);
    EXPECT_EQ(peer.requests().size(), 1u);

    // A refusal that the clock does not explain is the answer.
    peer.clear_requests();
    peer.on("GET", "/edge/list", Reply::text("", "text/plain", 403));
    try {
        voice_list("edge", "", {});
        ADD_FAILURE() << "a refused listing returned";
    } catch (const SpeechProviderError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("The Edge voice service refused the request", 0), 0u) << e.what();
    }
    EXPECT_EQ(peer.requests().size(), 1u);

    // A service on this machine's time teaches the clock back.
    serve_edge_voices(peer, std::chrono::seconds(0));
    EXPECT_EQ(voice_list("edge", "", {}).size(), 1u);
}

}  // namespace
}  // namespace kelvo::tts_providers
