// Silence trimming: the keep mask on hand-made samples, and every outcome of trim_file on real files.

#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media_kit.hpp"
#include "silence/audio_file.hpp"
#include "silence/silence.hpp"
#include "testing/temp_dir.hpp"

namespace kelvo::silence {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

constexpr int kFloatWav = SF_FORMAT_WAV | SF_FORMAT_FLOAT;

// One sample per flag: 0.0 where quiet ('1'), 0.5 where loud ('0').
std::vector<float> pattern(std::string_view flags) {
    std::vector<float> out;
    for (char c : flags) out.push_back(c == '1' ? 0.0f : 0.5f);
    return out;
}

std::string kept(const std::optional<std::vector<std::uint8_t>>& mask) {
    if (!mask) return "none";
    std::string out;
    for (auto keep : *mask) out += keep ? '1' : '0';
    return out;
}

Json settings(int min_ms, int keep_ms) {
    return Json{{"threshold_db", -70.0}, {"min_silence_ms", min_ms}, {"keep_ms", keep_ms}};
}

TEST(KeepMask, RunsAtOneSamplePerFrame) {
    struct Case {
        std::string quiet;
        int min_ms, keep_ms;
        std::string keep;
    } cases[] = {
        {"00111110110", 3, 1, "11100011111"},  // a five-frame run loses its middle three; two frames stay
        {"111100", 3, 1, "100111"},            // a leading run keeps its margin at the very start
        {"0111", 3, 0, "1000"},                // a run of exactly the minimum is cut
        {"011", 3, 0, "none"},                 // one frame shorter is not
        {"01111", 1, 2, "none"},               // 2P frames are never cut
        {"011111", 1, 2, "111011"},            // 2P + 1 frames lose the middle one
        {"0000", 1, 0, "none"},                // nothing quiet
    };
    for (const auto& c : cases) {
        const auto samples = pattern(c.quiet);
        EXPECT_EQ(kept(_keep_mask(samples.data(), std::ssize(samples), 1, 1000, -70.0, c.min_ms, c.keep_ms)), c.keep)
            << c.quiet;
    }
}

TEST(KeepMask, FrameLengthTruncatesAndTheTailAlwaysStays) {
    // 44 samples a frame at 44100 Hz: 1002 frames and a 12-sample tail.
    const std::vector<float> quiet(44100, 0.0f);
    const auto mask = _keep_mask(quiet.data(), 44100, 1, 44100, -70.0, 10, 0);
    ASSERT_TRUE(mask);
    ASSERT_EQ(mask->size(), 44100u);
    EXPECT_EQ(std::count(mask->begin(), mask->end(), 1), 12);
    EXPECT_TRUE(std::all_of(mask->end() - 12, mask->end(), [](auto k) { return k == 1; }));
    // Shorter than one frame: nothing to cut.
    EXPECT_FALSE(_keep_mask(quiet.data(), 43, 1, 44100, -70.0, 1, 0));
}

TEST(KeepMask, ThresholdIsInclusiveAndChannelsAreAveraged) {
    const std::vector<float> full(3, 1.0f);  // 0 dB exactly
    EXPECT_EQ(kept(_keep_mask(full.data(), 3, 1, 1000, 0.0, 1, 0)), "000");  // every frame dropped
    EXPECT_EQ(kept(_keep_mask(full.data(), 3, 1, 1000, -0.001, 1, 0)), "none");
    const std::vector<float> opposite{0.9f, -0.9f, -0.5f, 0.5f, 0.7f, -0.7f};
    EXPECT_EQ(kept(_keep_mask(opposite.data(), 3, 2, 1000, -70.0, 3, 0)), "000");
}

TEST(Merged, NullKeepsTheDefaultAndOtherKeysPass) {
    const Json m = merged(Json{{"threshold_db", nullptr}, {"keep_ms", 5}, {"extra", 1}});
    EXPECT_EQ(m["threshold_db"], -70.0);
    EXPECT_EQ(m["keep_ms"], 5);
    EXPECT_EQ(m["min_silence_ms"], 10);
    EXPECT_EQ(m["extra"], 1);
    EXPECT_EQ(merged(nullptr), DEFAULTS());
}

class TrimFile : public ::testing::Test {
protected:
    fs::path wav(const std::string& name, const std::vector<float>& samples, int rate = 1000, int channels = 1,
                 int format = kFloatWav) {
        const fs::path p = dir.path() / name;
        write_audio(p, samples.data(), std::ssize(samples) / channels, channels, rate, format);
        return p;
    }
    static std::string report(const TrimReport& r) { return to_json(r).dump(); }
    TempDir dir{"kelvo-silence"};
};

TEST_F(TrimFile, ElevenSamplesLoseThree) {
    const fs::path p = wav("line_x.wav", pattern("00111110110"));
    EXPECT_EQ(report(trim_file(p, settings(3, 1))),
              R"({"trimmed":true,"before_s":0.011,"after_s":0.008,"removed_s":0.003,"reason":""})");
    const Audio after = read_audio(p);
    EXPECT_EQ(after.samples, pattern("00110110"));
    EXPECT_EQ(after.format, kFloatWav);
    EXPECT_FALSE(fs::exists(dir.path() / "line_x.trimmed.wav"));
}

TEST_F(TrimFile, OutcomesThatLeaveTheFileAlone) {
    const auto quiet = std::vector<float>(48, 0.0f);
    struct Case {
        fs::path file;
        Json settings;
        std::string report;
    } cases[] = {
        {dir.path() / "absent.wav", Json{{"enabled", false}},
         R"({"trimmed":false,"before_s":0.0,"after_s":0.0,"removed_s":0.0,"reason":"disabled"})"},
        {wav("empty.wav", {}), nullptr,
         R"({"trimmed":false,"before_s":0.0,"after_s":0.0,"removed_s":0.0,"reason":"empty"})"},
        {wav("loud.wav", std::vector<float>(48, 0.5f), 48000), nullptr,
         R"({"trimmed":false,"before_s":0.001,"after_s":0.001,"removed_s":0.0,"reason":"nothing to cut"})"},
        {wav("short.wav", std::vector<float>(47, 0.0f), 48000), settings(1, 0),
         R"({"trimmed":false,"before_s":0.001,"after_s":0.001,"removed_s":0.0,"reason":"nothing to cut"})"},
        {wav("silent.wav", quiet, 1000), settings(1, 0),
         R"({"trimmed":false,"before_s":0.048,"after_s":0.048,"removed_s":0.0,"reason":"would remove everything"})"},
    };
    for (const auto& c : cases) {
        const std::string before = fs::exists(c.file) ? slurp(c.file) : "";
        EXPECT_EQ(report(trim_file(c.file, c.settings)), c.report) << c.file;
        if (fs::exists(c.file)) {
            EXPECT_EQ(slurp(c.file), before);
        }
    }
    const TrimReport missing = trim_file(dir.path() / "absent.wav");
    EXPECT_TRUE(missing.reason.starts_with("unreadable: ")) << missing.reason;
}

TEST_F(TrimFile, SilentFilesKeepTheirTailAndMargins) {
    // 48 kHz: 48-sample frames; 100 frames and a 10-sample tail of digital silence.
    const fs::path tail = wav("tail.wav", std::vector<float>(4810, 0.0f), 48000);
    EXPECT_TRUE(trim_file(tail, settings(1, 0)).trimmed);
    EXPECT_EQ(read_audio(tail).frames(), 10);
    const fs::path margins = wav("margins.wav", std::vector<float>(4810, 0.0f), 48000);
    EXPECT_TRUE(trim_file(margins, settings(1, 2)).trimmed);
    EXPECT_EQ(read_audio(margins).frames(), 4 * 48 + 10);
}

TEST_F(TrimFile, AFailedWriteLeavesTheSourceAndNoSibling) {
    const fs::path p = wav("line_y.wav", pattern("0111110"));
    const std::string before = slurp(p);
    fs::create_directory(dir.path() / "line_y.trimmed.wav");  // the sibling cannot be created
    const TrimReport r = trim_file(p, settings(3, 0));
    EXPECT_TRUE(r.reason.starts_with("write failed: ")) << r.reason;
    EXPECT_FALSE(r.trimmed);
    EXPECT_EQ(r.after_s, r.before_s);
    EXPECT_EQ(slurp(p), before);
    EXPECT_FALSE(fs::exists(dir.path() / "line_y.trimmed.wav"));
}

TEST_F(TrimFile, Mp3StaysMp3AndLosesItsPause) {
    const fs::path p = dir.path() / "line_z.mp3";
    testing::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=0.5:sample_rate=24000", "-f", "lavfi", "-i",
                     "anullsrc=r=24000:cl=mono:d=0.5", "-f", "lavfi", "-i",
                     "sine=frequency=440:duration=0.5:sample_rate=24000", "-filter_complex",
                     "[0][1][2]concat=n=3:v=0:a=1", "-ar", "24000", "-ac", "1", p.string()});
    const TrimReport r = trim_file(p);
    ASSERT_TRUE(r.trimmed) << r.reason;
    EXPECT_NEAR(r.removed_s, 0.5, 0.05);
    EXPECT_EQ(read_audio(p).format, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III);
}

TEST_F(TrimFile, Pcm16WritesClipInsteadOfWrapping) {
    Audio loud;
    loud.samples = {1.2f, -1.3f, 0.5f};
    loud.channels = 1;
    loud.rate = 8000;
    const fs::path p = dir.path() / "loud.wav";
    write_wav16(p, loud);
    SF_INFO info{};
    SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
    ASSERT_TRUE(f);
    short pcm[3]{};
    ASSERT_EQ(sf_read_short(f, pcm, 3), 3);
    sf_close(f);
    EXPECT_EQ(pcm[0], 32767);
    EXPECT_EQ(pcm[1], -32768);
}

TEST_F(TrimFile, ConversionStopsAtItsBound) {
    // 2,000 frames of stereo at 1 kHz: two seconds, 8,000 bytes of 16-bit samples.
    const fs::path src = wav("two.flac", std::vector<float>(4000, 0.25f), 1000, 2, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    const struct {
        std::optional<WavBound> bound;
        bool converts;
    } cases[] = {
        {std::nullopt, true},
        {WavBound{2.0, 8000}, true},
        {WavBound{1.9, 8000}, false},
        {WavBound{60.0, 7996}, false},
    };
    for (const auto& c : cases) {
        const fs::path dst = dir.path() / "out.wav";
        if (c.converts) {
            convert_to_wav16(src, dst, c.bound);
            EXPECT_EQ(read_audio(dst).frames(), 2000);
        } else {
            EXPECT_THROW(convert_to_wav16(src, dst, c.bound), AudioTooLong);
        }
    }
}

}  // namespace
}  // namespace kelvo::silence
