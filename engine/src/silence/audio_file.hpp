#pragma once
// Whole audio files as 32-bit float samples, through libsndfile (which reads and writes WAV, FLAC, OGG and
// MP3). Every write clips: a float sample beyond full scale becomes the largest integer value instead of
// wrapping round to the other sign. Blocking; any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <vector>

namespace kelvo::silence {

/// A file that libsndfile cannot open, read or write; the text is libsndfile's own.
class AudioFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Interleaved samples, normalised to full scale 1.0, with their layout and the container they came from.
struct Audio {
    std::vector<float> samples;  ///< frames × channels, interleaved
    int channels = 0;
    int rate = 0;
    int format = 0;  ///< libsndfile's major format and subtype (the byte order left to the format's default)
    std::int64_t frames() const { return channels > 0 ? static_cast<std::int64_t>(samples.size()) / channels : 0; }
};

/// Decodes the whole file. Throws AudioFileError.
Audio read_audio(const std::filesystem::path& path);

/// Writes `frames` interleaved frames of `channels` channels at `rate` into a new file of `format`
/// (libsndfile's major format and subtype). Throws AudioFileError; a half-written file may be left behind.
void write_audio(const std::filesystem::path& path, const float* samples, std::int64_t frames, int channels, int rate,
                 int format);

/// As write_audio, as WAV with 16-bit PCM samples.
void write_wav16(const std::filesystem::path& path, const Audio& audio);

/// A decoded recording longer, or a WAV larger, than the caller allows. Small compressed files can hold hours
/// of audio, so the bound is checked while decoding, whatever the header claimed.
class AudioTooLong : public AudioFileError {
public:
    using AudioFileError::AudioFileError;
};

/// The most a conversion may produce: seconds of audio and bytes of samples in the WAV written.
struct WavBound {
    double seconds = 0;
    std::uint64_t sample_bytes = 0;
};

/// Decodes `src` and writes it to `dst` as 16-bit PCM WAV with the same rate and channels, a block at a time,
/// so a long recording never sits in memory whole. Throws AudioFileError, and AudioTooLong as soon as the
/// output would pass `bound`; `dst` may be left half written.
void convert_to_wav16(const std::filesystem::path& src, const std::filesystem::path& dst,
                      std::optional<WavBound> bound = std::nullopt);

/// The frame count, sample rate and channel count from the file's header, without decoding; empty when it
/// cannot be read.
struct AudioLength {
    std::int64_t frames = 0;
    int rate = 0;
    int channels = 0;
};
std::optional<AudioLength> audio_length(const std::filesystem::path& path);

}  // namespace kelvo::silence
