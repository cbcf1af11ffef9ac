// The voice recording store on real files: suffixes, sizes, conversion to WAV, lengths and safe removal.

#include <sndfile.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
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

// A FLAC stream of `seconds` of silence at `rate` Hz with the channel layout `layout`, whose header claims
// `claimed_frames` frames instead when given.
fs::path silent_flac(const fs::path& path, double seconds, int rate, const std::string& layout,
                     std::optional<std::uint64_t> claimed_frames = std::nullopt) {
    const fs::path made = path.string() + ".flac";
    testing::ffmpeg({"-f", "lavfi", "-i", "anullsrc=channel_layout=" + layout + ":sample_rate=" + std::to_string(rate),
                     "-t", std::to_string(seconds), "-c:a", "flac", made.string()});
    std::string bytes = slurp(made);
    if (claimed_frames) {
        // The total sample count: the low 36 bits of the eight bytes after the STREAMINFO's block and frame sizes.
        std::uint64_t fields = 0;
        for (int i = 18; i < 26; ++i) fields = fields << 8 | static_cast<unsigned char>(bytes[i]);
        fields = (fields & ~((std::uint64_t{1} << 36) - 1)) | *claimed_frames;
        for (int i = 25; i >= 18; --i, fields >>= 8) bytes[i] = static_cast<char>(fields & 0xff);
    }
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

TEST_F(Recordings, RecordingsThatAreNotAShortVoiceAreRefusedAndNothingIsKept) {
    const std::string no_audio =
        "That file holds no audio that can be played. Use a WAV, MP3, FLAC, OGG or M4A recording of the voice.";
    const std::string too_long = "That recording is too long. Use at most 3 minutes: 10 to 30 seconds of clear "
                                 "speech is plenty.";
    const std::string too_large = "That recording is too large. 10 to 30 seconds of clear speech is plenty.";
    const std::string video = "That file holds a video. Use a WAV, MP3, FLAC, OGG or M4A recording of the voice.";
    const std::string unreadable =
        "That file could not be read. Use a WAV, MP3, FLAC, OGG or M4A recording of the voice.";
    const fs::path picture = testing::make_picture(dir.path() / "picture.png", "color=red:size=16x16");
    const fs::path empty = dir.path() / "empty.wav";
    std::ofstream(empty).close();
    const fs::path film = dir.path() / "film.m4a";
    testing::ffmpeg({"-f", "lavfi", "-i", "sine=duration=0.5", "-f", "lavfi", "-i", "color=red:size=16x16:duration=0.5",
                     "-c:a", "aac", film.string()});
    // A regular file whose read fails: the engine's own memory, read from its start.
    const fs::path memory = dir.path() / "memory.wav";
    fs::create_symlink("/proc/self/mem", memory);
    const struct {
        const char* name;
        fs::path source;
        std::string refusal;
        bool import_only = false;
    } cases[] = {
        // Silence compresses to almost nothing: a few kilobytes of FLAC hold minutes of it, and its header
        // may claim any length.
        {"long.flac", silent_flac(dir.path() / "long", 200, 8000, "mono"), too_long},
        {"claims ten seconds.wav", silent_flac(dir.path() / "lie", 200, 8000, "mono", 80000), too_long},
        {"wide.flac", silent_flac(dir.path() / "wide", 40, 192000, "7.1"), too_large},
        {"film.m4a", film, video},
        {"picture.mp3", picture, no_audio},
        {"empty.wav", empty, no_audio},
        {"memory.wav", memory, unreadable, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal([&] { store_recording(voices(), c.name, sys::open_regular_file(c.source)); }), c.refusal)
            << c.name;
        if (!c.import_only) {
            EXPECT_EQ(refusal([&] { store_recording(voices(), c.name, slurp(c.source)); }), c.refusal) << c.name;
        }
        EXPECT_TRUE(fs::is_empty(voices())) << c.name;
    }
}

TEST_F(Recordings, EveryRecordingIsDecodedIntoWavOfTheLengthItHolds) {
    const fs::path mp3 = dir.path() / "Narrator.MP3";
    testing::ffmpeg({"-f", "lavfi", "-i", "sine=duration=1.3:sample_rate=24000", mp3.string()});
    const fs::path covered = dir.path() / "covered.mp3";
    const fs::path cover = testing::make_picture(dir.path() / "cover.png", "color=blue:size=16x16");
    testing::ffmpeg({"-i", mp3.string(), "-i", cover.string(), "-map", "0", "-map", "1", "-c:a", "copy", "-c:v",
                     "mjpeg", "-disposition:v", "attached_pic", covered.string()});
    const fs::path aac = dir.path() / "take.m4a";
    testing::ffmpeg({"-f", "lavfi", "-i", "sine=duration=0.5:sample_rate=24000", "-c:a", "aac", aac.string()});
    const struct {
        const char* name;
        fs::path source;
        double seconds;
        int rate;
    } cases[] = {
        {"take.wav", float_wav("take.wav", std::vector<float>(800, 0.1f), 8000), 0.1, 8000},
        {"Narrator.MP3", mp3, 1.3, 24000},
        {"covered.mp3", covered, 1.3, 24000},  // a cover picture is no video
        {"take.M4A", aac, 0.5, 24000},
        // A FLAC stream under a WAV name whose header claims ten seconds: what it holds counts.
        {"flac.wav", silent_flac(dir.path() / "flac", 2, 8000, "mono", 80000), 2.0, 8000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = slurp(c.source);
        const auto stored = store_recording(voices(), c.name, sys::open_regular_file(c.source));
        EXPECT_TRUE(std::regex_match(stored.id, std::regex("[0-9a-f]{12}")));
        EXPECT_EQ(stored.file, (voices() / (stored.id + ".wav")).string());
        EXPECT_NEAR(stored.seconds, c.seconds, 0.11);
        SF_INFO info{};
        SNDFILE* f = sf_open(stored.file.c_str(), SFM_READ, &info);
        ASSERT_TRUE(f);
        sf_close(f);
        EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
        EXPECT_EQ(info.samplerate, c.rate);
        EXPECT_EQ(slurp(c.source), before);
        // Only the WAV is kept: neither the recording as it came nor its copy.
        EXPECT_EQ(std::distance(fs::directory_iterator(voices()), fs::directory_iterator()), 1);
        fs::remove(stored.file);
    }
    // The bytes of an upload take the same road.
    const auto uploaded = store_recording(voices(), "up.m4a", slurp(aac));
    EXPECT_EQ(fs::path(uploaded.file).extension(), ".wav");
    EXPECT_NEAR(uploaded.seconds, 0.5, 0.11);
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
