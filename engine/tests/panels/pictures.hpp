#pragma once
// Small pictures for the panel tests: PNG files of any colour type written byte by byte (so the colour type,
// transparency chunk and animation chunks are exactly what a case needs), and the committed fixtures.

#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "imaging/codec.hpp"
#include "imaging/image.hpp"

namespace kelvo::panels::testing {

using Bytes = std::vector<std::uint8_t>;

struct PngSpec {
    int width = 1;
    int height = 1;
    int colour_type = 2;  // 0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGBA
    Bytes samples;        // rows without filter bytes; empty: all zero
    Bytes palette;        // PLTE entries (RGB triples)
    Bytes transparency;   // tRNS content
    int animation_frames = 0;  // acTL before the image data (no frame control: a default image)
    bool damaged_data = false;  // image data that does not inflate
    bool header_only = false;   // a few bytes of image data, for pictures too large to build
};

inline void put32(Bytes& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

inline void chunk(Bytes& out, const char* type, const Bytes& data) {
    put32(out, static_cast<std::uint32_t>(data.size()));
    Bytes body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    put32(out, static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

inline Bytes png(const PngSpec& s) {
    static const int channels[] = {1, 0, 3, 1, 2, 0, 4};
    const std::size_t row = static_cast<std::size_t>(s.width) * channels[s.colour_type];
    Bytes out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    Bytes ihdr;
    put32(ihdr, s.width);
    put32(ihdr, s.height);
    ihdr.insert(ihdr.end(), {8, static_cast<std::uint8_t>(s.colour_type), 0, 0, 0});
    chunk(out, "IHDR", ihdr);
    if (!s.palette.empty()) chunk(out, "PLTE", s.palette);
    if (!s.transparency.empty()) chunk(out, "tRNS", s.transparency);
    if (s.animation_frames) {
        Bytes actl;
        put32(actl, s.animation_frames);
        put32(actl, 0);
        chunk(out, "acTL", actl);
    }
    Bytes raw;
    for (int y = 0; y < (s.header_only ? 1 : s.height); ++y) {
        raw.push_back(0);
        for (std::size_t x = 0; x < row; ++x)
            raw.push_back(s.samples.empty() ? 0 : s.samples[static_cast<std::size_t>(y) * row + x]);
    }
    Bytes packed(compressBound(static_cast<uLong>(raw.size())));
    uLongf len = static_cast<uLongf>(packed.size());
    compress(packed.data(), &len, raw.data(), static_cast<uLong>(raw.size()));
    packed.resize(len);
    if (s.damaged_data) std::fill(packed.begin() + 2, packed.end(), 0xFF);
    chunk(out, "IDAT", packed);
    chunk(out, "IEND", {});
    return out;
}

/// An RGB picture whose pixel (x, y) has the colour (x, y, x + y) modulo 256.
inline imaging::Image gradient(int width, int height) {
    imaging::Image img(width, height, 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            auto* p = img.row(y) + x * 3;
            p[0] = static_cast<std::uint8_t>(x);
            p[1] = static_cast<std::uint8_t>(y);
            p[2] = static_cast<std::uint8_t>(x + y);
        }
    return img;
}

inline Bytes rgb_png(int width, int height) { return imaging::encode_png(gradient(width, height)); }
inline Bytes rgb_jpeg(int width, int height) { return imaging::encode_jpeg(gradient(width, height), 90); }

inline Bytes read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_all(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

inline Bytes fixture(const std::string& name) {
    return read_all(std::filesystem::path(KELVO_SOURCE_DIR) / "engine/tests/panels/fixtures" / name);
}

/// A fresh private folder, removed with the object.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kelvo-panels-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

}  // namespace kelvo::panels::testing
