#pragma once
// The page's files, compiled into the program Brotli-compressed and decompressed when the page asks.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace kelvo::shell {

/// One embedded file, keyed by its path from the front-end build's root with a leading "/".
struct Asset {
    std::string_view key;
    std::span<const unsigned char> brotli;
    std::size_t size = 0;  ///< decompressed size in bytes
};

/// The embedded files and, for the security policy, the "'sha256-…'" sources of the script files.
struct AssetTable {
    std::span<const Asset> assets;
    std::span<const std::string_view> script_hashes;

    /// The asset with this key, or null.
    const Asset* find(std::string_view key) const;
};

/// The asset's bytes. Throws std::runtime_error when the embedded data does not decompress to its size.
std::string decompress(const Asset& asset);

/// The content type answered for a key, chosen by its extension ("application/octet-stream" otherwise).
std::string_view content_type_for(std::string_view key);

/// The page assets compiled into this program (the front end, or a test page in test programs).
const AssetTable& embedded_assets();

}  // namespace kelvo::shell
