#pragma once
// The local Kokoro voice: its runtime folder below the data folder and the verification of that folder
// against the runtime's manifest; the one-click install (pinned download, checked, unpacked safely,
// self-tested, swapped into place on a thread of its own); and speech through the installed worker program,
// which is started once and spoken to in JSON lines. Everything here blocks: callers run it off the loop.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors/errors.hpp"

namespace kelvo::kokoro_setup {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

/// A refusal carrying one sentence for the user; the set-up route answers it with 400.
class InvalidValue : public UserError {
public:
    using UserError::UserError;
};

inline constexpr std::string_view VERSION = "1.0.0";
/// The worker program at the top of the runtime folder.
inline constexpr std::string_view WORKER = "veltrane-kokoro";

/// What the build pins: where the archive lives, its exact size and digest, and the manifest's digest.
struct BuildSettings {
    std::string url;
    std::int64_t archive_bytes = 0;
    std::string archive_sha256;
    std::string manifest_sha256;
};
/// The build's values; a developer build takes KELVO_KOKORO_URL, KELVO_KOKORO_ARCHIVE_BYTES,
/// KELVO_KOKORO_ARCHIVE_SHA256 and KELVO_KOKORO_MANIFEST_SHA256 in their place when set. Read on every call.
BuildSettings build_settings();

// Runtime folder and verification.

/// "<data folder>/voice-runtimes/kokoro-1.0.0", absolute, links resolved (missing parts kept as they are).
fs::path runtime_dir();
/// The plain form of a path for starting programs: without the Windows extended-length prefix.
std::string _process_path(std::string_view path);
/// The Windows extended-length form of an absolute Windows path ("\\?\C:\…", "\\?\UNC\server\…").
std::string extended_length_path(std::string_view path);
/// The file's SHA-256 in lower-case hex, read in 1 MiB blocks.
std::string _hash(const fs::path& file);
/// The manifest of `root`, after its own digest matched the pinned one.
Json _manifest(const fs::path& root);
/// Checks every listed file of `root` (size; with `full` also its digest); returns the manifest.
Json verify(const fs::path& root, bool full = true);

// Install.

/// The status record {state, progress, error, ready, engine, kind, download_bytes, hint}.
Json status();
/// Free bytes on the volume holding a folder.
using FreeSpace = std::function<std::uint64_t(const fs::path&)>;
/// Free bytes on the volume holding `folder` (statvfs). Throws std::system_error when it cannot be read.
std::uint64_t volume_free_space(const fs::path& folder);

/// Starts the install thread unless an install runs or the runtime is ready; returns `status()`. The install
/// checks the space with `free_space`.
Json start_install(FreeSpace free_space = volume_free_space);
/// The install itself (runs on the "Kokoro setup" thread); never throws.
void _install(const FreeSpace& free_space = volume_free_space);
/// Downloads the archive to `zip`, checking its size and digest on the way (install step).
void download_archive(const fs::path& zip);
/// Unpacks the zip `archive` into the existing folder `destination`, refusing unsafe entries.
void extract_archive(const fs::path& archive, const fs::path& destination);

// Worker speech.

/// How long the worker may take; tests shorten them.
struct Timings {
    std::chrono::milliseconds start{std::chrono::seconds(120)};
    std::chrono::milliseconds reply{std::chrono::seconds(600)};
    std::chrono::milliseconds stop{std::chrono::seconds(3)};
    std::chrono::milliseconds self_test{std::chrono::seconds(120)};
};
Timings& timings();

struct VoiceEntry {
    std::string id;
    std::string name;
};
/// The installed runtime's voices, in manifest order.
std::vector<VoiceEntry> voices();
/// Speaks `text` into the WAV file `output` through the worker (started when none runs); returns `output`.
std::string synthesize(const std::string& text, const fs::path& output, const Json& params);
/// Ends the current worker, if any.
void stop();
/// "af_heart" -> "Af Heart".
std::string display_name(std::string_view id);

/// Cuts a byte stream into lines that end at LF, CRLF or a lone CR, across reads; each line keeps its LF
/// (a CR or CRLF ending becomes one LF).
class LineSplitter {
public:
    /// Feeds `bytes`; returns the lines they completed.
    std::vector<std::string> feed(std::string_view bytes);
    /// What is left at the end of the stream (a last line without an ending), or "".
    std::string finish();

private:
    std::string pending_;
    bool after_cr_ = false;
};

}  // namespace kelvo::kokoro_setup
