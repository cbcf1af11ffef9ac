// Set-up of a 200 MB, 3,000-file server release from a fake release service on loopback (TLS), against
// `curl -o`, `sha256sum` and `bsdtar -xf` of the same archive in the same run. The fake service runs in a
// child process, so the resident memory measured here is the host's own.
//
// Usage: bench_suwayomi_host [runs]

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "process/process.hpp"
#include "suwayomi_host/suwayomi_host.hpp"
#include "testing/fake_peer.hpp"
#include "testing/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace kelvo;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFiles = 3000;
constexpr std::size_t kBytes = 200u << 20;

std::string sha256_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::vector<char> block(1 << 20);
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        EVP_DigestUpdate(ctx, block.data(), static_cast<std::size_t>(in.gcount()));
    }
    unsigned char d[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, d, &n);
    EVP_MD_CTX_free(ctx);
    char hex[65];
    for (unsigned i = 0; i < n; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return std::string(hex, 64);
}

// 3,000 files of incompressible bytes (as jars and a runtime's modules are), 200 MB in all.
void write_release(const fs::path& path) {
    archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
    archive_write_set_filter_option(a, "gzip", "compression-level", "1");
    archive_write_open_filename(a, path.c_str());
    std::mt19937_64 random(7);
    std::string java;
    {
        std::ifstream in(FAKE_JAVA, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        java = s.str();
    }
    auto add = [&](const std::string& name, const std::string& content, int perm) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, perm);
        archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
        archive_write_header(a, e);
        archive_write_data(a, content.data(), content.size());
        archive_entry_free(e);
    };
    add("Suwayomi-Server-v1/bin/Suwayomi-Server.jar", "jar", 0644);
    add("Suwayomi-Server-v1/jre/bin/java", java, 0755);
    std::size_t each = kBytes / kFiles;
    std::string content(each, '\0');
    for (int i = 0; i < kFiles - 2; ++i) {
        for (std::size_t j = 0; j + 8 <= content.size(); j += 8) {
            std::uint64_t v = random();
            std::memcpy(content.data() + j, &v, 8);
        }
        add("Suwayomi-Server-v1/jre/lib/m" + std::to_string(i / 100) + "/f" + std::to_string(i), content, 0644);
    }
    archive_write_close(a);
    archive_write_free(a);
}

long rss_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 3;
    testing::TempDir work("kelvo-bench-host");
    const fs::path archive_path = work.path() / "release.tar.gz";
    write_release(archive_path);
    const std::string digest = sha256_file(archive_path);
    const auto size = fs::file_size(archive_path);
    const std::string asset = "Suwayomi-Server-v1-linux-x64.tar.gz";

    // The release service lives in a child process; it reports its address and CA file through a pipe.
    int to_parent[2];
    if (::pipe(to_parent) != 0) return 1;
    int hold[2];
    if (::pipe(hold) != 0) return 1;
    pid_t peer_pid = ::fork();
    if (peer_pid == 0) {
        ::close(to_parent[0]);
        ::close(hold[1]);
        std::ifstream in(archive_path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        testing::FakePeer peer({.tls = true});
        std::string base = peer.base_url();
        nlohmann::json release{{"tag_name", "v1"},
                               {"assets",
                                {{{"name", asset},
                                  {"browser_download_url", base + "/dl/" + asset},
                                  {"size", size},
                                  {"digest", "sha256:" + digest}}}}};
        peer.on("GET", "/repos/Suwayomi/Suwayomi-Server/releases/latest", testing::Reply::json(release.dump()));
        testing::Reply file;
        file.body = s.str();
        file.ranges = true;
        peer.on("GET", "/dl/" + asset, file);
        std::string message = base + "\n" + peer.ca_file().string() + "\n";
        (void)!::write(to_parent[1], message.data(), message.size());
        char c;
        while (::read(hold[0], &c, 1) > 0) {
        }
        std::_Exit(0);
    }
    ::close(to_parent[1]);
    ::close(hold[0]);
    std::string message;
    char c;
    while (::read(to_parent[0], &c, 1) == 1) {
        message += c;
        if (std::count(message.begin(), message.end(), '\n') == 2) break;
    }
    std::istringstream lines(message);
    std::string base, ca;
    std::getline(lines, base);
    std::getline(lines, ca);
    ::setenv("KELVO_GITHUB_URL", base.c_str(), 1);
    ::setenv("KELVO_CA_BUNDLE", ca.c_str(), 1);

    std::cout << "release: " << kFiles << " files, " << (kBytes >> 20) << " MB unpacked, " << (size >> 20)
              << " MB archive\n";
    long baseline_rss = rss_kb();
    for (int run = 0; run < runs; ++run) {
        // The same steps by the standard tools.
        fs::path tools = work.path() / "tools";
        fs::remove_all(tools);
        fs::create_directories(tools / "out");
        auto t0 = Clock::now();
        auto curl = process::run({"/usr/bin/curl", "-s", "--cacert", ca, "-o", (tools / "a.tar.gz").string(),
                                  base + "/dl/" + asset});
        auto sum = process::run({"/usr/bin/sha256sum", (tools / "a.tar.gz").string()});
        auto tar = process::run({"/usr/bin/bsdtar", "-xf", (tools / "a.tar.gz").string(), "-C", (tools / "out").string()});
        double tools_s = seconds_since(t0);
        if (curl.returncode || sum.returncode || tar.returncode || sum.out.substr(0, 64) != digest) {
            std::cerr << "tools failed\n";
            return 1;
        }

        // The host: install (lookup, download with hash, verify, unpack) and the whole set-up.
        fs::path root = work.path() / "host";
        fs::remove_all(root);
        suwayomi_host::Host host(root);
        std::atomic<bool> done{false};
        std::atomic<long> peak{0};
        std::thread sampler([&] {
            while (!done) {
                peak = std::max(peak.load(), rss_kb());
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        boost::asio::io_context loop;
        double install_s = 0, setup_s = 0;
        auto t1 = Clock::now();
        // The installation ends where the start begins.
        host.on_state = [&](const nlohmann::ordered_json& state) {
            if (install_s == 0 && state["phase"] == "starting") install_s = seconds_since(t1);
        };
        auto work_done = boost::asio::co_spawn(
            loop,
            [&]() -> boost::asio::awaitable<void> {
                co_await host.setup("", [](int) -> boost::asio::awaitable<void> { co_return; });
                setup_s = seconds_since(t1);
            },
            boost::asio::use_future);
        loop.run();
        work_done.get();
        done = true;
        sampler.join();
        if (host.state()["phase"] != "ready") {
            std::cerr << "set-up failed: " << host.state().dump() << "\n";
            return 1;
        }
        host.stop();
        std::printf("run %d: tools %.2f s | set-up: installed after %.2f s (%.2fx), ready after %.2f s (%.2fx) | "
                    "peak RSS %+ld kB\n",
                    run + 1, tools_s, install_s, install_s / tools_s, setup_s, setup_s / tools_s,
                    peak.load() - baseline_rss);
    }
    ::close(hold[1]);
    ::waitpid(peer_pid, nullptr, 0);
    return 0;
}
