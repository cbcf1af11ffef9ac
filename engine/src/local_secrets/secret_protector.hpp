#pragma once
// Seals secrets so that only the current user account can open them again. One implementation per system;
// CMake picks the file for the platform being built.

#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelvo::local_secrets {

/// A sealed value could not be opened: it was sealed under another key or account, or it is damaged.
class OpenError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Seals and opens byte strings with a key private to the current user. On Linux the key is 32 random bytes
/// in `key_file` (mode 0600), made on first use; a good key file is never replaced, since every value sealed
/// with it would be lost. One of the wrong size, or a folder in its place, is renamed to
/// "<key_file>.damaged-<unix time>" and a new key is made: values sealed before then no longer open.
/// Thread-safe.
class SecretProtector {
public:
    explicit SecretProtector(std::filesystem::path key_file);
    ~SecretProtector();
    SecretProtector(const SecretProtector&) = delete;
    SecretProtector& operator=(const SecretProtector&) = delete;

    /// The sealed form of `plain`. Throws std::runtime_error with a sentence when the key cannot be read or
    /// made.
    std::string protect(std::string_view plain) const;

    /// The bytes that `sealed` was made from. Throws OpenError when `sealed` does not open with this key,
    /// std::runtime_error when the key cannot be read.
    std::string unprotect(std::string_view sealed) const;

    const std::filesystem::path& key_file() const noexcept { return key_file_; }

private:
    struct Key;
    const Key& key() const;

    std::filesystem::path key_file_;
    mutable std::mutex mutex_;
    mutable std::unique_ptr<Key> key_;
};

}  // namespace kelvo::local_secrets
