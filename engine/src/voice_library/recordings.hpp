#pragma once
// The recordings of the voice library, kept in the voices folder under fresh 12-hex-digit names. Every
// recording is checked and decoded as voice_decode does (ffmpeg; libsndfile when the tools are not installed)
// and kept as 16-bit WAV, so its length is what it holds, never what its header claims. Blocking and
// stateless: routes call these on a worker thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "errors/errors.hpp"
#include "mp4_service/mp4_service.hpp"
#include "sys/files.hpp"
#include "voice_decode/voice_decode.hpp"

namespace kelvo::voice_library {

using voice_decode::MAX_BYTES;
using voice_decode::MAX_SECONDS;
using voice_decode::MAX_WAV_BYTES;
using voice_decode::RecordingRefused;
using voice_decode::_suffix;

struct StoredRecording {
    std::string id;
    std::string file;  ///< full path
    double seconds = 0.0;
};

/// Stores the bytes `data` of a recording that came as `filename` (only its suffix counts) as "<id>.wav".
/// Throws RecordingRefused for a suffix other than .wav, .mp3, .flac, .ogg, .m4a (any case) or more than
/// MAX_BYTES, before anything is written; and, keeping nothing, for a file that holds a video (a cover picture
/// is no video), no audio that decodes, more than MAX_SECONDS of it, or more than MAX_WAV_BYTES of samples.
/// A full disk throws DiskFullError; a folder or file that cannot be written, std::runtime_error. Decodes
/// with the ffmpeg and ffprobe `tools` find, else with libsndfile. The stored WAV and its name are flushed to
/// disk before it returns, so a document may name it at once.
StoredRecording store_recording(const std::filesystem::path& voices_dir, std::string_view filename,
                                std::string_view data, const mp4_service::Tools& tools = {});

/// As above, copying the content from `source` (read from its start, a block at a time); its size is the
/// one it had when it was opened, and a copy that passes MAX_BYTES is refused all the same. A source that
/// cannot be read is refused with a sentence, keeping nothing.
StoredRecording store_recording(const std::filesystem::path& voices_dir, std::string_view filename,
                                const sys::OpenedFile& source, const mp4_service::Tools& tools = {});

/// The length of the audio file in seconds to one decimal (halves to even), from its header (for a stored
/// recording, a header written by the decoding); 0.0 when it cannot be read.
double _seconds(const std::filesystem::path& path);

/// Deletes `file` only when its folder, compared as written (no links or ".." resolved), is `voices_dir`;
/// a file already gone is no error. Other failures to delete throw std::filesystem::filesystem_error.
void remove_recording(const std::filesystem::path& voices_dir, const std::filesystem::path& file);

}  // namespace kelvo::voice_library
