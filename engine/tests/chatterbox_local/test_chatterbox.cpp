// The Chatterbox voice through the real sidecar, with stand-in torch and chatterbox packages.

#include <stdlib.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "chatterbox_local/chatterbox_local.hpp"
#include "process/process.hpp"
#include "testing/temp_dir.hpp"
#include "tts_studio/tts_studio.hpp"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;
namespace cb = kelvo::chatterbox_local;
using Json = nlohmann::ordered_json;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class Chatterbox : public ::testing::Test {
protected:
    TempDir tmp{"chatterbox"};
    fs::path stub_log = tmp.path() / "stub.log";
    std::vector<std::string> lines;
    cb::LocalModels models{[this](const std::string& line) { lines.push_back(line); }};

    void SetUp() override {
        ::setenv("PYTHONPATH", KELVO_SOURCE_DIR "/engine/tests/chatterbox_local/stubs", 1);
        ::setenv("STUB_LOG", stub_log.c_str(), 1);
        ::unsetenv("STUB_CUDA");
        ::unsetenv("STUB_HIP");
        ::unsetenv("KELVO_CHATTERBOX_PYTHON");
    }
    static Json params(Json changes = Json::object()) {
        Json p = tts_studio::merged_params("chatterbox");
        p["model"] = "turbo";
        for (auto& [k, v] : changes.items()) p[k] = v;
        return p;
    }
    long count(const std::string& line) const { return std::count(lines.begin(), lines.end(), line); }
};

TEST_F(Chatterbox, LoadsOnceWhileTheModelSettingsStay) {
    const fs::path out = tmp.path() / "one.wav";
    models.generate("chatterbox", params(), "First line.", out);
    models.generate("chatterbox", params({{"seed", 42}, {"exaggeration", 0.7}, {"reference", ""}}), "Second line.", out);
    EXPECT_EQ(count("Loading chatterbox on CPU\u2026"), 1);
    EXPECT_EQ(count("Device: cpu (User selected CPU)"), 1);
    EXPECT_EQ(count("Generating: Second line."), 1);
    const std::string log = slurp(stub_log);
    EXPECT_NE(log.find("load ChatterboxTurboTTS on cpu HF_HUB_OFFLINE=0 TRANSFORMERS_OFFLINE=0"), std::string::npos);
    EXPECT_NE(log.find("seed 42"), std::string::npos);
    EXPECT_NE(log.find(R"({"audio_prompt_path": null, "cfg_weight": 0.5, "exaggeration": 0.7, "temperature": 0.8})"),
              std::string::npos);
    // Offline reloads, with the switches in the sidecar's own environment; the engine's stays untouched.
    models.generate("chatterbox", params({{"offline", true}}), "Third line.", out);
    EXPECT_EQ(count("Loading chatterbox on CPU\u2026"), 2);
    EXPECT_NE(slurp(stub_log).find("HF_HUB_OFFLINE=1 TRANSFORMERS_OFFLINE=1"), std::string::npos);
    EXPECT_EQ(std::getenv("HF_HUB_OFFLINE"), nullptr);

    const auto probe = process::run({process::find_program("ffprobe")->string(), "-v", "error", "-show_entries",
                                     "stream=codec_name,channels,sample_rate", "-of", "compact", out.string()});
    EXPECT_EQ(probe.out, "stream|codec_name=pcm_s16le|sample_rate=24000|channels=1\n");
}

TEST_F(Chatterbox, DeviceChoices) {
    try {
        models.load("chatterbox", params({{"device", "cuda"}}));
        FAIL();
    } catch (const UserError& e) {
        EXPECT_STREQ(e.what(),
                     "Chatterbox cannot see a CUDA GPU. Select CPU as its device, or install a PyTorch build that "
                     "supports your GPU.");
    }
    EXPECT_FALSE(models.signature());
    models.load("chatterbox", params({{"device", "auto"}}));
    EXPECT_EQ(models.device(), "cpu");
    ::setenv("STUB_CUDA", "1", 1);
    ::setenv("STUB_HIP", "6.1", 1);
    models.load("chatterbox", params({{"device", "amd"}}));
    EXPECT_EQ(models.device(), "cuda");
    EXPECT_EQ(count("Device: cuda (User selected CUDA and GPU is available)"), 1);
    models.load("chatterbox", params({{"device", "cpu"}}));
    EXPECT_EQ(models.device(), "cpu");
    auto sidecar = std::make_shared<cb::Sidecar>();
    EXPECT_EQ(cb::detect_device_preference(*sidecar).second, "GPU detected via torch.cuda (HIP/ROCm build: 6.1)");
    std::vector<std::string> glue;
    const auto handle = cb::load_model(sidecar, "anything", "amd", [&](const std::string& l) { glue.push_back(l); });
    EXPECT_EQ(handle.kind, "standard");
    EXPECT_EQ(handle.sr, 22050);
    EXPECT_EQ(glue, std::vector<std::string>{"Device: cuda (User selected AMD and GPU is available)"});
}

TEST_F(Chatterbox, ModelsAndArguments) {
    // The standard model declares no temperature; a multilingual one gets the language; its rate defaults.
    models.generate("chatterbox", params({{"model", "standard"}, {"reference", "/voices/ann.wav"}}), "Hi", tmp.path() / "s.wav");
    models.generate("chatterbox", params({{"model", "multilingual"}, {"language", "fr"}}), "Salut", tmp.path() / "m.wav");
    const std::string log = slurp(stub_log);
    EXPECT_NE(log.find(R"(generate "Hi" {"audio_prompt_path": "/voices/ann.wav", "cfg_weight": 0.5, "exaggeration": 0.5})"),
              std::string::npos);
    EXPECT_NE(log.find(R"("language_id": "fr")"), std::string::npos);
    EXPECT_EQ(cb::generating_line(std::string(80, 'a')), "Generating: " + std::string(80, 'a'));
    EXPECT_EQ(cb::generating_line(std::string(81, 'a') + "\n"), "Generating: " + std::string(80, 'a') + "...");
}

TEST_F(Chatterbox, MissingPackagesAndTorch) {
    ::setenv("PYTHONPATH", tmp.path().c_str(), 1);
    EXPECT_FALSE(cb::installed("chatterbox"));
    auto sidecar = std::make_shared<cb::Sidecar>();
    const auto [device, reason] = cb::detect_device_preference(*sidecar);
    EXPECT_EQ(device, "cpu");
    EXPECT_EQ(reason, "PyTorch not available yet (No module named 'torch'); will install and use CPU until GPU is detected");
    try {
        models.load("chatterbox", params());
        FAIL();
    } catch (const UserError& e) {
        EXPECT_STREQ(e.what(), "No module named 'chatterbox'");
    }
    ::setenv("PYTHONPATH", KELVO_SOURCE_DIR "/engine/tests/chatterbox_local/stubs", 1);
    EXPECT_TRUE(cb::installed("chatterbox"));
    EXPECT_TRUE(tts_studio::_installed("torch"));
}

TEST(ChatterboxTrim, EdgesOfTheSilenceTrimmer) {
    const int sr = 24000;
    EXPECT_EQ(cb::_trim_silence_vendal(std::vector<float>(1000, 0.5f), sr).size(), 1000u);
    EXPECT_EQ(cb::_trim_silence_vendal(std::vector<float>(5000, 0.0f), sr).size(), 5000u);
    // Silence, 2048 loud samples, silence: cut to the loud frames and 720 samples either side.
    std::vector<float> wav(10240, 0.0f);
    for (int i = 4096; i < 6144; ++i) wav[i] = 0.5f;
    const auto cut = cb::_trim_silence_vendal(wav, sr);
    EXPECT_EQ(cut.size(), static_cast<std::size_t>((5888 + 1024 + 720) - (3328 - 720)));
}

}  // namespace
}  // namespace kelvo::testing
