// trim_file on 10-minute narration files (24 kHz mono MP3, 48 kHz stereo WAV) against libsndfile reading and
// writing the same file without any analysis, in one run. Each iteration starts from a fresh copy.

#include <benchmark/benchmark.h>

#include <stdio.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

#include "media_kit.hpp"
#include "silence/audio_file.hpp"
#include "silence/silence.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kelvo::testing::TempDir;

// Ten minutes of tone with a 0.3 s pause every 3 seconds, as narration has between sentences.
const fs::path& source(const std::string& suffix) {
    static TempDir dir("kelvo-bench-silence");
    static std::map<std::string, fs::path> made;
    auto& path = made[suffix];
    if (path.empty()) {
        path = dir.path() / ("ten_minutes" + suffix);
        const bool mp3 = suffix == ".mp3";
        kelvo::testing::ffmpeg({"-f", "lavfi", "-i",
                                std::string("aevalsrc=if(lt(mod(t\\,3)\\,2.7)\\,0.4*sin(2*PI*220*t)\\,0)") +
                                    (mp3 ? "" : "|if(lt(mod(t\\,3)\\,2.7)\\,0.4*sin(2*PI*330*t)\\,0)") +
                                    ":s=" + (mp3 ? "24000" : "48000") + ":d=600",
                                path.string()});
    }
    return path;
}

fs::path fresh_copy(const fs::path& src) {
    const fs::path copy = src.parent_path() / ("work" + src.extension().string());
    fs::copy_file(src, copy, fs::copy_options::overwrite_existing);
    return copy;
}

void BM_TrimFile(benchmark::State& state, std::string suffix) {
    const fs::path& src = source(suffix);
    double removed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path work = fresh_copy(src);
        state.ResumeTiming();
        const auto report = kelvo::silence::trim_file(work);
        if (!report.trimmed) throw std::runtime_error("not trimmed: " + report.reason);
        removed = report.removed_s;
    }
    state.counters["removed_s"] = removed;
}

// The same file read whole and written again in its own format and subtype, then moved over the source.
void BM_ReadWriteOnly(benchmark::State& state, std::string suffix) {
    const fs::path& src = source(suffix);
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path work = fresh_copy(src);
        state.ResumeTiming();
        const auto audio = kelvo::silence::read_audio(work);
        const fs::path out = kelvo::silence::trimmed_sibling(work);
        kelvo::silence::write_audio(out, audio.samples.data(), audio.frames(), audio.channels, audio.rate, audio.format);
        if (::rename(out.c_str(), work.c_str()) != 0) throw std::runtime_error("rename failed");
    }
}

BENCHMARK_CAPTURE(BM_TrimFile, mp3_24k_mono, std::string(".mp3"))->Unit(benchmark::kSecond)->Iterations(1)->Repetitions(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_ReadWriteOnly, mp3_24k_mono, std::string(".mp3"))->Unit(benchmark::kSecond)->Iterations(1)->Repetitions(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_TrimFile, wav_48k_stereo, std::string(".wav"))->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->UseRealTime();
BENCHMARK_CAPTURE(BM_ReadWriteOnly, wav_48k_stereo, std::string(".wav"))->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
