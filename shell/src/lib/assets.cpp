#include "lib/assets.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

#include <brotli/decode.h>

namespace kelvo::shell {

const Asset* AssetTable::find(std::string_view key) const {
    auto it = std::find_if(assets.begin(), assets.end(), [&](const Asset& a) { return a.key == key; });
    return it == assets.end() ? nullptr : &*it;
}

std::string decompress(const Asset& asset) {
    std::string out(asset.size, '\0');
    std::size_t decoded = out.size();
    auto result = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &decoded,
                                          reinterpret_cast<std::uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) {
        throw std::runtime_error("The embedded page file " + std::string(asset.key) + " is damaged.");
    }
    return out;
}

std::string_view content_type_for(std::string_view key) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> types = {{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
        {".map", "application/json"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".svg", "image/svg+xml"},
        {".ico", "image/vnd.microsoft.icon"},
        {".webp", "image/webp"},
        {".gif", "image/gif"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
    }};
    for (const auto& [extension, type] : types) {
        if (key.size() >= extension.size() && key.substr(key.size() - extension.size()) == extension) return type;
    }
    return "application/octet-stream";
}

}  // namespace kelvo::shell
