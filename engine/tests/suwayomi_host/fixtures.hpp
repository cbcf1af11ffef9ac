#pragma once
// Release archives written with libarchive, a fake release service on TLS, and a loop to run the host on.

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "suwayomi_host/suwayomi_host.hpp"
#include "testing/fake_peer.hpp"

namespace kelvo::suwayomi_host::test {

struct Member {
    enum class Kind { file, dir, symlink, hardlink };
    std::string name;
    std::string content;
    Kind kind = Kind::file;
    std::string link;
    int perm = 0644;
};

/// The bytes of an archive holding `members` in order: zip or tar.gz.
std::string make_archive(const std::vector<Member>& members, bool zip);

/// A release below `top` ("" for none): the server program, the fake Java runtime (with `mode` beside it when
/// given) and a few more files.
std::vector<Member> release_members(const std::string& top, const std::string& mode = "");

std::string sha256_hex(std::string_view bytes);
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);

/// The release service on 127.0.0.1 with TLS, named to the host through KELVO_GITHUB_URL and KELVO_CA_BUNDLE.
class FakeGitHub {
public:
    enum class Digest { field, checksums_file, none };
    FakeGitHub();
    /// Publishes `archive` as the latest release `version`.
    void publish(const std::string& version, std::string archive, Digest digest = Digest::field,
                 std::string asset_name = "");
    /// The download answers its next request with the first `bytes` bytes, then closes the connection.
    void cut_next_download_at(std::size_t bytes) { cut_at_ = bytes; }
    /// The asset's name in the last publication.
    const std::string& asset_name() const { return asset_; }
    std::vector<testing::RecordedRequest> downloads() const { return peer_.requests_to("/dl/" + asset_); }
    testing::FakePeer& peer() { return peer_; }

private:
    testing::FakePeer peer_;
    std::string asset_;
    std::shared_ptr<std::string> body_ = std::make_shared<std::string>();
    std::optional<std::size_t> cut_at_;
};

/// A clock that only moves when the host pauses, by `step` seconds a pause (0: the start waits for ever, as
/// long as it takes the fake server to listen, without any real pause).
struct FakeTime {
    double clock = 1'000'000.0;
    double step = 0;
    std::function<boost::asio::awaitable<void>()> on_pause;
    Timing timing();
};

/// Runs `work` on a fresh loop until it ends; returns its result or rethrows.
template <class T>
T run(boost::asio::awaitable<T> work) {
    boost::asio::io_context loop;
    auto done = boost::asio::co_spawn(loop, std::move(work), boost::asio::use_future);
    loop.run();
    return done.get();
}
inline void run(boost::asio::awaitable<void> work) {
    boost::asio::io_context loop;
    auto done = boost::asio::co_spawn(loop, std::move(work), boost::asio::use_future);
    loop.run();
    done.get();
}

/// Unpacks a release of `version` into the host's server folder as an installation would.
void install(Host& host, const std::string& version, const std::string& mode = "");

/// A free loopback port below the range the system hands out itself (so no other test's connection takes it
/// meanwhile); tests start servers there, never on fixed ports.
int free_port();

/// Holds a loopback port below the system's range whose next one is free, as another program would.
struct HeldPort {
    HeldPort();
    ~HeldPort();
    int fd = -1;
    int port = 0;
};

/// Whether `pid` still names a live process; waits up to `ms` for it to end.
bool still_alive_after(pid_t pid, int ms);

}  // namespace kelvo::suwayomi_host::test
