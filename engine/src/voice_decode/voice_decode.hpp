#pragma once
// The check and decoding every recording of a cloned voice goes through, whether the voice library keeps it or
// the Chatterbox voice is given it as its reference: a known audio suffix and size first, then a private copy
// decoded (ffmpeg; libsndfile when the tools are not installed) into a 16-bit WAV that stops at the bounds,
// whatever the recording's header claims, and read back, so its length is what it holds. Blocking and
// stateless: callers run these on a worker thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "errors/errors.hpp"
#include "mp4_service/mp4_service.hpp"
#include "sys/files.hpp"

namespace kelvo::voice_decode {

/// The largest recording accepted, in bytes.
inline constexpr std::uint64_t MAX_BYTES = 52428800;
/// The longest recording accepted, in seconds.
inline constexpr double MAX_SECONDS = 180;
/// The most sample bytes a recording may decode to: three minutes of 96 kHz stereo fit.
inline constexpr std::uint64_t MAX_WAV_BYTES = 100ull << 20;

/// A recording refused for its suffix, its size, its length or its content; the text is the sentence for the
/// user.
class RecordingRefused : public UserError {
public:
    using UserError::UserError;
};

/// The lower-cased suffix of the file name's last component: from its last dot, empty without one or when the
/// only dot leads the name.
std::string _suffix(std::string_view filename);

/// Throws RecordingRefused for a recording named `filename` whose suffix is not .wav, .mp3, .flac, .ogg or .m4a
/// (any case), or that holds more than MAX_BYTES; nothing is read.
void check_source(std::string_view filename, std::uint64_t size);

/// Writes the recording as it came into the descriptor of the new file named by the second argument.
using Writer = std::function<void(int, const std::filesystem::path&)>;

/// A Writer that copies `source` from its start, a block at a time; a copy that passes MAX_BYTES (a file that
/// grew since it was opened) and a source that cannot be read are refused with a sentence. `source` must
/// outlive the writer.
Writer copy_of(const sys::OpenedFile& source);

/// Writes the recording with `write` into the new file `copy` (0600; an existing name is an error), decodes it
/// into the 16-bit WAV `wav` and removes `copy`. Throws RecordingRefused, keeping neither file, for a file that
/// holds a video (a cover picture is no video), no audio that decodes, more than MAX_SECONDS of it, or more
/// than MAX_WAV_BYTES of samples. A full disk throws DiskFullError; a file that cannot be written,
/// std::runtime_error. Decodes with the ffmpeg and ffprobe `tools` find, else with libsndfile.
void keep_decoded(const std::filesystem::path& copy, const std::filesystem::path& wav,
                  const mp4_service::Tools& tools, const Writer& write);

/// A recording decoded into a private temporary folder, removed with this object. Move-only.
class DecodedCopy {
public:
    explicit DecodedCopy(std::filesystem::path folder) : folder_(std::move(folder)) {}
    DecodedCopy(DecodedCopy&& other) noexcept : folder_(std::exchange(other.folder_, {})) {}
    DecodedCopy& operator=(DecodedCopy&&) = delete;
    DecodedCopy(const DecodedCopy&) = delete;
    ~DecodedCopy();
    /// The decoded 16-bit WAV.
    std::filesystem::path wav() const;

private:
    std::filesystem::path folder_;
};

/// The recording at `path` (opened once, as a regular file checked on its descriptor; a link is followed as a
/// file the user names), checked and decoded as `check_source` and `keep_decoded` do into a private temporary
/// folder. Throws RecordingRefused, also with the sentence of a path that names no regular file that can be
/// read.
DecodedCopy decode_file(const std::filesystem::path& path, const mp4_service::Tools& tools = {});

}  // namespace kelvo::voice_decode
