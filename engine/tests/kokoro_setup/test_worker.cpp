// Speech through the worker: the request line, reuse, and what every fault leaves behind.

#include <signal.h>

#include "kokoro_fixture.hpp"

namespace kelvo::testing {
namespace {

class KokoroWorker : public KokoroEnv {
protected:
    fs::path log = tmp.path() / "worker.log";
    void SetUp() override {
        KokoroEnv::SetUp();
        install_runtime();
        ::setenv("KOKORO_FAKE_LOG", log.c_str(), 1);
    }
    std::string failure(const std::string& text, const nlohmann::ordered_json& params = nlohmann::ordered_json::object()) {
        try {
            kokoro::synthesize(text, tmp.path() / "line.wav", params);
            return "";
        } catch (const std::exception& e) {
            return e.what();
        }
    }
    // Workers of this test still alive (the fake's program name).
    static int running_workers() {
        int n = 0;
        for (const auto& e : fs::directory_iterator("/proc")) {
            std::error_code ec;
            const std::string exe = fs::read_symlink(e.path() / "exe", ec).filename().string();
            if (!ec && exe == kokoro::WORKER && ::getppid() != 0) {
                std::ifstream stat(e.path() / "stat");
                std::string pid, comm, state;
                long ppid = 0;
                stat >> pid >> comm >> state >> ppid;
                if (ppid == ::getpid() && state != "Z") ++n;
            }
        }
        return n;
    }
};

TEST_F(KokoroWorker, SpeaksOneRequestLinePerTextAndReusesTheWorker) {
    const fs::path out = tmp.path() / "a.wav";
    EXPECT_EQ(kokoro::synthesize("H\xc3\xa9llo", out, nlohmann::ordered_json::object()), out.string());
    EXPECT_TRUE(fs::is_regular_file(out));
    kokoro::synthesize("Two", out, {{"voice", ""}, {"language", "b"}, {"speed", 1.25}});
    EXPECT_EQ(slurp(log), R"({"text": "H\u00e9llo", "output": ")" + out.string() +
                              R"(", "voice": "af_heart", "language": "a", "speed": 1})"
                              "\n"
                              R"({"text": "Two", "output": ")" + out.string() +
                              R"(", "voice": "", "language": "b", "speed": 1.25})"
                              "\n");
    EXPECT_EQ(running_workers(), 1);
}

TEST_F(KokoroWorker, FaultsGiveTheirSentenceAndStopTheWorker) {
    kokoro::timings().reply = std::chrono::seconds(1);
    kokoro::timings().start = std::chrono::seconds(5);
    kokoro::timings().stop = std::chrono::milliseconds(200);
    struct Case {
        const char* mode;
        std::string error;
    };
    const Case cases[] = {
        {"hang", "Kokoro took too long. Try a shorter script line or restart the app."},
        {"error", "voice xx_none is not installed"},
        {"nofile", "Kokoro did not produce audio. Try again."},
        {"exit1", "Kokoro stopped unexpectedly. Try again or run setup in Settings."},
        {"badjson", "[json.exception.parse_error.101] parse error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        ::setenv("KOKORO_FAKE_MODE", c.mode, 1);
        EXPECT_EQ(failure("Hello").substr(0, c.error.size()), c.error);
        EXPECT_EQ(running_workers(), 0);
    }
    // A lone CR ends the worker's lines as well as LF does.
    ::setenv("KOKORO_FAKE_MODE", "cr", 1);
    EXPECT_EQ(failure("Hello"), "");
}

TEST_F(KokoroWorker, DamagedRuntimeStartsNoWorker) {
    spit(kokoro::runtime_dir() / "voices/af_heart.bin", "HEART VOICE");
    EXPECT_EQ(failure("Hello"), "Kokoro files are missing or damaged. Click Set up Kokoro again.");
    EXPECT_EQ(running_workers(), 0);
    EXPECT_FALSE(fs::exists(log));
}

TEST_F(KokoroWorker, StopWithoutWorkerReturnsAtOnce) {
    EXPECT_NO_THROW(kokoro::stop());
    EXPECT_NO_THROW(kokoro::stop());
}

}  // namespace
}  // namespace kelvo::testing
