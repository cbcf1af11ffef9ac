// The speech catalogue, check, voice list and preview routes against the assembled engine; Edge through its
// WebSocket fake over TLS on 127.0.0.1.

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "fake_edge.hpp"
#include "voice_fixture.hpp"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;

class SpeechRoutes : public VoiceFixture {
protected:
    fs::path previews() { return config_.storage_dir / "previews"; }
    std::size_t preview_count() {
        std::error_code ec;
        if (!fs::is_directory(previews(), ec)) return 0;
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(previews()), fs::directory_iterator()));
    }
};

TEST_F(SpeechRoutes, CatalogAddsTheChoiceAndWhichKeysAreSet) {
    Json fresh = send_json("GET", "/api/tts/catalog");
    std::vector<std::string> keys;
    for (const auto& [k, v] : fresh.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"engines", "defaults", "selected", "params", "keys_set"}));
    EXPECT_EQ(fresh["engines"].size(), 9u);
    EXPECT_EQ(fresh["selected"], "edge");
    EXPECT_EQ(fresh["params"], Json::object());
    EXPECT_EQ(fresh["keys_set"], Json::object());

    run(store_->save_settings(Json{{"tts_engine", "openai"},
                                   {"tts_engine_keys", {{"openai", ""}, {"elevenlabs", "el-secret"}}},
                                   {"tts_engine_params", {{"openai", {{"voice", "nova"}}}}}})
            .durable());
    const auto answer = send("GET", "/api/tts/catalog");
    EXPECT_EQ(answer.body_text().find("el-secret"), std::string::npos);
    const Json chosen = Json::parse(answer.body_text());
    EXPECT_EQ(chosen["selected"], "openai");
    EXPECT_EQ(chosen["keys_set"].dump(), R"({"openai":false,"elevenlabs":true})");
    EXPECT_EQ(chosen["params"].dump(), R"({"openai":{"voice":"nova"}})");
}

TEST_F(SpeechRoutes, CheckAndVoicesTurnFailuresInto400) {
    struct Case {
        std::string method, target;
        int status;
        std::string detail;
    } cases[] = {
        {"GET", "/api/tts/check/nope", 400, "Unknown engine 'nope'"},
        {"POST", "/api/tts/voices/nope", 400, "Unknown engine 'nope'"},
        {"POST", "/api/tts/voices/openai", 400, "Add an API key in Settings to load voices."},
        {"POST", "/api/tts/preview/nope", 400, "Unknown engine 'nope'"},
    };
    for (const auto& c : cases) {
        const auto answer = send(c.method, c.target);
        EXPECT_EQ(answer.status, c.status) << c.target;
        EXPECT_EQ(Json::parse(answer.body_text())["detail"], c.detail) << c.target;
    }
    EXPECT_EQ(preview_count(), 0u);
    EXPECT_EQ(send_json("GET", "/api/tts/check/edge")["engine"], "edge");
    use_openai();
    EXPECT_EQ(send_json("POST", "/api/tts/voices/openai")["voices"].size(), 13u);
    EXPECT_TRUE(peer_.requests().empty());
}

TEST_F(SpeechRoutes, EdgePreviewIsServedWithByteRanges) {
    FakeEdge edge({spoken_mp3()});
    ::setenv("KELVO_EDGE_SPEECH_URL", edge.url().c_str(), 1);
    ::setenv("KELVO_CA_BUNDLE", edge.ca_file().c_str(), 1);
    const Json first = send_json("POST", "/api/tts/preview/edge");
    const Json second = send_json("POST", "/api/tts/preview/edge");
    ::unsetenv("KELVO_EDGE_SPEECH_URL");
    ::unsetenv("KELVO_CA_BUNDLE");
    const std::string path = first["path"];
    EXPECT_TRUE(std::regex_match(path, std::regex("/api/static/previews/preview_edge_[0-9a-f]{8}\\.mp3"))) << path;
    EXPECT_NE(path, second["path"]);
    EXPECT_EQ(preview_count(), 2u);
    std::string sent;
    for (const auto& m : edge.messages()) sent += m;
    EXPECT_NE(sent.find("This is how the narration will sound."), std::string::npos);
    const auto part = send("GET", path, {}, {{"Range", "bytes=0-1"}});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body_text(), spoken_mp3().substr(0, 2));
}

// A preview the engine wrote in another container is converted by the ffmpeg in the configuration's tool
// folder (here one that writes a marker), not by the one on PATH.
TEST_F(SpeechRoutes, APreviewIsConvertedByTheConfiguredFfmpeg) {
    write_tool(base_ / "tools" / "ffmpeg", "printf converted > \"$4\"\n");
    config_.tool_folder = base_ / "tools";
    run(store_->save_settings(Json{{"tts_engine", "openai"},
                                   {"tts_engine_keys", {{"openai", "sk-k"}}},
                                   {"tts_engine_params", {{"openai", {{"format", "wav"}}}}}})
            .durable());
    const std::string path = send_json("POST", "/api/tts/preview/openai")["path"];
    EXPECT_TRUE(path.ends_with(".mp3")) << path;
    EXPECT_EQ(send("GET", path).body_text(), "converted");
}

}  // namespace
}  // namespace kelvo::testing
