// One 30-second WAV line from a fake speech service through `synthesize` to MP3, against the bare work it
// stands for: curl fetching the same bytes plus `ffmpeg -y -i in.wav out.mp3`, timed in the same run.

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>

#include "process/process.hpp"
#include "testing/fake_peer.hpp"
#include "testing/temp_dir.hpp"
#include "tts_studio/tts_studio.hpp"

namespace {

namespace fs = std::filesystem;
using kelvo::testing::FakePeer;
using kelvo::testing::Reply;

struct Fixture {
    kelvo::testing::TempDir dir{"kelvo-bench-speech"};
    FakePeer peer;
    std::string ffmpeg = kelvo::process::find_program("ffmpeg").value().string();
    std::string curl = kelvo::process::find_program("curl").value().string();

    Fixture() {
        const fs::path wav = dir.path() / "line.wav";
        kelvo::process::run({ffmpeg, "-v", "error", "-f", "lavfi", "-i", "sine=frequency=300:duration=30", "-ar",
                             "24000", wav.string()});
        std::ifstream in(wav, std::ios::binary);
        peer.on("POST", "/v1/audio/speech", Reply::text({std::istreambuf_iterator<char>(in), {}}, "audio/wav"));
        ::setenv("KELVO_SPEECH_OPENAI_URL", peer.base_url().c_str(), 1);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_SynthesizeToMp3(benchmark::State& state) {
    Fixture& f = fixture();
    const fs::path out = f.dir.path() / "synth.mp3";
    for (auto _ : state) {
        fs::remove(out);
        kelvo::tts_studio::synthesize("openai", "A line.", out, "key", {{"format", "wav"}});
    }
}

void BM_CurlPlusFfmpeg(benchmark::State& state) {
    Fixture& f = fixture();
    const fs::path in = f.dir.path() / "curl.wav";
    const fs::path out = f.dir.path() / "curl.mp3";
    for (auto _ : state) {
        kelvo::process::run({f.curl, "-s", "-X", "POST", "-d", "{}", "-o", in.string(),
                             f.peer.base_url() + "/v1/audio/speech"});
        kelvo::process::run({f.ffmpeg, "-y", "-i", in.string(), out.string()});
    }
}

BENCHMARK(BM_SynthesizeToMp3)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_CurlPlusFfmpeg)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
