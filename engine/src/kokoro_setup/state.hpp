#pragma once
// What the install and the worker share inside this module.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kelvo::kokoro_setup {

/// Held for every synthesis (the worker's start included) and for the install's folder swap.
std::mutex& generation_lock();

/// The runtime manifest from its text, once the text's digest matched the pinned one. Throws InvalidValue
/// "Kokoro files need repair. Click Set up Kokoro again." for another digest, and with the reader's message
/// for text that is not JSON.
nlohmann::ordered_json parse_manifest(std::string_view text);

/// A running SHA-256 digest.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void add(std::string_view bytes);
    /// The digest in lower-case hex; ends the digest.
    std::string hex();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelvo::kokoro_setup
