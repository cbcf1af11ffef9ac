// The voice recording store on real files: suffixes, sizes, conversion to WAV, lengths and safe removal.

#include <sndfile.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "media_kit.hpp"
#include "silence/audio_file.hpp"
#include "testing/temp_dir.hpp"
#include "voice_library/recordings.hpp"

namespace kelvo::voice_library {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string refusal(const std::function<void()>& f) {
    try {
        f();
    } catch (const RecordingRefused& e) {
        return e.what();
    }
    return "";
}

class Recordings : public ::testing::Test {
protected:
    fs::path voices() { return dir.path() / "data" / "voices"; }
    fs::path float_wav(const std::string& name, std::vector<float> samples, int rate) {
        const fs::path p = dir.path() / name;
        silence::write_audio(p, samples.data(), std::ssize(samples), 1, rate, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
        return p;
    }
    testing::TempDir dir{"kelvo-voices"};
};

TEST_F(Recordings, SuffixAndSizeAreCheckedBeforeAnythingIsWritten) {
    const std::string suffix = "Use a WAV, MP3, FLAC, OGG or M4A recording of the voice.";
    const std::string size = "That recording is too large. 10 to 30 seconds of clear speech is plenty.";
    for (const char* name : {"voice", "voice.txt", ".wav", "a/b.wav/c"})
        EXPECT_EQ(refusal([&] { store_recording(voices(), name, "RIFF"); }), suffix) << name;
    const std::string big(MAX_BYTES + 1, 'x');
    EXPECT_EQ(refusal([&] { store_recording(voices(), "x.txt", big); }), suffix);
    EXPECT_EQ(refusal([&] { store_recording(voices(), "x.wav", big); }), size);
    EXPECT_FALSE(fs::exists(voices()));
    // An import counts the source's size as opened.
    const fs::path huge = dir.path() / "huge.mp3";
    std::ofstream(huge).close();
    fs::resize_file(huge, MAX_BYTES + 1);
    EXPECT_EQ(refusal([&] { store_recording(voices(), "huge.mp3", sys::open_regular_file(huge)); }), size);
}

TEST_F(Recordings, RecordingsWithoutAudioOrTooLongAreRefusedAndNothingIsKept) {
    const std::string no_audio =
        "That file holds no audio that can be played. Use a WAV, MP3, FLAC, OGG or M4A recording of the voice.";
    const std::string too_long = "That recording is too long. Use at most 3 minutes: 10 to 30 seconds of clear "
                                 "speech is plenty.";
    // Silence compresses to almost nothing: a few kilobytes of FLAC hold minutes of it.
    const fs::path bomb = dir.path() / "bomb.flac";
    const std::vector<float> silent(8000 * 200, 0.0f);
    silence::write_audio(bomb, silent.data(), std::ssize(silent), 1, 8000, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    const fs::path picture = testing::make_picture(dir.path() / "picture.png", "color=red:size=16x16");
    const fs::path empty = dir.path() / "empty.wav";
    std::ofstream(empty).close();
    const struct {
        const char* name;
        fs::path source;
        std::string refusal;
    } cases[] = {
        {"bomb.flac", bomb, too_long},
        {"picture.mp3", picture, no_audio},
        {"empty.wav", empty, no_audio},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal([&] { store_recording(voices(), c.name, sys::open_regular_file(c.source)); }), c.refusal)
            << c.name;
        EXPECT_EQ(refusal([&] { store_recording(voices(), c.name, slurp(c.source)); }), c.refusal) << c.name;
        EXPECT_TRUE(fs::is_empty(voices())) << c.name;
    }
}

TEST_F(Recordings, WavIsKeptByteForByteAndOthersBecomeWav) {
    const std::string take = slurp(float_wav("take.wav", std::vector<float>(800, 0.1f), 8000));
    const auto wav = store_recording(voices(), "take.wav", take);
    EXPECT_TRUE(std::regex_match(wav.id, std::regex("[0-9a-f]{12}")));
    EXPECT_EQ(wav.file, (voices() / (wav.id + ".wav")).string());
    EXPECT_EQ(slurp(wav.file), take);
    EXPECT_EQ(wav.seconds, 0.1);

    const fs::path mp3 = dir.path() / "Narrator.MP3";
    testing::ffmpeg({"-f", "lavfi", "-i", "sine=duration=1.3:sample_rate=24000", mp3.string()});
    const auto converted = store_recording(voices(), "Narrator.MP3", sys::open_regular_file(mp3));
    EXPECT_EQ(converted.file, (voices() / (converted.id + ".wav")).string());
    EXPECT_NEAR(converted.seconds, 1.3, 0.11);
    EXPECT_FALSE(fs::exists(voices() / (converted.id + ".mp3")));
    EXPECT_TRUE(fs::exists(mp3));

    // Audio that libsndfile cannot decode stays as it came.
    const fs::path aac = dir.path() / "take.m4a";
    testing::ffmpeg({"-f", "lavfi", "-i", "sine=duration=0.5:sample_rate=24000", "-c:a", "aac", aac.string()});
    const auto kept = store_recording(voices(), "take.M4A", sys::open_regular_file(aac));
    EXPECT_EQ(kept.file, (voices() / (kept.id + ".m4a")).string());
    EXPECT_EQ(slurp(kept.file), slurp(aac));
}

TEST_F(Recordings, ConversionClipsPeaksBeyondFullScale) {
    // Float samples in a file named as FLAC: libsndfile reads it by its content.
    const fs::path loud = float_wav("loud.flac", {1.2f, -1.5f, 0.25f}, 8000);
    const auto stored = store_recording(voices(), "loud.flac", sys::open_regular_file(loud));
    ASSERT_EQ(fs::path(stored.file).extension(), ".wav");
    SF_INFO info{};
    SNDFILE* f = sf_open(stored.file.c_str(), SFM_READ, &info);
    ASSERT_TRUE(f);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    short pcm[3]{};
    ASSERT_EQ(sf_read_short(f, pcm, 3), 3);
    sf_close(f);
    EXPECT_EQ(pcm[0], 32767);
    EXPECT_EQ(pcm[1], -32768);
}

TEST_F(Recordings, SecondsRoundToOneDecimalHalvesToEven) {
    EXPECT_EQ(_seconds(float_wav("a.wav", std::vector<float>(350, 0.1f), 1000)), 0.3);
    EXPECT_EQ(_seconds(float_wav("b.wav", std::vector<float>(1025, 0.1f), 100)), 10.2);
    EXPECT_EQ(_seconds(dir.path() / "none.wav"), 0.0);
}

TEST_F(Recordings, RemovalStaysDirectlyInTheVoicesFolder) {
    fs::create_directories(voices() / "sub");
    for (const char* name : {"a.wav", "sub/b.wav"}) std::ofstream(voices() / name) << "x";
    const fs::path outside = dir.path() / "c.wav";
    std::ofstream(outside) << "x";
    remove_recording(voices(), voices() / "sub" / "b.wav");
    remove_recording(voices(), voices() / "sub" / ".." / "a.wav");
    remove_recording(voices(), outside);
    EXPECT_TRUE(fs::exists(voices() / "sub" / "b.wav"));
    EXPECT_TRUE(fs::exists(voices() / "a.wav"));
    EXPECT_TRUE(fs::exists(outside));
    remove_recording(voices(), voices() / "a.wav");
    EXPECT_FALSE(fs::exists(voices() / "a.wav"));
    EXPECT_NO_THROW(remove_recording(voices(), voices() / "a.wav"));
}

}  // namespace
}  // namespace kelvo::voice_library
