#pragma once
// Whole-file writes that readers never see half done.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sys/unique_fd.hpp"

namespace kelvo::sys {

/// Writes all of `bytes` to `fd`, retrying short writes. Throws std::runtime_error with a sentence naming
/// `path` when the system refuses.
void write_all(int fd, std::span<const std::uint8_t> bytes, const std::filesystem::path& path);
/// Writes `pieces` one after the other to `fd`, as `write_all` does, without joining them first.
void write_all(int fd, std::span<const std::string_view> pieces, const std::filesystem::path& path);

/// The temporary `replace_file` writes beside its target before the rename.
struct Temporary {
    /// Its name in the target's folder. "XXXXXX" in it becomes six random letters and digits, drawn again
    /// until the name is free, so writers never share a temporary. A name without it is used as it stands, and
    /// a leftover of an earlier attempt is overwritten: for a writer that is alone in its folder and clears
    /// leftovers when it starts. Empty: "<stem>.XXXXXX.part<ext>".
    std::string name;
    /// Permissions of a new temporary, before the umask.
    ::mode_t mode = 0600;
};

/// A replace the system refused: `what()` names the file and the reason, `error()` is the reason (errno).
class ReplaceError : public std::runtime_error {
public:
    enum class Step { create, write, rename, flush_folder };
    ReplaceError(Step step, int error, const std::filesystem::path& file);
    Step step() const noexcept { return step_; }
    int error() const noexcept { return error_; }
    /// The temporary while it is made and written, the target at the rename, the folder at its flush.
    const std::filesystem::path& file() const noexcept { return file_; }

private:
    Step step_;
    int error_;
    std::filesystem::path file_;
};

/// Writes the new content to the open temporary `fd` (whose path is `temporary`); throws to give up.
using ContentWriter = std::function<void(int fd, const std::filesystem::path& temporary)>;

/// Replaces `target` with what `write` writes, so that readers, and the target after a crash at any moment,
/// hold the old content or the new one whole, never a mix or an empty file: the content goes to a temporary
/// beside the target (see Temporary), is flushed to disk, is renamed over the target, and then the folder is
/// flushed so the rename itself lasts. An error means the new content may not last: a full disk (or quota)
/// throws DiskFullError, any other refusal ReplaceError, and what `write` throws passes through; the
/// temporary this call made is removed then.
void replace_file(const std::filesystem::path& target, const ContentWriter& write, const Temporary& temporary = {});
/// `replace_file` with `bytes` as the new content.
void replace_file(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                  const Temporary& temporary = {});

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

/// Renames `from` to `to` (the name itself, never what a link points at) unless `to` names something already;
/// false then, and nothing moved. Throws std::filesystem::filesystem_error naming both for any other refusal.
bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

/// Moves whatever `path` names (a file, a folder, a link or a FIFO: the name itself, never what a link points
/// at) to the sibling "<name><tag>", or "<name><tag>-2", "-3", ... when that name is taken, so nothing set
/// aside before is ever replaced; then flushes the folder. Returns the new path. Throws
/// std::filesystem::filesystem_error naming `path` when the system refuses.
std::filesystem::path set_aside(const std::filesystem::path& path, const std::string& tag);

/// True when `path` names a regular file (links followed); false when it does not or cannot be checked.
bool is_regular_file(const std::filesystem::path& path) noexcept;

/// True when `path` is a regular file holding at least one byte: an empty file counts as absent.
bool holds_file(const std::filesystem::path& path);

}  // namespace kelvo::sys
