#include "voice_library/recordings.hpp"

#include <span>
#include <string>
#include <system_error>

#include "models/hex_ids.hpp"
#include "silence/audio_file.hpp"
#include "sys/files.hpp"
#include "text/numbers.hpp"
#include "voice_decode/voice_decode.hpp"

namespace kelvo::voice_library {

namespace fs = std::filesystem;

namespace {

// The recording goes in under a hidden name nothing lists, and is decoded into "<id>.wav", which is on disk,
// name and all, when this returns: the library names it next. Whatever fails, neither file is left behind.
StoredRecording keep(const fs::path& voices_dir, std::string_view filename, const mp4_service::Tools& tools,
                     const voice_decode::Writer& write) {
    sys::NewFiles kept;
    kept.make_folder(voices_dir);
    const std::string id = models::_uid_hex().substr(0, 12);
    const fs::path wav = voices_dir / (id + ".wav");
    voice_decode::keep_decoded(voices_dir / ("." + id + _suffix(filename)), wav, tools, write);
    try {
        kept.adopt(wav);
        kept.flush();
    } catch (...) {
        std::error_code ignored;
        fs::remove(wav, ignored);
        throw;
    }
    return {id, wav.string(), _seconds(wav)};
}

}  // namespace

StoredRecording store_recording(const fs::path& voices_dir, std::string_view filename, std::string_view data,
                                const mp4_service::Tools& tools) {
    voice_decode::check_source(filename, data.size());
    return keep(voices_dir, filename, tools, [&](int fd, const fs::path& path) {
        sys::write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), path);
    });
}

StoredRecording store_recording(const fs::path& voices_dir, std::string_view filename, const sys::OpenedFile& source,
                                const mp4_service::Tools& tools) {
    voice_decode::check_source(filename, source.size);
    return keep(voices_dir, filename, tools, voice_decode::copy_of(source));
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
