#pragma once
// A Kokoro runtime built by the test: the fake worker, a voice file and a manifest pinned by digest, as a
// folder or as a zip; the data folder, the build settings and the CA bundle pointed at private places.

#include <stdlib.h>
#include <sys/stat.h>

#include <archive.h>
#include <archive_entry.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kokoro_setup/kokoro_setup.hpp"
#include "testing/temp_dir.hpp"

namespace kelvo::testing {

namespace fs = std::filesystem;
namespace kokoro = kelvo::kokoro_setup;

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline void spit(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

/// One zip entry: a file, a folder (name ending in "/") or a symbolic link to `link`.
struct ZipEntry {
    std::string name;
    std::string content;
    std::string link;
};

inline std::string make_zip(const std::vector<ZipEntry>& entries) {
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    std::vector<char> buffer(64 << 20);
    size_t used = 0;
    archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        if (!e.link.empty()) {
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.link.c_str());
            archive_entry_set_perm(entry, 0777);
        } else if (e.name.ends_with("/")) {
            archive_entry_set_filetype(entry, AE_IFDIR);
            archive_entry_set_perm(entry, 0755);
        } else {
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_perm(entry, 0777);
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        }
        archive_write_header(a, entry);
        if (!e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
    return std::string(buffer.data(), used);
}

/// `zip` (as make_zip writes it) with entry `name` declaring `size` uncompressed bytes in its local header,
/// its data descriptor and the central directory, whatever its content inflates to.
inline std::string declaring(std::string zip, const std::string& name, std::uint32_t size) {
    auto u16 = [&](std::size_t at) { return std::size_t(std::uint8_t(zip[at])) | std::size_t(std::uint8_t(zip[at + 1])) << 8; };
    auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
    auto put = [&](std::size_t at) {
        for (int i = 0; i < 4; ++i) zip[at + i] = static_cast<char>(size >> (8 * i) & 0xff);
    };
    for (std::size_t at = zip.find("PK\x01\x02"); at != std::string::npos; at = zip.find("PK\x01\x02", at + 4)) {
        if (zip.compare(at + 46, u16(at + 28), name) != 0) continue;
        const std::size_t local = u32(at + 42), compressed = u32(at + 20);
        put(at + 24);
        put(local + 22);
        const std::size_t descriptor = local + 30 + u16(local + 26) + u16(local + 28) + compressed;
        if (u16(local + 6) & 0x08) put(descriptor + (zip.compare(descriptor, 4, "PK\x07\x08") == 0 ? 12 : 8));
    }
    return zip;
}

inline std::string sha256_of(const std::string& bytes, const fs::path& scratch) {
    spit(scratch, bytes);
    std::string digest = kokoro::_hash(scratch);
    fs::remove(scratch);
    return digest;
}

class KokoroEnv : public ::testing::Test {
protected:
    TempDir tmp{"kokoro"};
    fs::path data = tmp.path() / "data";
    std::string manifest;
    std::map<std::string, std::string> files;
    /// What the installs started here find free on the disk.
    kokoro::FreeSpace free_space = [](const fs::path&) -> std::uint64_t { return 5'000'000'000ULL; };

    void SetUp() override {
        for (const char* v : {"KELVO_KOKORO_URL", "KELVO_KOKORO_ARCHIVE_BYTES", "KELVO_KOKORO_ARCHIVE_SHA256",
                              "KELVO_KOKORO_MANIFEST_SHA256", "KOKORO_FAKE_MODE", "KOKORO_FAKE_LOG", "KELVO_CA_BUNDLE",
                              "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            ::unsetenv(v);
        ::setenv("APP_DATA_DIR", data.c_str(), 1);
        kokoro::timings() = {};
        files = {{std::string(kokoro::WORKER), slurp(FAKE_WORKER)}, {"voices/af_heart.bin", "heart voice"},
                 {"voices/am_santa.bin", "santa voice"}};
        nlohmann::ordered_json m;
        m["files"] = nlohmann::ordered_json::object();
        for (const auto& [name, content] : files)
            m["files"][name] = {{"size", content.size()}, {"sha256", sha256_of(content, tmp.path() / "scratch")}};
        m["voices"] = {"af_heart", "am_santa"};
        manifest = m.dump(2);
        ::setenv("KELVO_KOKORO_MANIFEST_SHA256", sha256_of(manifest, tmp.path() / "scratch").c_str(), 1);
    }
    void TearDown() override {
        kokoro::stop();
        ::unsetenv("APP_DATA_DIR");
    }

    /// The runtime's entries for a zip (the manifest first).
    std::vector<ZipEntry> runtime_entries() const {
        std::vector<ZipEntry> out{{"runtime-manifest.json", manifest, ""}};
        for (const auto& [name, content] : files) out.push_back({name, content, ""});
        return out;
    }

    /// Puts a finished runtime in place, as an earlier install would have.
    fs::path install_runtime() {
        const fs::path root = kokoro::runtime_dir();
        spit(root / "runtime-manifest.json", manifest);
        for (const auto& [name, content] : files) spit(root / name, content);
        fs::permissions(root / kokoro::WORKER, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        spit(root / "installed.json", R"({"version": "1.0.0"})");
        return root;
    }

    /// Waits (yielding, never sleeping) until the install has left the in-progress states.
    static nlohmann::ordered_json settle(std::vector<int>* progress = nullptr) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            auto s = kokoro::status();
            if (progress) progress->push_back(s["progress"].get<int>());
            const std::string state = s["state"];
            if (state != "downloading" && state != "checking" && state != "installing") return s;
            if (std::chrono::steady_clock::now() > deadline) return s;
            std::this_thread::yield();
        }
    }
};

}  // namespace kelvo::testing
