#include "voice_library/recordings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <optional>
#include <cstring>
#include <span>
#include <system_error>

#include "models/hex_ids.hpp"
#include "mp4_service/mp4_service.hpp"
#include "silence/audio_file.hpp"
#include "sys/unique_fd.hpp"
#include "text/numbers.hpp"
#include "text/text.hpp"

namespace kelvo::voice_library {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 5> kAudioTypes{".wav", ".mp3", ".flac", ".ogg", ".m4a"};

constexpr std::string_view kTooLarge = "That recording is too large. 10 to 30 seconds of clear speech is plenty.";

// The length ffprobe gives the first audio stream (its own, else the container's), or libsndfile's header
// when ffprobe is not installed; nothing when the file holds no audio either can read.
std::optional<double> probe_seconds(const fs::path& path) {
    if (const auto ffprobe = mp4_service::executable("ffprobe")) {
        std::string out;
        try {
            out = mp4_service::run({*ffprobe, "-v", "error", "-select_streams", "a:0", "-show_entries",
                                    "stream=codec_type,duration:format=duration", "-of", "default=noprint_wrappers=1",
                                    path.string()});
        } catch (const std::exception&) {
            return std::nullopt;
        }
        bool audio = false;
        std::optional<double> stream, container;
        bool in_stream = true;  // the stream's entries come before the container's
        for (const std::string_view line : text::splitlines_views(out)) {
            if (line == "codec_type=audio") audio = true;
            if (!line.starts_with("duration=")) continue;
            double value = 0;
            const std::string_view number = line.substr(9);
            const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
            const bool valid = ec == std::errc() && end == number.data() + number.size() && std::isfinite(value);
            if (valid) (in_stream && audio ? stream : container) = value;
            if (audio) in_stream = false;
        }
        if (!audio) return std::nullopt;
        return stream ? stream : container;
    }
    const auto length = silence::audio_length(path);
    if (!length || length->rate <= 0 || length->frames <= 0) return std::nullopt;
    return static_cast<double>(length->frames) / length->rate;
}

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

void check(std::string_view suffix, std::uint64_t size) {
    if (std::find(kAudioTypes.begin(), kAudioTypes.end(), suffix) == kAudioTypes.end())
        throw RecordingRefused("Use a WAV, MP3, FLAC, OGG or M4A recording of the voice.");
    if (size > MAX_BYTES) throw RecordingRefused(std::string(kTooLarge));
}

// Writes the recording under a fresh name with `write(fd)`, then converts it to WAV when it is not one.
template <class Write>
StoredRecording keep(const fs::path& voices_dir, const std::string& suffix, Write write) {
    fs::create_directories(voices_dir);
    const std::string id = models::_uid_hex().substr(0, 12);
    const fs::path first = voices_dir / (id + suffix);
    {
        sys::UniqueFd fd(::open(first.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (fd.get() < 0) throw std::system_error(errno, std::generic_category(), "Could not write " + first.string());
        write(fd.get(), first);
    }
    // A few hundred kilobytes of compressed silence can decode to a gigabyte: the length is known before
    // anything is decoded, and the decoding itself stops at the bound whatever the header said.
    const std::optional<double> seconds = probe_seconds(first);
    if (!seconds || *seconds <= 0) {
        remove_quietly(first);
        throw RecordingRefused("That file holds no audio that can be played. Use a WAV, MP3, FLAC, OGG or M4A "
                               "recording of the voice.");
    }
    if (*seconds > MAX_SECONDS) {
        remove_quietly(first);
        throw RecordingRefused("That recording is too long. Use at most 3 minutes: 10 to 30 seconds of clear "
                               "speech is plenty.");
    }
    fs::path stored = first;
    if (suffix != ".wav") {
        const fs::path wav = voices_dir / (id + ".wav");
        try {
            silence::convert_to_wav16(first, wav, silence::WavBound{MAX_SECONDS + 1, MAX_WAV_BYTES});
            stored = wav;
            remove_quietly(first);
        } catch (const silence::AudioTooLong&) {
            remove_quietly(wav);
            remove_quietly(first);
            throw RecordingRefused(std::string(kTooLarge));
        } catch (const std::exception&) {
            // Not decodable here: the voice keeps the recording as it came.
            remove_quietly(wav);
        }
    }
    return {id, stored.string(), _seconds(stored)};
}

}  // namespace

std::string _suffix(std::string_view filename) {
    const std::string name = fs::path(std::string(filename)).filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return "";
    return text::lower(name.substr(dot));
}

StoredRecording store_recording(const fs::path& voices_dir, std::string_view filename, std::string_view data) {
    const std::string suffix = _suffix(filename);
    check(suffix, data.size());
    return keep(voices_dir, suffix, [&](int fd, const fs::path& path) {
        sys::write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), path);
    });
}

StoredRecording store_recording(const fs::path& voices_dir, std::string_view filename, const sys::OpenedFile& source) {
    const std::string suffix = _suffix(filename);
    check(suffix, source.size);
    return keep(voices_dir, suffix, [&](int fd, const fs::path& path) {
        std::array<std::uint8_t, 1 << 16> buffer;
        if (::lseek(source.fd.get(), 0, SEEK_SET) < 0 && errno != ESPIPE)
            throw std::system_error(errno, std::generic_category(), "Could not read the recording");
        while (true) {
            const ssize_t n = ::read(source.fd.get(), buffer.data(), buffer.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                throw std::system_error(errno, std::generic_category(), "Could not read the recording");
            }
            if (n == 0) break;
            sys::write_all(fd, std::span(buffer.data(), static_cast<std::size_t>(n)), path);
        }
    });
}

double _seconds(const fs::path& path) {
    try {
        const auto length = silence::audio_length(path);
        if (!length || length->rate <= 0) return 0.0;
        return text::py_round_n(static_cast<double>(length->frames) / length->rate, 1);
    } catch (const std::exception&) {
        return 0.0;
    }
}

void remove_recording(const fs::path& voices_dir, const fs::path& file) {
    if (file.parent_path() != voices_dir) return;
    std::error_code ec;
    fs::remove(file, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("Could not delete the recording", file, ec);
}

}  // namespace kelvo::voice_library
