#include "voice_decode/voice_decode.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>
#include <string>
#include <system_error>

#include "errors/errors.hpp"
#include "mp4_service/mp4_service.hpp"
#include "silence/audio_file.hpp"
#include "sys/unique_fd.hpp"
#include "text/text.hpp"

namespace kelvo::voice_decode {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 5> kAudioTypes{".wav", ".mp3", ".flac", ".ogg", ".m4a"};

constexpr std::string_view kTooLarge = "That recording is too large. 10 to 30 seconds of clear speech is plenty.";
constexpr std::string_view kTooLong =
    "That recording is too long. Use at most 3 minutes: 10 to 30 seconds of clear speech is plenty.";
constexpr std::string_view kNoAudio =
    "That file holds no audio that can be played. Use a WAV, MP3, FLAC, OGG or M4A recording of the voice.";
constexpr std::string_view kVideo = "That file holds a video. Use a WAV, MP3, FLAC, OGG or M4A recording of the voice.";
constexpr std::string_view kUnreadable =
    "That file could not be read. Use a WAV, MP3, FLAC, OGG or M4A recording of the voice.";

// Decoding stops a second past the longest recording accepted, so one that is longer is known as such
// without decoding all of it, whatever its header claims.
constexpr double kDecodeSeconds = MAX_SECONDS + 1;
// ffmpeg stops writing once its output passes this; a WAV header is far smaller than the margin, so an
// output that reaches it holds more than MAX_WAV_BYTES of samples.
constexpr std::uint64_t kDecodeFileBytes = MAX_WAV_BYTES + 4096;

[[noreturn]] void refuse(std::string_view sentence) { throw RecordingRefused(std::string(sentence)); }

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// What ffprobe finds in the file: audio, and moving pictures (a cover picture is a still and does not count).
// A file ffprobe cannot read has neither.
struct Streams {
    bool audio = false;
    bool video = false;
};

Streams probe_streams(const std::string& ffprobe, const fs::path& path) {
    std::string out;
    try {
        out = mp4_service::run({ffprobe, "-v", "error", "-show_entries", "stream=codec_type:stream_disposition=attached_pic",
                                "-of", "csv=p=0", path.string()});
    } catch (const UserError&) {
        return {};
    }
    Streams found;
    for (const std::string_view line : text::splitlines_views(out)) {
        if (line.starts_with("audio")) found.audio = true;
        if (line.starts_with("video") && line != "video,1") found.video = true;
    }
    return found;
}

// Decodes `source` into the 16-bit WAV `wav`, with its own rate and channels, stopping at the bounds. ffmpeg
// reads every container a recording comes in; libsndfile stands in when the tools are not installed.
void decode(const fs::path& source, const fs::path& wav, const mp4_service::Tools& tools) {
    const auto ffprobe = mp4_service::executable("ffprobe", tools);
    const auto ffmpeg = mp4_service::executable("ffmpeg", tools);
    if (!ffprobe || !ffmpeg) {
        try {
            silence::convert_to_wav16(source, wav, silence::WavBound{kDecodeSeconds, MAX_WAV_BYTES});
        } catch (const silence::AudioTooLong&) {
            refuse(kTooLarge);
        } catch (const silence::AudioFileError&) {
            refuse(kNoAudio);
        }
        return;
    }
    const Streams streams = probe_streams(*ffprobe, source);
    if (!streams.audio) refuse(kNoAudio);
    if (streams.video) refuse(kVideo);
    try {
        mp4_service::run({*ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", source.string(),
                          "-map", "0:a:0", "-map_metadata", "-1", "-t", std::to_string(kDecodeSeconds), "-fs",
                          std::to_string(kDecodeFileBytes), "-c:a", "pcm_s16le", "-f", "wav", wav.string()});
    } catch (const UserError&) {
        refuse(kNoAudio);
    }
}

// The decoded WAV is ours, so its header tells what was really in the recording.
void check_decoded(const fs::path& wav) {
    const auto length = silence::audio_length(wav);
    if (!length || length->rate <= 0 || length->channels <= 0 || length->frames <= 0) refuse(kNoAudio);
    if (static_cast<std::uint64_t>(length->frames) * static_cast<std::uint64_t>(length->channels) * 2 > MAX_WAV_BYTES)
        refuse(kTooLarge);
    if (static_cast<double>(length->frames) / length->rate > MAX_SECONDS) refuse(kTooLong);
}

}  // namespace

std::string _suffix(std::string_view filename) {
    const std::string name = fs::path(std::string(filename)).filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return "";
    return text::lower(name.substr(dot));
}

void check_source(std::string_view filename, std::uint64_t size) {
    const std::string suffix = _suffix(filename);
    if (std::find(kAudioTypes.begin(), kAudioTypes.end(), suffix) == kAudioTypes.end())
        refuse("Use a WAV, MP3, FLAC, OGG or M4A recording of the voice.");
    if (size > MAX_BYTES) refuse(kTooLarge);
}

Writer copy_of(const sys::OpenedFile& source) {
    return [&source](int fd, const fs::path& path) {
        std::array<std::uint8_t, 1 << 16> buffer;
        if (::lseek(source.fd.get(), 0, SEEK_SET) < 0 && errno != ESPIPE) refuse(kUnreadable);
        std::uint64_t copied = 0;
        while (true) {
            const ssize_t n = ::read(source.fd.get(), buffer.data(), buffer.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                refuse(kUnreadable);
            }
            if (n == 0) break;
            // A file that grows while it is copied is held to the same bound as one that came large.
            copied += static_cast<std::uint64_t>(n);
            if (copied > MAX_BYTES) refuse(kTooLarge);
            sys::write_all(fd, std::span(buffer.data(), static_cast<std::size_t>(n)), path);
        }
    };
}

void keep_decoded(const fs::path& copy, const fs::path& wav, const mp4_service::Tools& tools, const Writer& write) {
    try {
        {
            sys::UniqueFd fd(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
            if (fd.get() < 0) {
                throw_if_disk_full(errno);
                throw std::system_error(errno, std::generic_category(), "Could not write " + copy.string());
            }
            write(fd.get(), copy);
        }
        decode(copy, wav, tools);
        check_decoded(wav);
    } catch (...) {
        remove_quietly(copy);
        remove_quietly(wav);
        throw;
    }
    remove_quietly(copy);
}

DecodedCopy::~DecodedCopy() {
    if (folder_.empty()) return;
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
}

fs::path DecodedCopy::wav() const { return folder_ / "recording.wav"; }

DecodedCopy decode_file(const fs::path& path, const mp4_service::Tools& tools) {
    const sys::OpenedFile source = [&path] {
        try {
            return sys::open_regular_file(path);
        } catch (const sys::ReadError& e) {
            throw RecordingRefused(e.what());
        }
    }();
    check_source(path.filename().string(), source.size);
    std::string folder = (fs::temp_directory_path() / "kelvo-voice-XXXXXX").string();
    if (!::mkdtemp(folder.data())) {
        throw_if_disk_full(errno);
        throw std::system_error(errno, std::generic_category(), "Could not make a temporary folder");
    }
    DecodedCopy decoded{fs::path(folder)};
    keep_decoded(fs::path(folder) / ("source" + _suffix(path.filename().string())), decoded.wav(), tools,
                 copy_of(source));
    return decoded;
}

}  // namespace kelvo::voice_decode
