// Linux: libsodium's secret box (XSalsa20-Poly1305) under a random key kept in a file only the user can read.

#include "local_secrets/secret_protector.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <system_error>
#include <utility>

#include "datadir/data_dir.hpp"
#include "sys/files.hpp"
#include "sys/unique_fd.hpp"

namespace kelvo::local_secrets {

namespace fs = std::filesystem;

struct SecretProtector::Key {
    unsigned char bytes[crypto_secretbox_KEYBYTES];
    ~Key() { sodium_memzero(bytes, sizeof bytes); }
};

namespace {

using Fd = sys::UniqueFd;

[[noreturn]] void fail(const fs::path& file, const char* what, int err) {
    throw std::runtime_error(std::string("Could not ") + what + " the secrets key file " + file.string() + ": " +
                             std::strerror(err) + ".");
}

// Anything in the key file's place but a regular file of the right size (a file of another size, a folder, a
// link, a FIFO, a socket) opens nothing and would stop every secret from being saved again: it is moved aside
// (kept for whoever can restore it) so that a new key can be made.
void set_aside(const fs::path& file) {
    try {
        sys::set_aside(file, ".damaged-" + std::to_string(::time(nullptr)));
    } catch (const std::exception& e) {
        throw std::runtime_error("The secrets key file " + file.string() + " is damaged and " + e.what());
    }
}

// Reads the key when the file exists. Returns false when there is no usable file: missing, empty because an
// earlier creation stopped before the key was written (the key is flushed before it is ever used, so an empty
// file never sealed anything), or damaged and moved aside. The file is opened without following a link and
// without blocking, so that whatever stands in its place is only looked at on the open descriptor.
bool read_key(const fs::path& file, unsigned char* out) {
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) {
        if (errno == ENOENT) return false;
        // A link (ELOOP) or a socket (ENXIO) in the key's place.
        if (errno == ELOOP || errno == ENXIO) {
            set_aside(file);
            return false;
        }
        fail(file, "open", errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) fail(file, "read", errno);
    if (!S_ISREG(st.st_mode)) {
        set_aside(file);
        return false;
    }
    // Whoever could read the key could open every secret.
    if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) fail(file, "protect", errno);
    unsigned char buf[crypto_secretbox_KEYBYTES + 1];
    size_t got = 0;
    while (got < sizeof buf) {
        ssize_t n = ::read(fd.get(), buf + got, sizeof buf - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(file, "read", errno);
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    if (got == 0) {
        ::unlink(file.c_str());
        return false;
    }
    if (got != crypto_secretbox_KEYBYTES) {
        sodium_memzero(buf, sizeof buf);
        set_aside(file);
        return false;
    }
    std::memcpy(out, buf, crypto_secretbox_KEYBYTES);
    sodium_memzero(buf, sizeof buf);
    return true;
}

void sync_folder(const fs::path& dir) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) ::fsync(fd.get());
}

// Creates the key file. Returns false when another process created it first.
bool create_key(const fs::path& file, unsigned char* out) {
    datadir::create_private_dir(file.parent_path());
    Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) {
        if (errno == EEXIST) return false;
        fail(file, "create", errno);
    }
    randombytes_buf(out, crypto_secretbox_KEYBYTES);
    size_t done = 0;
    while (done < crypto_secretbox_KEYBYTES) {
        ssize_t n = ::write(fd.get(), out + done, crypto_secretbox_KEYBYTES - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::unlink(file.c_str());
            fail(file, "write", err);
        }
        done += static_cast<size_t>(n);
    }
    // The key must be on disk before anything sealed with it can be.
    if (::fsync(fd.get()) != 0) {
        int err = errno;
        ::unlink(file.c_str());
        fail(file, "write", err);
    }
    ::close(fd.release());
    sync_folder(file.parent_path());
    return true;
}

}  // namespace

SecretProtector::SecretProtector(fs::path key_file) : key_file_(std::move(key_file)) {}

SecretProtector::~SecretProtector() = default;

const SecretProtector::Key& SecretProtector::key() const {
    std::lock_guard lock(mutex_);
    if (key_) return *key_;
    if (sodium_init() < 0) throw std::runtime_error("The encryption library could not be started.");
    auto key = std::make_unique<Key>();
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (read_key(key_file_, key->bytes) || create_key(key_file_, key->bytes)) {
            key_ = std::move(key);
            return *key_;
        }
    }
    throw std::runtime_error("The secrets key file " + key_file_.string() + " could not be made.");
}

std::string SecretProtector::protect(std::string_view plain) const {
    const Key& k = key();
    std::string out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(out.data());
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(plain.data()),
                          plain.size(), nonce, k.bytes);
    return out;
}

std::string SecretProtector::unprotect(std::string_view sealed) const {
    const Key& k = key();
    constexpr size_t overhead = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
    if (sealed.size() < overhead) throw OpenError("it is too short to be a sealed value");
    const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data());
    std::string out(sealed.size() - overhead, '\0');
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(out.data()), nonce + crypto_secretbox_NONCEBYTES,
                                   sealed.size() - crypto_secretbox_NONCEBYTES, nonce, k.bytes) != 0) {
        throw OpenError("it was sealed under another key or is damaged");
    }
    return out;
}

}  // namespace kelvo::local_secrets
