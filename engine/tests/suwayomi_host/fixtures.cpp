#include "fixtures.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "testing/temp_dir.hpp"

namespace kelvo::suwayomi_host::test {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string make_archive(const std::vector<Member>& members, bool zip) {
    testing::TempDir dir("kelvo-archive");
    auto path = dir.path() / "a";
    archive* a = archive_write_new();
    if (zip) {
        archive_write_set_format_zip(a);
    } else {
        archive_write_set_format_pax_restricted(a);
        archive_write_add_filter_gzip(a);
    }
    if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) throw std::runtime_error("archive open");
    for (const auto& m : members) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.name.c_str());
        switch (m.kind) {
            case Member::Kind::file:
                archive_entry_set_filetype(e, AE_IFREG);
                archive_entry_set_size(e, static_cast<la_int64_t>(m.content.size()));
                break;
            case Member::Kind::dir:
                archive_entry_set_filetype(e, AE_IFDIR);
                break;
            case Member::Kind::symlink:
                archive_entry_set_filetype(e, AE_IFLNK);
                archive_entry_set_symlink(e, m.link.c_str());
                break;
            case Member::Kind::hardlink:
                archive_entry_set_filetype(e, AE_IFREG);
                archive_entry_set_hardlink(e, m.link.c_str());
                break;
        }
        archive_entry_set_perm(e, m.kind == Member::Kind::dir ? 0755 : m.perm);
        archive_write_header(a, e);
        if (m.kind == Member::Kind::file && !m.content.empty()) archive_write_data(a, m.content.data(), m.content.size());
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
    return read_file(path);
}

std::vector<Member> release_members(const std::string& top, const std::string& mode) {
    static const std::string java = read_file(FAKE_JAVA);
    std::string p = top.empty() ? "" : top + "/";
    std::vector<Member> members;
    if (!top.empty()) members.push_back({p, "", Member::Kind::dir});
    members.push_back({p + "bin/", "", Member::Kind::dir});
    members.push_back({p + "bin/Suwayomi-Server.jar", "jar bytes"});
    members.push_back({p + "jre/bin/java", java, Member::Kind::file, "", 0644});
    if (!mode.empty()) members.push_back({p + "jre/bin/mode", mode});
    members.push_back({p + "jre/lib/modules", std::string(3000, 'm')});
    members.push_back({p + "electron/app.asar", "left out"});
    members.push_back({p + "README.md", "readme"});
    return members;
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char d[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += d[digest[i] >> 4];
        out += d[digest[i] & 15];
    }
    return out;
}

FakeGitHub::FakeGitHub() : peer_({.tls = true}) {
    ::setenv("KELVO_GITHUB_URL", peer_.base_url().c_str(), 1);
    ::setenv("KELVO_CA_BUNDLE", peer_.ca_file().c_str(), 1);
}

void FakeGitHub::publish(const std::string& version, std::string archive, Digest digest, std::string asset_name) {
    asset_ = asset_name.empty() ? "Suwayomi-Server-" + version + "-linux-x64.tar.gz" : asset_name;
    auto body = std::make_shared<std::string>(std::move(archive));
    body_ = body;
    nlohmann::json asset{{"name", asset_}, {"browser_download_url", peer_.base_url() + "/dl/" + asset_},
                         {"size", body->size()}};
    nlohmann::json other{{"name", "Suwayomi-Server-" + version + "-windows-x64.zip"},
                         {"browser_download_url", peer_.base_url() + "/dl/other"},
                         {"size", 1}};
    nlohmann::json assets = nlohmann::json::array();
    assets.push_back(other);
    std::string hex = sha256_hex(*body);
    if (digest == Digest::field) asset["digest"] = "sha256:" + hex;
    assets.push_back(asset);
    if (digest == Digest::checksums_file) {
        assets.push_back({{"name", "Checksums.txt"}, {"browser_download_url", peer_.base_url() + "/dl/sums"}});
        peer_.on("GET", "/dl/sums", testing::Reply::text("0000 other.zip\n" + hex + " *" + asset_ + "\n"));
    }
    peer_.on("GET", "/repos/Suwayomi/Suwayomi-Server/releases/latest",
             testing::Reply::json(nlohmann::json{{"tag_name", version}, {"assets", assets}}.dump()));
    peer_.on("GET", "/dl/" + asset_, [this, body](const testing::RecordedRequest&) {
        testing::Reply reply;
        reply.body = *body;
        reply.ranges = true;
        if (cut_at_) {
            reply.cut_after_bytes = *cut_at_;
            reply.ranges = false;
            cut_at_.reset();
        }
        return reply;
    });
}

Timing FakeTime::timing() {
    Timing t;
    t.now = [this] { return clock; };
    t.sleep = [this](std::chrono::milliseconds pause) -> boost::asio::awaitable<void> {
        clock += step * std::chrono::duration<double>(pause).count();
        if (on_pause) co_await on_pause();
        // Lets the loop turn without waiting.
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    };
    t.stop_grace = std::chrono::milliseconds(200);
    return t;
}

void install(Host& host, const std::string& version, const std::string& mode) {
    auto archive = host.root / ("r-" + version + ".tar.gz");
    write_file(archive, make_archive(release_members("Suwayomi-Server-" + version, mode), false));
    host.unpack(archive, version);
}

namespace {

// The first port of the range the system hands out for outgoing connections and for bind to port 0. Ports
// below it are never taken by another test's connection (nor held in TIME_WAIT by one), so a port found free
// there stays free for as long as a test needs it, however many tests run beside it.
int first_system_port() {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    if (!(in >> low) || low < 4096) low = 32768;
    return low;
}

// A loopback socket bound to `port` and listening, or -1 when the port is taken.
int listen_on(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0) return fd;
    ::close(fd);
    return -1;
}

// A free port below the system's range, the search starting at a place of this process's own. With `held`, the
// port's next one is free too and the port stays bound and listening on the socket stored there.
int quiet_port(int* held = nullptr) {
    const int low = 2048, high = first_system_port() - 2;
    static std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    const int span = high - low;
    int at = low + static_cast<int>(pick() % static_cast<unsigned>(span));
    for (int tried = 0; tried < span; ++tried, at = at + 1 < high ? at + 1 : low) {
        const int fd = listen_on(at);
        if (fd < 0) continue;
        if (!held) {
            ::close(fd);
            return at;
        }
        if (port_free(at + 1)) {
            *held = fd;
            return at;
        }
        ::close(fd);
    }
    throw std::runtime_error("No free loopback port below the system's range.");
}

}  // namespace

int free_port() { return quiet_port(); }

HeldPort::HeldPort() { port = quiet_port(&fd); }

HeldPort::~HeldPort() { ::close(fd); }

bool still_alive_after(pid_t pid, int ms) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    bool ended = ::poll(&p, 1, ms) > 0;
    ::close(fd);
    return !ended;
}

}  // namespace kelvo::suwayomi_host::test
