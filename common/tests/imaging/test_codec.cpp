/*
 * Checks the image codec against fixture files and against PNG files assembled byte by byte, which
 * allow headers, layouts and damage that an encoder would not produce. The helpers build on each
 * other: rows makes filtered scanlines, zipped compresses them, and hand_png wraps them in chunks
 * with valid checksums. The tests then cover format detection, refusals, pixel values, the pixel
 * budget shared between threads, and the direct reuse of compressed PNG rows. Most expected pixels
 * come from a PNG twin or from the generated rows, so a change to the row pattern or chunk layout
 * also moves the byte offsets and values used further down.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>

#include "imaging/codec.hpp"
#include "imaging/png_stream.hpp"
#include "imaging/resample.hpp"

namespace fs = std::filesystem;
using namespace kelvo::imaging;

namespace {

// The root comes from a build-time macro, so the fixtures are found whatever the working directory
// is.
const fs::path kDir = fs::path(KELVO_SOURCE_DIR) / "common/tests/imaging/fixtures";

// A file that cannot be opened gives an empty vector and no error, so a missing fixture shows up
// as a failed expectation in the caller.
std::vector<std::uint8_t> bytes_of(const std::string& name) {
    std::ifstream in(kDir / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A plain literal is converted up to its first zero byte; input with zeros inside has to arrive as
// a std::string built with an explicit length.
std::vector<std::uint8_t> text(const std::string& s) { return {s.begin(), s.end()}; }

// The CRC that PNG chunks carry, worked out bit by bit with the reflected polynomial: it starts
// from all ones and is inverted at the end.
std::uint32_t crc32(const std::uint8_t* p, std::size_t n) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        c ^= p[i];
        // 0 - (c & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
        // applied only for a set bit, without a branch.
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// PNG stores numbers with the high byte first: 20000 is 0x4E20 and becomes 00 00 4E 20. Each
// assignment keeps only the low eight bits of the shifted value.
void put_be32(std::uint8_t* p, std::uint32_t v) {
    p[0] = v >> 24;
    p[1] = v >> 16;
    p[2] = v >> 8;
    p[3] = v;
}

// Appends length, type, data and checksum. The length counts the data alone, while the checksum
// covers type and data: a 13-byte IHDR states 13 but is summed over 17 bytes. `type` must have at
// least four characters.
void put_chunk(std::vector<std::uint8_t>& png, const char* type, const std::vector<std::uint8_t>& data) {
    std::uint8_t head[8];
    put_be32(head, static_cast<std::uint32_t>(data.size()));
    std::copy(type, type + 4, head + 4);
    png.insert(png.end(), head, head + 8);
    png.insert(png.end(), data.begin(), data.end());
    std::uint8_t crc[4];
    // The start is found by counting back from the end after both inserts, because growing the
    // vector may have moved its storage.
    put_be32(crc, crc32(png.data() + png.size() - data.size() - 4, data.size() + 4));
    png.insert(png.end(), crc, crc + 4);
}

std::vector<std::uint8_t> zipped(const std::vector<std::uint8_t>& raw) {
    // compressBound gives the worst-case size; compress2 then overwrites `size` with the bytes
    // really used, and the buffer is cut to that.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::vector<std::uint8_t> out(size);
    compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 6);
    out.resize(size);
    return out;
}

// A PNG written by hand: the header as given and `idat` split into `parts` data chunks (a tEXt chunk
// between them when `gap`).
std::vector<std::uint8_t> hand_png(std::uint32_t w, std::uint32_t h, int depth, int colour, int interlace,
                                   const std::vector<std::uint8_t>& idat, int parts = 1, bool gap = false) {
    std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // The vector starts zeroed, which leaves bytes 10 and 11, the compression and filter methods,
    // at 0, the one value PNG defines for each.
    std::vector<std::uint8_t> ihdr(13);
    put_be32(&ihdr[0], w);
    put_be32(&ihdr[4], h);
    ihdr[8] = static_cast<std::uint8_t>(depth);
    ihdr[9] = static_cast<std::uint8_t>(colour);
    ihdr[12] = static_cast<std::uint8_t>(interlace);
    put_chunk(png, "IHDR", ihdr);
    // Rounding up keeps the number of chunks within `parts`: 10 bytes in 3 parts give a step of 4
    // and chunks of 4, 4 and 2. The min below stops the last chunk at the end of the data.
    const std::size_t step = (idat.size() + parts - 1) / parts;
    for (std::size_t at = 0; at < idat.size(); at += step) {
        if (at > 0 && gap) put_chunk(png, "tEXt", text("k\0v"));
        put_chunk(png, "IDAT", std::vector<std::uint8_t>(idat.begin() + at, idat.begin() + std::min(idat.size(), at + step)));
    }
    put_chunk(png, "IEND", {});
    return png;
}

// `h` rows of `row_bytes` samples, each led by filter type `filter`.
std::vector<std::uint8_t> rows(int h, std::size_t row_bytes, std::uint8_t filter = 0) {
    std::vector<std::uint8_t> raw;
    for (int y = 0; y < h; ++y) {
        raw.push_back(filter);
        // Values wrap at 256, so x = 40, y = 3 gives 283 - 256 = 27. Neighbouring rows differ by
        // one, which exposes a row that lands one place off. With a filter other than 0 these
        // bytes are filtered data, not final samples.
        for (std::size_t x = 0; x < row_bytes; ++x) raw.push_back(static_cast<std::uint8_t>(x * 7 + y));
    }
    return raw;
}

// An empty result means the decode succeeded; exceptions other than ImageError pass through and
// fail the test.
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
    // The explicit length of 16 keeps the zero bytes of the size field; without it the text would
    // end before WEBP. The signature alone is enough, as no picture data follows.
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
    // After the 8-byte signature and 8 bytes of chunk length and type, width sits at 16, height at
    // 20 and the checksum at 29. The checksum is redone over type and data, 17 bytes from offset
    // 12, so that the size is the only thing left to refuse.
    put_be32(&big[16], 20000);
    put_be32(&big[20], 20000);
    put_be32(&big[29], crc32(&big[12], 17));
    EXPECT_NE(message_of(big).find("too large"), std::string::npos) << message_of(big);

    auto bmp = bytes_of("rgb24.bmp");
    // BMP stores the low byte first, the reverse of PNG, so 0x4E20 is written as 20 4E 00 00.
    bmp[18] = 0x20, bmp[19] = 0x4E, bmp[20] = 0, bmp[21] = 0;  // width 20000
    bmp[22] = 0x20, bmp[23] = 0x4E, bmp[24] = 0, bmp[25] = 0;  // height 20000
    EXPECT_NE(message_of(bmp).find("too large"), std::string::npos);

    // The header stays whole and only the last ten bytes are gone, so the file is recognised and
    // then reported as damaged.
    auto truncated = bytes_of("rgb24.bmp");
    truncated.resize(truncated.size() - 10);
    EXPECT_NE(message_of(truncated).find("damaged"), std::string::npos);

    // A file that cannot be read raises the same exception type as a bad picture, so callers need
    // one handler.
    EXPECT_THROW(load_rgb(kDir / "missing.png"), ImageError);
}

TEST(Codec, OwnDecodersMatchTheirPngTwins) {
    // Each pair holds the same picture, so comparing whole images checks size, row order and
    // palette lookup together without listing pixels here.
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

    // The stored 4 by 2 size must survive; applying a quarter turn would give 2 by 4. The levels
    // are checked with margins because JPEG does not keep exact values.
    const Image jpg = decode_rgb(bytes_of("exif_rotated.jpg"));
    EXPECT_EQ(jpg.width, 4);
    EXPECT_EQ(jpg.height, 2);
    EXPECT_LT(jpg.at(0, 0, 0), 40);
    EXPECT_GT(jpg.at(3, 0, 0), 215);

    const Image grey = decode_grey(bytes_of("grey16.png"));
    // PNG is lossless, so the reduced 16-bit levels are compared exactly.
    EXPECT_EQ(grey.data, (std::vector<std::uint8_t>{0, 3, 156, 255}));
}

// Pictures taller than the bands a decode reads at a time, in every PNG layout that reaches the converter:
// every row arrives, in place, as RGB and as grey (the luma of the RGB pixels; grey files keep their levels).
TEST(Codec, TallPicturesDecodeEveryRowInEveryLayout) {
    struct Layout {
        int colour, depth, samples;
    };
    // Colour types 0, 2, 4 and 6 are grey, RGB, grey with alpha and RGB with alpha, which sets the
    // samples per pixel.
    const Layout layouts[] = {{0, 8, 1}, {2, 8, 3}, {4, 8, 2}, {6, 8, 4}, {2, 16, 3}, {0, 16, 1}};
    const int w = 301, h = 700;
    for (const auto& [colour, depth, samples] : layouts) {
        const std::size_t bytes = depth / 8;
        // Each row takes one more byte than its samples, for the filter type. At 16-bit RGB that
        // is 301 * 3 * 2 = 1806 plus 1, so sample c of pixel x in row y starts at y * 1807 + 1 +
        // (x * 3 + c) * 2.
        const std::vector<std::uint8_t> raw = rows(h, w * samples * bytes);
        Image rgb(w, h, 3), grey(w, h, 1);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // The leading byte of a 16-bit sample is its high byte.
                auto sample = [&](int c) { return raw[y * (w * samples * bytes + 1) + 1 + (x * samples + c) * bytes]; };
                std::uint8_t* o = &rgb.data[(static_cast<std::size_t>(y) * w + x) * 3];
                // Grey is copied into all three channels. Alpha is not read at all: it is sample 1
                // in the two-sample layout and sample 3 in the four-sample one.
                for (int c = 0; c < 3; ++c) o[c] = sample(samples >= 3 ? c : 0);
                grey.data[static_cast<std::size_t>(y) * w + x] = samples >= 3 ? luma(o) : sample(0);
            }
        const auto png = hand_png(w, h, depth, colour, 0, zipped(raw));
        const std::string what = "colour type " + std::to_string(colour) + ", " + std::to_string(depth) + " bits";
        EXPECT_EQ(decode_rgb(png), rgb) << what;
        EXPECT_EQ(decode_grey(png), grey) << what;
    }
}

TEST(Codec, EncodesWithoutMetadataAndDecodesBack) {
    Image img(6, 4, 3, 90);
    // One byte that differs from the flat 90 catches a shifted or swapped channel in the exact PNG
    // comparison; for JPEG only the size is compared.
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
        // One side is widened before multiplying so that the product is computed in 64 bits.
        EXPECT_EQ(header_pixels(data), static_cast<std::int64_t>(img.width) * img.height);
    }
    // 30 * 20 = 600. Unreadable input counts as 0 pixels and does not throw, even when a correct
    // PNG signature comes first.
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
    // Declared outside the block so it can be joined after the lease ends; joining inside would
    // wait for a thread that is itself waiting for the lease.
    std::thread other;
    {
        // With the whole budget taken, even a request for a single pixel has to wait.
        PixelLease whole(kDecodeBudgetPixels);
        EXPECT_TRUE(PixelLease::held_here());
        EXPECT_EQ(decode_rgb(png).width, 8) << "a decode inside the lease does not wait for the lease";
        other = std::thread([&] {
            // Set before the lease is requested, since nothing after that request runs until the
            // budget is free.
            waiting = true;
            PixelLease one(1);
            note("other decodes");
        });
        while (!waiting) std::this_thread::yield();
        // Noted while the lease is still held; it is released at the closing brace. The other
        // thread can therefore only add its note second, however the two are scheduled.
        note("whole budget released");
    }
    other.join();
    EXPECT_FALSE(PixelLease::held_here());
    EXPECT_EQ(order, (std::vector<std::string>{"whole budget released", "other decodes"}));

    // Shares that fit together are held at once.
    PixelLease half(kDecodeBudgetPixels / 2);
    // The join returns only once the second half is granted while the first is still held; if the
    // halves did not fit together the test would hang here.
    std::thread([] { PixelLease rest(kDecodeBudgetPixels / 2); }).join();
}

// A PNG's compressed rows go into documents as they stand only where every reader takes them unchanged and
// they are whole; everything else is left to a decode.
TEST(PngStream, TakesWholeEightBitGreyAndRgbRowsOnly) {
    // The RGB rows use filter type 0 and the grey rows type 2, so a stream that needs unfiltering
    // is accepted too.
    const auto rgb_rows = zipped(rows(3, 5 * 3)), grey_rows = zipped(rows(3, 5, 2));
    const auto rgb = png_stream(hand_png(5, 3, 8, 2, 0, rgb_rows, 3));
    ASSERT_TRUE(rgb);
    EXPECT_EQ(rgb->width, 5);
    EXPECT_EQ(rgb->height, 3);
    EXPECT_EQ(rgb->channels, 3);
    EXPECT_EQ(rgb->zlib, rgb_rows) << "the data chunks are joined";
    const auto grey = png_stream(hand_png(5, 3, 8, 0, 0, grey_rows));
    ASSERT_TRUE(grey);
    EXPECT_EQ(grey->channels, 1);
    const auto encoded = png_stream(encode_png(Image(6, 4, 3, 90)));
    ASSERT_TRUE(encoded);
    EXPECT_EQ(encoded->channels, 3);

    auto bad_crc = hand_png(5, 3, 8, 2, 0, rgb_rows);
    // The first data chunk starts at 8 + 25 = 33 and its data at 41, so this flips one bit in the
    // compressed data while the stored checksum stays as it was.
    bad_crc[45] ^= 1;
    auto cut = hand_png(5, 3, 8, 2, 0, rgb_rows);
    // Twenty bytes are the 12 of IEND, the data chunk's 4-byte checksum and the last 4 bytes of
    // its data.
    cut.resize(cut.size() - 20);
    // The palette case reuses rows of the right size, one byte per pixel, so only the colour type
    // rules it out. Row counts must match the header exactly: three stored rows fail for a height
    // of 4 and of 2. Filter types end at 4, so 5 is unknown.
    const struct {
        const char* why;
        std::vector<std::uint8_t> file;
    } refused[] = {
        {"palette", hand_png(5, 3, 8, 3, 0, grey_rows)},
        {"RGBA", hand_png(5, 3, 8, 6, 0, zipped(rows(3, 5 * 4)))},
        {"grey and alpha", hand_png(5, 3, 8, 4, 0, zipped(rows(3, 5 * 2)))},
        {"16 bits", bytes_of("grey16.png")},
        {"interlaced", hand_png(5, 3, 8, 2, 1, rgb_rows)},
        {"unknown filter type", hand_png(5, 3, 8, 2, 0, zipped(rows(3, 5 * 3, 5)))},
        {"a row missing", hand_png(5, 4, 8, 2, 0, rgb_rows)},
        {"a row too many", hand_png(5, 2, 8, 2, 0, rgb_rows)},
        {"data chunks apart", hand_png(5, 3, 8, 2, 0, rgb_rows, 2, true)},
        {"damaged chunk", bad_crc},
        {"cut short", cut},
        {"too many pixels", hand_png(20000, 20000, 8, 2, 0, rgb_rows)},
        {"no PNG", encode_jpeg(Image(6, 4, 3, 90), 80)},
    };
    // A refusal is an empty result and not an exception, even for damaged files and for a JPEG, so
    // a caller can go straight on to a decode.
    for (const auto& c : refused) EXPECT_FALSE(png_stream(c.file)) << c.why;
}
