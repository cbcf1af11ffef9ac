// The matcher's pixel primitives against pictures made once by the reference imaging library
// (tools/make_goldens.py). Every golden file names its case; the input is rebuilt here from the name.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "imaging/codec.hpp"
#include "imaging/resample.hpp"

namespace fs = std::filesystem;
using kelvo::imaging::Filter;
using kelvo::imaging::Image;

namespace {

const fs::path kDir = fs::path(KELVO_SOURCE_DIR) / "engine/tests/panel_match/fixtures/golden";

Image pattern(int w, int h, long long seed) {
    Image img(w, h, 1);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint32_t n = static_cast<std::uint32_t>((x * 7919ULL + y * 104729ULL + static_cast<unsigned long long>(seed) * 1299709ULL) * 2654435761ULL);
            n ^= n >> 15;
            img.row(y)[x] = static_cast<std::uint8_t>((x * 255) / std::max(1, w - 1) + y * 3 + (n & 63));
        }
    return img;
}

Image rgb_pattern(int w, int h, long long seed) {
    Image r = pattern(w, h, seed), g = pattern(w, h, seed + 1), b = pattern(w, h, seed + 2);
    Image out(w, h, 3);
    for (std::size_t i = 0; i < r.data.size(); ++i) {
        out.data[i * 3] = r.data[i];
        out.data[i * 3 + 1] = g.data[i];
        out.data[i * 3 + 2] = b.data[i];
    }
    return out;
}

long long seed_of(int a, int b, int c, int d) { return a * 7LL + b * 13LL + c * 17LL + d * 19LL; }

Image read_pnm(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int w, h, maxval;
    in >> magic >> w >> h >> maxval;
    in.get();
    Image img(w, h, magic == "P5" ? 1 : 3);
    in.read(reinterpret_cast<char*>(img.data.data()), static_cast<std::streamsize>(img.data.size()));
    return img;
}

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Image compute(const std::string& name) {
    std::smatch m;
    auto n = [&](int i) { return std::stoi(m[i]); };
    if (std::regex_match(name, m, std::regex(R"((box|boxrgb|gap|lanczos)_(\d+)x(\d+)_(\d+)x(\d+))"))) {
        const long long seed = seed_of(n(2), n(3), n(4), n(5));
        const std::string op = m[1];
        if (op == "box") return resize(pattern(n(2), n(3), seed), n(4), n(5), Filter::box);
        if (op == "boxrgb") return resize(rgb_pattern(n(2), n(3), seed), n(4), n(5), Filter::box);
        if (op == "gap") return resize_reducing_gap(pattern(n(2), n(3), seed), n(4), n(5), Filter::box, 2.0);
        return resize(rgb_pattern(n(2), n(3), seed), n(4), n(5), Filter::lanczos);
    }
    if (std::regex_match(name, m, std::regex(R"(reduce_(\d+)x(\d+)_(\d+))")))
        return reduce(pattern(n(1), n(2), seed_of(n(1), n(2), n(3), 0)), n(3), n(3));
    if (std::regex_match(name, m, std::regex(R"(blur_(\d+)x(\d+))")))
        return gaussian_blur(pattern(n(1), n(2), seed_of(n(1), n(2), 0, 0)), 2.0f);
    if (std::regex_match(name, m, std::regex(R"((grey|rgb)_(\w+))"))) {
        auto bytes = read_bytes(kDir / ("grey_" + std::string(m[2]) + ".png"));
        return m[1] == "grey" ? kelvo::imaging::decode_grey(bytes) : kelvo::imaging::decode_rgb(bytes);
    }
    ADD_FAILURE() << "unknown golden case " << name;
    return {};
}

}  // namespace

TEST(ImagingGolden, EveryPrimitiveMatchesItsGoldenPicture) {
    int cases = 0;
    for (const auto& entry : fs::directory_iterator(kDir)) {
        const auto ext = entry.path().extension();
        if (ext != ".pgm" && ext != ".ppm") continue;
        const std::string name = entry.path().stem().string();
        const Image want = read_pnm(entry.path());
        const Image got = compute(name);
        ASSERT_EQ(got.width, want.width) << name;
        ASSERT_EQ(got.height, want.height) << name;
        ASSERT_EQ(got.channels, want.channels) << name;
        std::size_t differing = 0;
        for (std::size_t i = 0; i < want.data.size(); ++i) differing += got.data[i] != want.data[i];
        EXPECT_EQ(differing, 0u) << name;
        ++cases;
    }
    EXPECT_GE(cases, 50);
}
