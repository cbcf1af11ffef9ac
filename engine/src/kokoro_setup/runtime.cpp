// The Kokoro runtime folder, its two path forms, and the verification of its files against the manifest.

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <system_error>

#include <openssl/evp.h>

#include "datadir/data_dir.hpp"
#include "kokoro_setup/kokoro_setup.hpp"
#include "kokoro_setup/state.hpp"
#include "platform/platform.hpp"
#include "sys/unique_fd.hpp"

#ifndef KELVO_KOKORO_URL
#define KELVO_KOKORO_URL ""
#endif
#ifndef KELVO_KOKORO_ARCHIVE_BYTES
#define KELVO_KOKORO_ARCHIVE_BYTES 0
#endif
#ifndef KELVO_KOKORO_ARCHIVE_SHA256
#define KELVO_KOKORO_ARCHIVE_SHA256 ""
#endif
#ifndef KELVO_KOKORO_MANIFEST_SHA256
#define KELVO_KOKORO_MANIFEST_SHA256 ""
#endif

namespace kelvo::kokoro_setup {

namespace {

#if !(defined(KELVO_PACKAGED) && KELVO_PACKAGED)
const char* developer_value(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}
#endif

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool inside(const fs::path& file, const fs::path& root) {
    auto f = file.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++f) {
        if (r->empty()) continue;  // a trailing separator of root
        if (f == file.end() || *f != *r) return false;
    }
    return true;
}

}  // namespace

BuildSettings build_settings() {
    BuildSettings s{KELVO_KOKORO_URL, static_cast<std::int64_t>(KELVO_KOKORO_ARCHIVE_BYTES),
                    KELVO_KOKORO_ARCHIVE_SHA256, KELVO_KOKORO_MANIFEST_SHA256};
#if !(defined(KELVO_PACKAGED) && KELVO_PACKAGED)
    if (const char* v = developer_value("KELVO_KOKORO_URL")) s.url = v;
    if (const char* v = developer_value("KELVO_KOKORO_ARCHIVE_BYTES")) {
        char* end = nullptr;
        const long long n = std::strtoll(v, &end, 10);
        s.archive_bytes = (end && *end == '\0') ? n : 0;
    }
    if (const char* v = developer_value("KELVO_KOKORO_ARCHIVE_SHA256")) s.archive_sha256 = v;
    if (const char* v = developer_value("KELVO_KOKORO_MANIFEST_SHA256")) s.manifest_sha256 = v;
#endif
    return s;
}

fs::path runtime_dir() {
    const fs::path joined = datadir::resolve() / "voice-runtimes" / ("kokoro-" + std::string(VERSION));
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(fs::absolute(joined), ec);
    if (ec) resolved = fs::absolute(joined);
    if (platform::extended_length_paths()) return fs::path(extended_length_path(resolved.string()));
    return resolved;
}

std::string extended_length_path(std::string_view path) {
    if (starts_with(path, R"(\\?\)")) return std::string(path);
    if (starts_with(path, R"(\\)")) return R"(\\?\UNC\)" + std::string(path.substr(2));
    return R"(\\?\)" + std::string(path);
}

std::string _process_path(std::string_view path) {
    if (starts_with(path, R"(\\?\UNC\)")) return R"(\\)" + std::string(path.substr(8));
    if (starts_with(path, R"(\\?\)")) return std::string(path.substr(4));
    return std::string(path);
}

struct Sha256::Impl {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
    if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available.");
}

Sha256::~Sha256() = default;

void Sha256::add(std::string_view bytes) { EVP_DigestUpdate(impl_->ctx.get(), bytes.data(), bytes.size()); }

std::string Sha256::hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(impl_->ctx.get(), digest.data(), &length);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) (out += hex[digest[i] >> 4]) += hex[digest[i] & 15];
    return out;
}

std::string _hash(const fs::path& file) {
    sys::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throw std::system_error(errno, std::generic_category(), "Cannot read " + file.string());
    Sha256 digest;
    std::vector<char> block(1 << 20);
    for (;;) {
        const ssize_t n = ::read(fd.get(), block.data(), block.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "Cannot read " + file.string());
        }
        if (n == 0) break;
        digest.add(std::string_view(block.data(), static_cast<std::size_t>(n)));
    }
    return digest.hex();
}

Json parse_manifest(std::string_view text) {
    Sha256 digest;
    digest.add(text);
    if (digest.hex() != build_settings().manifest_sha256)
        throw InvalidValue("Kokoro files need repair. Click Set up Kokoro again.");
    try {
        return Json::parse(text);
    } catch (const Json::exception& e) {
        throw InvalidValue(e.what());
    }
}

Json _manifest(const fs::path& root) {
    const fs::path file = root / "runtime-manifest.json";
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::system_error(errno, std::generic_category(), "Cannot read " + file.string());
    const std::string content((std::istreambuf_iterator<char>(in)), {});
    if (in.bad()) throw std::system_error(errno, std::generic_category(), "Cannot read " + file.string());
    return parse_manifest(content);
}

Json verify(const fs::path& root, bool full) {
    Json manifest = _manifest(root);
    const fs::path real_root = fs::weakly_canonical(root);
    for (const auto& [name, entry] : manifest.at("files").items()) {
        const fs::path file = root / fs::path(name);
        std::error_code ec;
        const fs::path real = fs::weakly_canonical(file, ec);
        if (ec || !inside(real, real_root) || fs::is_symlink(fs::symlink_status(file, ec)))
            throw InvalidValue("Invalid Kokoro runtime path.");
        const auto expected_size = entry.at("size").get<std::uint64_t>();
        const bool regular = fs::is_regular_file(fs::symlink_status(file, ec));
        bool sound = regular && fs::file_size(file, ec) == expected_size && !ec;
        if (sound && full) sound = _hash(file) == entry.at("sha256").get<std::string>();
        if (!sound) throw InvalidValue("Kokoro files are missing or damaged. Click Set up Kokoro again.");
    }
    return manifest;
}

}  // namespace kelvo::kokoro_setup
