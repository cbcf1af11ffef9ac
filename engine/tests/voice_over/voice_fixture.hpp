#pragma once
// An assembled engine whose speech goes to a fake OpenAI peer on 127.0.0.1 answering a real MP3, with the
// server log captured.

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "api_fixture.hpp"
#include "jobs_fixture.hpp"
#include "media_kit.hpp"
#include "testing/fake_peer.hpp"
#include "voice_over/voice_over.hpp"

namespace kelvo::testing {

/// 0.4 s of tone, 0.3 s of silence, 0.4 s of tone: a 24 kHz mono MP3 made once by ffmpeg.
inline const std::string& spoken_mp3() {
    static const std::string bytes = [] {
        const auto path = std::filesystem::temp_directory_path() / ("kelvo-voice-" + std::to_string(::getpid()) + ".mp3");
        ffmpeg({"-f", "lavfi", "-i", "sine=frequency=300:duration=0.4:sample_rate=24000", "-f", "lavfi", "-i",
                "anullsrc=r=24000:cl=mono:d=0.3", "-f", "lavfi", "-i", "sine=frequency=300:duration=0.4:sample_rate=24000",
                "-filter_complex", "[0][1][2]concat=n=3:v=0:a=1", "-ac", "1", path.string()});
        std::ifstream in(path, std::ios::binary);
        std::string out{std::istreambuf_iterator<char>(in), {}};
        std::filesystem::remove(path);
        return out;
    }();
    return bytes;
}

class VoiceFixture : public ApiFixture {
protected:
    void SetUp() override {
        ApiFixture::SetUp();
        config_.loop = io_.get_executor();
        ::setenv("KELVO_SPEECH_OPENAI_URL", peer_.base_url().c_str(), 1);
        peer_.on("POST", "/v1/audio/speech", Reply::text(spoken_mp3(), "audio/mpeg"));
        log::get("server")->sinks().push_back(log_);
    }
    void TearDown() override {
        std::erase(log::get("server")->sinks(), log_);
        ::unsetenv("KELVO_SPEECH_OPENAI_URL");
        ApiFixture::TearDown();
    }

    void use_openai() {
        run(store_->save_settings(Json{{"tts_engine", "openai"}, {"tts_engine_keys", {{"openai", "sk-k"}}}}).durable());
    }

    static Json segment(const std::string& id, const std::string& text) {
        return Json{{"id", id}, {"text", text}};
    }
    static Json chapter(const std::string& id, int number, Json segments) {
        return Json{{"id", id}, {"number", number}, {"segments", std::move(segments)}};
    }

    Json stored_chapter(const std::string& cid, const std::string& pid = "p1") {
        const Json project = stored(pid);
        for (const auto& c : project["chapters"]) {
            if (c["id"] == cid) return c;
        }
        return Json();
    }

    /// Runs the loop until `done()` holds.
    template <class Done>
    void run_until(Done done) {
        // Each turn waits at most 20 ms for an event; a job that never finishes fails after about a minute.
        for (int turns = 0; !done(); ++turns) {
            if (turns == 3000) {
                ADD_FAILURE() << "the job did not finish";
                return;
            }
            if (io_.stopped()) io_.restart();
            io_.run_one_for(std::chrono::milliseconds(20));
        }
    }

    /// A segment's audio file name, null when it has none.
    static Json audio_of(const Json& segment) { return segment.value("audio_filename", Json()); }

    /// The texts the fake service was asked to speak, in order.
    std::vector<std::string> spoken() {
        std::vector<std::string> out;
        for (const auto& r : peer_.requests_to("/v1/audio/speech")) out.push_back(Json::parse(r.body)["input"]);
        return out;
    }

    FakePeer peer_;
    std::shared_ptr<LogLines> log_ = std::make_shared<LogLines>();
};

}  // namespace kelvo::testing
