#include "silence/audio_file.hpp"

#include <sndfile.h>

#include <algorithm>
#include <limits>
#include <string>

namespace kelvo::silence {

namespace fs = std::filesystem;

namespace {

struct SndFile {
    SF_INFO info{};  // before the handle: sf_open fills it in
    SNDFILE* handle = nullptr;
    SndFile(const fs::path& path, int mode) : handle(sf_open(path.c_str(), mode, &info)) {}
    SndFile(const fs::path& path, int mode, const SF_INFO& wanted) : info(wanted) {
        handle = sf_open(path.c_str(), mode, &info);
    }
    ~SndFile() {
        if (handle) sf_close(handle);
    }
    SndFile(const SndFile&) = delete;
    SndFile& operator=(const SndFile&) = delete;
    // Closing flushes what an encoder still holds, so its failure is a write failure.
    void close() {
        SNDFILE* h = handle;
        handle = nullptr;
        if (h && sf_close(h) != 0) throw AudioFileError(sf_strerror(nullptr));
    }
};

[[noreturn]] void fail(SNDFILE* handle) { throw AudioFileError(sf_strerror(handle)); }

}  // namespace

Audio read_audio(const fs::path& path) {
    SndFile file(path, SFM_READ);
    if (!file.handle) fail(nullptr);
    Audio audio;
    audio.channels = file.info.channels;
    audio.rate = file.info.samplerate;
    audio.format = file.info.format & (SF_FORMAT_TYPEMASK | SF_FORMAT_SUBMASK);
    if (audio.channels <= 0) return audio;
    // Compressed formats report an estimate of their length, so the samples are read until the end instead.
    const sf_count_t chunk = 1 << 14;
    if (file.info.frames > 0 && file.info.frames < (sf_count_t(1) << 34))
        audio.samples.reserve(static_cast<std::size_t>(file.info.frames) * audio.channels);
    std::size_t used = 0;
    while (true) {
        audio.samples.resize(used + static_cast<std::size_t>(chunk) * audio.channels);
        const sf_count_t got = sf_readf_float(file.handle, audio.samples.data() + used, chunk);
        if (got < 0) fail(file.handle);
        used += static_cast<std::size_t>(got) * audio.channels;
        if (got < chunk) break;
    }
    audio.samples.resize(used);
    if (sf_error(file.handle) != SF_ERR_NO_ERROR) fail(file.handle);
    return audio;
}

void write_audio(const fs::path& path, const float* samples, std::int64_t frames, int channels, int rate, int format) {
    SF_INFO wanted{};
    wanted.samplerate = rate;
    wanted.channels = channels;
    wanted.format = format;
    SndFile file(path, SFM_WRITE, wanted);
    if (!file.handle) fail(nullptr);
    sf_command(file.handle, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    if (frames > 0 && sf_writef_float(file.handle, samples, frames) != frames) fail(file.handle);
    file.close();
}

void write_wav16(const fs::path& path, const Audio& audio) {
    write_audio(path, audio.samples.data(), audio.frames(), audio.channels, audio.rate, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
}

void convert_to_wav16(const fs::path& src, const fs::path& dst, std::optional<WavBound> bound) {
    SndFile in(src, SFM_READ);
    if (!in.handle) fail(nullptr);
    std::int64_t max_frames = std::numeric_limits<std::int64_t>::max();
    if (bound) {
        const auto frame_bytes = static_cast<std::uint64_t>(std::max(in.info.channels, 1)) * 2;
        max_frames = static_cast<std::int64_t>(std::min<double>(bound->seconds * std::max(in.info.samplerate, 0),
                                                                static_cast<double>(bound->sample_bytes / frame_bytes)));
    }
    std::int64_t written = 0;
    SF_INFO wanted{};
    wanted.samplerate = in.info.samplerate;
    wanted.channels = in.info.channels;
    wanted.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SndFile out(dst, SFM_WRITE, wanted);
    if (!out.handle) fail(nullptr);
    sf_command(out.handle, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    const sf_count_t chunk = 1 << 14;
    std::vector<float> block(static_cast<std::size_t>(chunk) * static_cast<std::size_t>(in.info.channels));
    while (true) {
        const sf_count_t got = sf_readf_float(in.handle, block.data(), chunk);
        if (got < 0) fail(in.handle);
        if (got > max_frames - written) throw AudioTooLong("The recording is longer than allowed.");
        written += got;
        if (got > 0 && sf_writef_float(out.handle, block.data(), got) != got) fail(out.handle);
        if (got < chunk) break;
    }
    if (sf_error(in.handle) != SF_ERR_NO_ERROR) fail(in.handle);
    out.close();
}

std::optional<AudioLength> audio_length(const fs::path& path) {
    SndFile file(path, SFM_READ);
    if (!file.handle) return std::nullopt;
    return AudioLength{file.info.frames, file.info.samplerate, file.info.channels};
}

}  // namespace kelvo::silence
