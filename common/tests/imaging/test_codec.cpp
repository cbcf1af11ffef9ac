#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "imaging/codec.hpp"

namespace fs = std::filesystem;
using namespace kelvo::imaging;

namespace {

const fs::path kDir = fs::path(KELVO_SOURCE_DIR) / "common/tests/imaging/fixtures";

std::vector<std::uint8_t> bytes_of(const std::string& name) {
    std::ifstream in(kDir / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> text(const std::string& s) { return {s.begin(), s.end()}; }

std::uint32_t crc32(const std::uint8_t* p, std::size_t n) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

void put_be32(std::uint8_t* p, std::uint32_t v) {
    p[0] = v >> 24;
    p[1] = v >> 16;
    p[2] = v >> 8;
    p[3] = v;
}

std::string message_of(const std::vector<std::uint8_t>& data) {
    try {
        decode_rgb(data);
    } catch (const ImageError& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(Codec, SniffsOnlyTheFiveFormats) {
    EXPECT_EQ(sniff(bytes_of("rgb.png")), Format::png);
    EXPECT_EQ(sniff(bytes_of("exif_rotated.jpg")), Format::jpeg);
    EXPECT_EQ(sniff(bytes_of("anim.gif")), Format::gif);
    EXPECT_EQ(sniff(bytes_of("rgb24.bmp")), Format::bmp);
    EXPECT_EQ(sniff(text(std::string("RIFF\x10\0\0\0WEBPVP8 ", 16))), Format::webp);
    EXPECT_EQ(sniff(text("<svg xmlns='http://www.w3.org/2000/svg'/>")), Format::unknown);
    EXPECT_EQ(sniff(text(std::string("II*\0", 4))), Format::unknown);  // TIFF
    EXPECT_EQ(sniff({}), Format::unknown);
}

TEST(Codec, RefusesWithASentence) {
    const std::string svg = message_of(text("<svg xmlns='http://www.w3.org/2000/svg' width='9' height='9'/>"));
    EXPECT_EQ(svg, "The file is not a supported image; use PNG, JPEG, WebP, GIF or BMP.");

    // A PNG whose header claims 20000 x 20000 pixels is refused before any pixel is decoded.
    auto big = bytes_of("rgb.png");
    put_be32(&big[16], 20000);
    put_be32(&big[20], 20000);
    put_be32(&big[29], crc32(&big[12], 17));
    EXPECT_NE(message_of(big).find("too large"), std::string::npos) << message_of(big);

    auto bmp = bytes_of("rgb24.bmp");
    bmp[18] = 0x20, bmp[19] = 0x4E, bmp[20] = 0, bmp[21] = 0;  // width 20000
    bmp[22] = 0x20, bmp[23] = 0x4E, bmp[24] = 0, bmp[25] = 0;  // height 20000
    EXPECT_NE(message_of(bmp).find("too large"), std::string::npos);

    auto truncated = bytes_of("rgb24.bmp");
    truncated.resize(truncated.size() - 10);
    EXPECT_NE(message_of(truncated).find("damaged"), std::string::npos);

    EXPECT_THROW(load_rgb(kDir / "missing.png"), ImageError);
}

TEST(Codec, OwnDecodersMatchTheirPngTwins) {
    const std::pair<const char*, const char*> twins[] = {
        {"rgb24.bmp", "rgb.png"}, {"palette8.bmp", "palette8.png"}, {"mono.bmp", "mono.png"},
        // Transparent pixels keep their palette colour; nothing is composited.
        {"transparent.gif", "transparent.png"}};
    for (const auto& [bmp, png] : twins) EXPECT_EQ(decode_rgb(bytes_of(bmp)), decode_rgb(bytes_of(png))) << bmp;
}

TEST(Codec, FirstFrameNoRotationAndSixteenBitScaled) {
    const Image gif = decode_rgb(bytes_of("anim.gif"));
    EXPECT_EQ(gif.at(0, 0, 0), 255);
    EXPECT_EQ(gif.at(0, 0, 2), 0);

    const Image jpg = decode_rgb(bytes_of("exif_rotated.jpg"));
    EXPECT_EQ(jpg.width, 4);
    EXPECT_EQ(jpg.height, 2);
    EXPECT_LT(jpg.at(0, 0, 0), 40);
    EXPECT_GT(jpg.at(3, 0, 0), 215);

    const Image grey = decode_grey(bytes_of("grey16.png"));
    EXPECT_EQ(grey.data, (std::vector<std::uint8_t>{0, 3, 156, 255}));
}

TEST(Codec, EncodesWithoutMetadataAndDecodesBack) {
    Image img(6, 4, 3, 90);
    img.data[0] = 200;
    const Image png = decode_rgb(encode_png(img));
    EXPECT_EQ(png, img);
    const Image jpg = decode_rgb(encode_jpeg(img, 85));
    EXPECT_EQ(jpg.width, 6);
    EXPECT_EQ(jpg.height, 4);
}

// The decode budget is sized from headers alone, so every accepted format must state its pixel count there.
TEST(DecodeBudget, HeadersGiveThePixelCountOfEveryFormat) {
    for (const char* name : {"rgb.png", "grey16.png", "palette8.png", "exif_rotated.jpg", "anim.gif", "rgb24.bmp",
                             "palette8.bmp", "mono.bmp"}) {
        SCOPED_TRACE(name);
        const auto data = bytes_of(name);
        const Image img = decode_rgb(data);
        EXPECT_EQ(header_pixels(data), static_cast<std::int64_t>(img.width) * img.height);
    }
    EXPECT_EQ(header_pixels(encode_jpeg(Image(30, 20, 3, 9), 80)), 600);
    EXPECT_EQ(header_pixels(text("not an image")), 0);
    EXPECT_EQ(header_pixels(text("\x89PNG\r\n\x1a\n broken")), 0);
}

// A lease waits until the pixels it asks for fit beside those already held; one thread's own decodes inside
// its lease take nothing more, so holding a lease around decode, resize and encode cannot wait for itself.
TEST(DecodeBudget, LeasesShareTheBudgetAndWaitWhenItIsTaken) {
    const auto png = encode_png(Image(8, 8, 3, 1));
    std::mutex m;
    std::vector<std::string> order;
    auto note = [&](std::string what) {
        std::lock_guard lock(m);
        order.push_back(std::move(what));
    };
    std::atomic<bool> waiting{false};
    std::thread other;
    {
        PixelLease whole(kDecodeBudgetPixels);
        EXPECT_TRUE(PixelLease::held_here());
        EXPECT_EQ(decode_rgb(png).width, 8) << "a decode inside the lease does not wait for the lease";
        other = std::thread([&] {
            waiting = true;
            PixelLease one(1);
            note("other decodes");
        });
        while (!waiting) std::this_thread::yield();
        note("whole budget released");
    }
    other.join();
    EXPECT_FALSE(PixelLease::held_here());
    EXPECT_EQ(order, (std::vector<std::string>{"whole budget released", "other decodes"}));

    // Shares that fit together are held at once.
    PixelLease half(kDecodeBudgetPixels / 2);
    std::thread([] { PixelLease rest(kDecodeBudgetPixels / 2); }).join();
}
