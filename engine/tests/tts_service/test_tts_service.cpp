// The older narration speech against fake OpenAI and Gemini services on 127.0.0.1, with real ffmpeg.

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/ostream_sink.h>

#include "local_secrets/local_secrets.hpp"
#include "log/log.hpp"
#include "testing/fake_peer.hpp"
#include "testing/temp_dir.hpp"
#include "tts_service/tts_service.hpp"
#include "video_service/render_job.hpp"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;
namespace tts = kelvo::tts_service;
using Json = nlohmann::json;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string failure_of(const std::string& text, const fs::path& out, const models::Settings& settings,
                       const std::string& voice = "onyx", const std::string& model = "tts-1-hd") {
    boost::asio::io_context loop;
    auto done = boost::asio::co_spawn(loop, tts::synthesize(text, out, settings, voice, model), boost::asio::use_future);
    loop.run();
    try {
        done.get();
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}

// Words of five letters: 9,000 characters make three requests.
std::string long_text(std::size_t chars) {
    std::string t;
    while (t.size() + 6 <= chars) t += "words ";
    return t;
}

class NarrationSpeech : public ::testing::Test {
protected:
    FakePeer peer;
    TempDir tmp{"narration"};
    models::Settings settings;

    void SetUp() override {
        ::setenv("KELVO_OPENAI_URL", (peer.base_url() + "/v1").c_str(), 1);
        ::setenv("KELVO_GEMINI_URL", (peer.base_url() + "/v1beta").c_str(), 1);
        settings.openai_api_key = "sk-OPENSECRET";
        settings.gemini_api_key = "GEMSECRET";
    }
    void TearDown() override {
        ::unsetenv("KELVO_OPENAI_URL");
        ::unsetenv("KELVO_GEMINI_URL");
    }
};

TEST(NarrationChunks, WholeWordsUpToTheLimit) {
    EXPECT_EQ(tts::_chunk("  a\n b  "), std::vector<std::string>{"a\n b"});
    EXPECT_EQ(tts::_chunk(" \t "), std::vector<std::string>{""});
    const std::string exact(4000, 'x');
    EXPECT_EQ(tts::_chunk(exact).size(), 1u);
    // Exactly 4,000 characters fit; the next word starts a chunk; line breaks become spaces.
    const auto split = tts::_chunk(std::string(3995, 'a') + " bbbb\ncc  dd");
    ASSERT_EQ(split.size(), 2u);
    EXPECT_EQ(split[0], std::string(3995, 'a') + " bbbb");
    EXPECT_EQ(split[1], "cc dd");
    const auto full = tts::_chunk(std::string(3990, 'a') + " " + std::string(9, 'b') + " c");
    EXPECT_EQ(full[0].size(), 4000u);
    const auto giant = tts::_chunk("one " + std::string(5000, 'g') + " two");
    ASSERT_EQ(giant.size(), 3u);
    EXPECT_EQ(giant[1].size(), 5000u);
    EXPECT_EQ(giant[2], "two");
}

TEST_F(NarrationSpeech, OpenAiChunksAreJoinedAndAFailureKeepsTheOldFile) {
    int served = 0;
    peer.on("POST", "/v1/audio/speech", [&](const RecordedRequest&) { return Reply::text("mp3-" + std::to_string(++served), "audio/mpeg"); });
    const fs::path out = tmp.path() / "line.mp3";
    settings.tts_voice = "Kore";
    EXPECT_EQ(failure_of(long_text(9000), out, settings, "Onyx", ""), "");
    EXPECT_EQ(slurp(out), "mp3-1mp3-2mp3-3");
    const auto seen = peer.requests_to("/v1/audio/speech");
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].header("authorization"), "Bearer sk-OPENSECRET");
    const auto body = Json::parse(seen[0].body);
    EXPECT_EQ(body["model"], "tts-1-hd");
    EXPECT_EQ(body["voice"], "onyx");
    EXPECT_EQ(seen[0].body.substr(0, 39), R"({"model": "tts-1-hd", "voice": "onyx", )");

    peer.clear_requests();
    peer.on("POST", "/v1/audio/speech",
            std::vector<Reply>{Reply::text("x"), Reply::json(R"({"error":"bad key sk-OPENSECRET"})", 201)});
    EXPECT_EQ(failure_of(long_text(9000), out, settings, "nova"),
              R"(OpenAI TTS error (201): {"error":"bad key [redacted]"})");
    EXPECT_EQ(peer.requests().size(), 2u);
    EXPECT_EQ(slurp(out), "mp3-1mp3-2mp3-3");

    settings.openai_api_key.clear();
    EXPECT_EQ(failure_of("Hi", out, settings), "No OpenAI API key set (needed for narration). Add it in Settings.");
}

TEST_F(NarrationSpeech, GeminiPcmBecomesOneMp3AndTheKeyStaysInAHeader) {
    // 0.1 s of a 24 kHz tone per chunk.
    std::string pcm;
    for (int i = 0; i < 2400; ++i) {
        const auto s = static_cast<std::int16_t>((i % 48 < 24) ? 8000 : -8000);
        pcm.append(reinterpret_cast<const char*>(&s), 2);
    }
    const Json reply = {{"candidates", {{{"content", {{"parts", {{{"inlineData", {{"data", local_secrets::base64_encode(pcm)}}}}}}}}}}}};
    const std::string path = "/v1beta/models/gemini-2.5-flash-preview-tts:generateContent";
    peer.on("POST", path, Reply::json(reply.dump()));
    const fs::path out = tmp.path() / "line.mp3";
    settings.tts_provider = "GEMINI";
    settings.tts_voice = "Puck";
    EXPECT_EQ(failure_of(long_text(9000), out, settings), "");
    const auto seen = peer.requests_to(path);
    ASSERT_EQ(seen.size(), 3u);
    for (const auto& r : seen) {
        EXPECT_EQ(r.header("x-goog-api-key"), "GEMSECRET");
        EXPECT_EQ(r.query.find("key="), std::string::npos);
    }
    EXPECT_EQ(Json::parse(seen[0].body)["generationConfig"]["speechConfig"]["voiceConfig"]["prebuiltVoiceConfig"]["voiceName"], "Puck");
    EXPECT_EQ(slurp(out).substr(0, 3) == "ID3" || static_cast<unsigned char>(slurp(out)[0]) == 0xff, true);

    peer.on("POST", path, Reply::json(R"({"candidates": []})"));
    EXPECT_EQ(failure_of("Hi", out, settings), "Gemini TTS returned no audio.");
    peer.on("POST", path, Reply::json(R"({"error": {"message": "key GEMSECRET refused"}})", 403));
    EXPECT_EQ(failure_of("Hi", out, settings), R"(Gemini TTS error (403): {"error": {"message": "key [redacted] refused"}})");
}

TEST_F(NarrationSpeech, FailingFfmpegKeepsTheOldMp3AndLeavesNoPcm) {
    const fs::path bin = tmp.path() / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "ffmpeg") << "#!/bin/sh\necho 'Unknown encoder libmp3lame' >&2\nexit 1\n";
    fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", bin.c_str(), 1);
    const fs::path scratch = tmp.path() / "scratch";
    fs::create_directories(scratch);
    ::setenv("TMPDIR", scratch.c_str(), 1);
    std::ostringstream logged;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(logged);
    log::get("tts_service")->sinks().push_back(sink);

    const Json reply = {{"candidates", {{{"content", {{"parts", {{{"inlineData", {{"data", "AAAA"}}}}}}}}}}}};
    peer.on("POST", "/v1beta/models/gemini-2.5-flash-preview-tts:generateContent", Reply::json(reply.dump()));
    const fs::path out = tmp.path() / "line.mp3";
    std::ofstream(out) << "old mp3";
    settings.tts_provider = "gemini";
    const std::string error = failure_of("Hi", out, settings);
    ::setenv("PATH", old_path.c_str(), 1);
    ::unsetenv("TMPDIR");
    log::get("tts_service")->sinks().pop_back();

    EXPECT_EQ(error, "Failed to encode Gemini TTS audio (ffmpeg).");
    EXPECT_EQ(slurp(out), "old mp3");
    EXPECT_NE(logged.str().find("pcm->mp3 failed: Unknown encoder libmp3lame"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(scratch));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(tmp.path())) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"bin", "line.mp3", "scratch"}));
}

}  // namespace
}  // namespace kelvo::testing

namespace kelvo::testing {
namespace {

TEST_F(NarrationSpeech, TheChapterRenderSpeaksThroughIt) {
    peer.on("POST", "/v1/audio/speech", Reply::text("rendered-mp3", "audio/mpeg"));
    const fs::path out = tmp.path() / "line_1.mp3";
    boost::asio::io_context loop;
    auto done = boost::asio::co_spawn(
        loop, video_service::engine_synthesize()("Line one.", out, settings, "sage", "tts-1"), boost::asio::use_future);
    loop.run();
    done.get();
    EXPECT_EQ(slurp(out), "rendered-mp3");
    EXPECT_EQ(Json::parse(peer.requests().at(0).body)["model"], "tts-1");
}

}  // namespace
}  // namespace kelvo::testing
