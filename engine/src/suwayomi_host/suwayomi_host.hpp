#pragma once
// The engine's private comic-library server: the latest release found on the release service, downloaded
// through a resumable part file and installed only when its SHA-256 matches the published digest, unpacked
// with the Java runtime it carries, run on a free loopback port as a child that ends with the engine, and
// stopped on request. Every phase of that work is published in one in-memory state record.
//
// Thread rules: the host lives on the event loop. `_set` and `status` may be called from any thread (the
// state record sits behind one mutex and each call applies or reads it as a whole). `stop` blocks and runs on
// a worker (the I/O pool); so do unpacking, the re-hash of a part file, the download itself and the removal of
// old versions. `task` is read and written on the loop only.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "errors/errors.hpp"

namespace kelvo::process {
class Child;
}

namespace kelvo::suwayomi_host {

/// A failure the user must see; its message is the whole sentence to show.
class SetupError : public UserError {
public:
    using UserError::UserError;
};

inline constexpr int DEFAULT_PORT = 4567;
/// Seconds a start waits for the server's first answer.
inline constexpr int START_TIMEOUT = 300;
/// Members below a folder of this name are neither unpacked nor counted.
inline const std::vector<std::string> SKIP = {"/electron/"};
/// Server start options that the engine always sets, in this order.
inline const std::vector<std::pair<std::string, std::string>> OVERRIDES = {
    {"ip", "127.0.0.1"},
    {"initialOpenInBrowserEnabled", "false"},
    {"systemTrayEnabled", "false"},
    {"webUIEnabled", "false"},
};
/// Sent with every request to the release service, in this order.
inline const std::vector<std::pair<std::string, std::string>> HEADERS = {
    {"Accept", "application/vnd.github+json"},
    {"User-Agent", "KelvoVaduzStudioAuto"},
};

/// What differs between the systems the server is released for.
struct Platform {
    /// The end of the release asset's name ("-linux-x64.tar.gz").
    std::string asset_suffix;
    /// The Java runtime inside a version folder.
    std::filesystem::path java;
    /// The system's name in sentences ("Linux").
    std::string system_name;
};

/// The release table entry of the system named ("Linux", "Windows"); std::invalid_argument for another.
const Platform& platform(std::string_view system);
/// The release table entry of the system the engine runs on.
const Platform& platform();

/// The latest-release resource: the service's address (KELVO_GITHUB_URL in developer builds, https only)
/// followed by the server project's path. Throws SetupError for an override that is not https.
std::string RELEASES_URL();

/// The default extension repository index (KELVO_SUWAYOMI_REPO when it holds an https address).
std::string DEFAULT_REPO();

/// The release record: what the lookup found and the download takes.
struct Release {
    std::string version;
    std::string name;
    std::string url;
    std::int64_t size = 0;
    /// Lower-case hex, or empty when the release publishes none.
    std::string sha256;

    /// The five members in their order.
    nlohmann::ordered_json to_json() const;
};

/// Seams for the host's waits, so tests need no real time.
struct Timing {
    /// Seconds since the epoch (the lookup cache and the start's time limit).
    std::function<double()> now;
    /// Resumes after the pause without holding the loop (the pause between start probes).
    std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;
    /// How long a stop waits after SIGTERM before SIGKILL.
    std::chrono::milliseconds stop_grace{std::chrono::seconds(15)};

    /// The system clock, a steady timer and 15 seconds.
    static Timing real();
};

class Host {
public:
    explicit Host(std::filesystem::path root, Timing timing = Timing::real());
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    const std::filesystem::path root;
    /// The port of the last start that created a server; kept after stops.
    std::optional<int> port;
    /// Set by the launcher of the host's background task to a flag that the task raises when it ends.
    std::shared_ptr<std::atomic<bool>> task;
    /// Called with the whole state record after every update, on the updating thread (for watchers that must
    /// see every phase; status readers need not set it).
    std::function<void(const nlohmann::ordered_json&)> on_state;

    std::filesystem::path server_dir() const { return root / "server"; }
    std::filesystem::path data_dir() const { return root / "data"; }
    std::filesystem::path log_path() const { return root / "server.log"; }

    /// The installation record when its version folder holds both the Java runtime and the server program
    /// as regular files; none when the record is missing, unreadable, not JSON or points at a broken folder.
    std::optional<nlohmann::ordered_json> installed() const;
    /// (Java runtime, server program) of a version folder; pure path arithmetic.
    static std::pair<std::filesystem::path, std::filesystem::path> java_and_jar(const std::filesystem::path& path);

    /// Whether the server process lives. Any thread.
    bool running() const;
    /// Whether the background task is set and has not ended. Loop only.
    bool busy() const;
    /// The state record followed by "installed", "running", "port", "busy" and "log". Any thread.
    nlohmann::ordered_json status() const;
    /// Writes every member of `changes` into the state record as one update. Any thread.
    void _set(const nlohmann::ordered_json& changes);
    /// A copy of the state record.
    nlohmann::ordered_json state() const;

    // The server process.

    /// The server's command line for a version folder and a port.
    std::vector<std::string> command(const std::filesystem::path& path, int port) const;
    /// Starts the installed server (preferring `port`) and waits until it answers; returns its port. A running
    /// server's port comes back at once. Throws SetupError with the sentence to show.
    boost::asio::awaitable<int> start(std::optional<int> port = std::nullopt);
    /// Ends the server: SIGTERM to its process group, SIGKILL after the grace. Blocks; safe when nothing runs.
    void stop();
    /// "Its log ends: " and the last non-blank lines of server.log joined with " | ", or empty.
    std::string log_tail(int lines = 6) const;

    // The release.

    /// The latest release; a lookup younger than an hour is served from memory unless `force`.
    boost::asio::awaitable<Release> latest(bool force = false);
    /// Downloads `asset` into the server folder through its part file and returns the verified archive.
    boost::asio::awaitable<std::filesystem::path> download(Release asset);

    // Installation.

    /// Looks up the latest release and installs it unless that version is installed already.
    boost::asio::awaitable<Release> install_latest();
    /// Unpacks `archive` into the version folder `version` and records it as installed. Blocks.
    std::filesystem::path unpack(const std::filesystem::path& archive, const std::string& version);
    /// Deletes every folder of the server folder but `keep`. Blocks.
    void remove_old(const std::string& keep);

    /// Installs, (re)starts, hands the port to `on_connected`, registers `repo` and tidies up. Never throws:
    /// the outcome is the phase "ready" or "error" with its sentence.
    boost::asio::awaitable<void> setup(std::string repo, std::function<boost::asio::awaitable<void>(int)> on_connected,
                                       int preferred_port = DEFAULT_PORT);

private:
    struct ServerProcess;
    std::shared_ptr<ServerProcess> current_process() const;

    Timing timing_;
    mutable std::mutex state_mutex_;
    nlohmann::ordered_json state_;
    mutable std::mutex proc_mutex_;
    std::shared_ptr<ServerProcess> proc_;
    std::mutex stop_mutex_;
    std::pair<double, std::optional<Release>> _latest{0.0, std::nullopt};
};

/// Whether a TCP socket can be bound to 127.0.0.1 at `port` right now.
bool port_free(int port);
/// The first free port from `preferred` to `preferred` + 49. Throws SetupError.
int pick_port(int preferred = DEFAULT_PORT);

}  // namespace kelvo::suwayomi_host
