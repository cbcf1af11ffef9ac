#pragma once
// Where the studio keeps its data, decided the same way by the engine and the shell.

#include <filesystem>
#include <memory>
#include <string>

namespace kelvo::datadir {

/// Where the home folder comes from when no data-folder variable is set.
enum class HomeSource {
    /// The engine: the user's home folder (`sys::home_folder`, which throws when there is none).
    engine,
    /// The shell: HOME when set and not empty, else the working folder (a relative result).
    shell,
};

/// The data folder: APP_DATA_DIR unchanged when set and not empty; else LOCALAPPDATA, else APPDATA, joined
/// with "KelvoVaduzStudioVaraveda"; else the home folder joined with ".kelvo-vaduz-studio-varaveda".
/// Empty variables count as unset. Nothing is created.
std::filesystem::path resolve(HomeSource home = HomeSource::engine);

/// Creates `dir` and its missing parents; folders this call creates get mode 0700, and `dir` itself is made
/// 0700 when it exists already, belongs to the user and is open to others. Throws
/// std::filesystem::filesystem_error when the folder cannot be made.
void create_private_dir(const std::filesystem::path& dir);

/// An exclusive hold on a data folder, so that one engine at a time uses it. Released when destroyed or when
/// the process ends; not inherited by child processes.
class InstanceLock {
public:
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();

    /// Takes the lock on `dir` (created when missing). Returns null when another process holds it; throws
    /// std::runtime_error with a sentence naming the folder when the lock file cannot be opened.
    static std::unique_ptr<InstanceLock> try_acquire(const std::filesystem::path& dir);

private:
    explicit InstanceLock(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace kelvo::datadir
