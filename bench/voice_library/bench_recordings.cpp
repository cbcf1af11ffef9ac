// A 443 KB-class FLAC that holds five minutes of 192 kHz 7.1 silence (a 921 MB WAV once decoded), given to the
// voice library: the time until it is refused, and what the voices folder holds afterwards.
#include <benchmark/benchmark.h>

#include <sndfile.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "silence/audio_file.hpp"
#include "testing/temp_dir.hpp"
#include "voice_library/recordings.hpp"

namespace {

namespace fs = std::filesystem;

struct Bomb {
    kelvo::testing::TempDir dir{"kelvo-bench-bomb"};
    std::string bytes;
    Bomb() {
        const fs::path path = dir.path() / "bomb.flac";
        constexpr int rate = 192000, channels = 8, seconds = 300;
        SF_INFO info{};
        info.samplerate = rate;
        info.channels = channels;
        info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
        SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
        const std::vector<short> silent(static_cast<std::size_t>(rate) * channels, 0);
        for (int s = 0; s < seconds; ++s) sf_writef_short(f, silent.data(), rate);
        sf_close(f);
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
};

void BM_RefuseBomb(benchmark::State& state) {
    static const Bomb bomb;
    const fs::path voices = bomb.dir.path() / "voices";
    std::size_t kept = 0;
    for (auto _ : state) {
        try {
            kelvo::voice_library::store_recording(voices, "bomb.flac", bomb.bytes);
        } catch (const kelvo::voice_library::RecordingRefused&) {
        }
        kept = static_cast<std::size_t>(std::distance(fs::directory_iterator(voices), fs::directory_iterator()));
    }
    state.counters["upload_KB"] = static_cast<double>(bomb.bytes.size()) / 1e3;
    state.counters["files_kept"] = static_cast<double>(kept);
}

BENCHMARK(BM_RefuseBomb)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
