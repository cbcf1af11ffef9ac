#pragma once
// Whole-file writes that readers never see half done.

#include <cstdint>
#include <filesystem>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "sys/unique_fd.hpp"

namespace kelvo::sys {

/// Writes all of `bytes` to `fd`, retrying short writes. Throws std::runtime_error with a sentence naming
/// `path` when the system refuses.
void write_all(int fd, std::span<const std::uint8_t> bytes, const std::filesystem::path& path);

/// Replaces `target` with `bytes`: written to a sibling "<stem>.<random>.part<ext>" (mode 0600) that only this
/// writer uses, flushed, renamed over `target`, then the folder flushed. Two writers never share a temporary
/// and readers see the old file or the new one. On failure the temporary is removed and std::runtime_error
/// names the file.
void replace_file(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);

/// Why `read_regular_file` refused, with a sentence naming the file.
class ReadError : public std::runtime_error {
public:
    enum class Reason { missing, not_regular, too_large, unreadable };
    ReadError(Reason reason, const std::string& sentence) : std::runtime_error(sentence), reason_(reason) {}
    Reason reason() const noexcept { return reason_; }

private:
    Reason reason_;
};

/// A regular file opened for reading, with its size when it was opened.
struct OpenedFile {
    UniqueFd fd;
    std::uint64_t size = 0;
};

/// Opens the regular file `path` once, without blocking (a FIFO without a writer cannot hold the caller), and
/// checks its type on the open descriptor, so a path swapped after a check cannot slip past. Throws ReadError:
/// `missing`, `not_regular` or `unreadable`, as read_regular_file does.
OpenedFile open_regular_file(const std::filesystem::path& path);

/// The whole content of the regular file `path`, for files a user names. The file is opened once without
/// blocking (a FIFO without a writer cannot hold the caller) and its type is checked on the open descriptor,
/// so a path swapped after a check cannot slip past. Throws ReadError: `missing` when nothing is there,
/// `not_regular` for a folder, device, FIFO or socket, `too_large` when it holds more than `max_bytes` (also
/// when it grows past them while being read), `unreadable` when the system refuses.
std::vector<std::uint8_t> read_regular_file(const std::filesystem::path& path,
                                            std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max());

/// Moves whatever `path` names (a file, a folder, a link or a FIFO: the name itself, never what a link points
/// at) to the sibling "<name><tag>", or "<name><tag>-2", "-3", ... when that name is taken, so nothing set
/// aside before is ever replaced; then flushes the folder. Returns the new path. Throws std::runtime_error
/// with a sentence naming `path` when the system refuses.
std::filesystem::path set_aside(const std::filesystem::path& path, const std::string& tag);

/// True when `path` names a regular file (links followed); false when it does not or cannot be checked.
bool is_regular_file(const std::filesystem::path& path) noexcept;

/// True when `path` is a regular file holding at least one byte: an empty file counts as absent.
bool holds_file(const std::filesystem::path& path);

}  // namespace kelvo::sys
