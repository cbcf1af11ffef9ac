#pragma once
// Whole-file writes that readers never see half done, new files made durable before a document names them,
// and bounded reads of files a user names.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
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

/// Every flush of a file or folder this program makes goes through one syncer, so that tests can see which
/// flushes happen and in what order; the system's own calls `fsync`.
class Syncer {
public:
    virtual ~Syncer() = default;
    /// Flushes to disk what was written to the file or folder open on `fd`, which is named `path`. Returns 0,
    /// or the system's reason (errno). Called from any thread.
    virtual int sync(int fd, const std::filesystem::path& path) noexcept = 0;
};

/// The syncer in use.
Syncer& syncer() noexcept;

/// Puts `replacement` in place of the syncer in use for its own lifetime. Not while flushes are running.
class ScopedSyncer {
public:
    explicit ScopedSyncer(Syncer& replacement) noexcept;
    ~ScopedSyncer();
    ScopedSyncer(const ScopedSyncer&) = delete;
    ScopedSyncer& operator=(const ScopedSyncer&) = delete;

private:
    Syncer* previous_;
};

/// Creates `folder` and its missing parents; an existing folder is used. Returns the folders it made, the
/// deepest first. Throws DiskFullError for a full disk, else std::runtime_error with a sentence naming the
/// folder.
std::vector<std::filesystem::path> make_folders(const std::filesystem::path& folder);

/// New files that a document is about to name, written in place under fresh names. A crash may lose a file
/// whose name a document already holds unless the file and the folder entry that names it reached the disk
/// first; `flush` makes sure they did, so callers flush before the store write that names the files. Each
/// file is flushed on the descriptor it was written with; each folder that gained an entry (a file, or a
/// folder this batch created) is flushed once per batch. Flushing blocks: call it on the I/O pool, never on
/// the event loop. One user at a time; the steps may run on different threads one after another.
class NewFiles {
public:
    NewFiles() = default;
    NewFiles(NewFiles&&) = default;
    NewFiles& operator=(NewFiles&&) = default;
    /// Descriptors not yet flushed are closed, their files left as they are.
    ~NewFiles() = default;

    /// make_folders; the entry of each folder made here is flushed with the batch.
    void make_folder(const std::filesystem::path& folder);
    /// Writes `bytes` to `path` (created with mode 0600, replacing a file of that name, never through a
    /// link) and keeps its descriptor for the flush. A failed write removes what it left. Throws as
    /// make_folder does.
    void write(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
    /// Takes a file that another writer (a child process, a library) made at `path`: it is opened again for
    /// its flush. Throws as make_folder does.
    void adopt(const std::filesystem::path& path);

    /// Flushes the files added since the last flush, each on its own descriptor, and closes them.
    void flush_files();
    /// flush_files, then every folder that gained an entry since the last flush, once each. When it returns,
    /// the files and their names outlast a crash. Throws DiskFullError for a full disk, else
    /// std::runtime_error with a sentence.
    void flush();

private:
    struct Pending {
        UniqueFd fd;
        std::filesystem::path path;
    };
    void gained_entry(const std::filesystem::path& folder);

    std::vector<Pending> files_;
    std::vector<std::filesystem::path> folders_;
};

/// "<n> bytes", "<n> KB" or "<n> MB", whichever names `bytes` exactly (1 GiB is "1024 MB").
std::string describe_size(std::uint64_t bytes);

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
/// when it grows past them while being read), `unreadable` when the system refuses. A file over `max_bytes`
/// by the size its open descriptor reports is refused before any of it is read, with the sentence "The file
/// <name> is larger than the limit of <max_bytes>." (as describe_size words it). Callers pass the largest
/// file their content may sensibly have.
std::vector<std::uint8_t> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes);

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
