#include "panels/picture.hpp"

#include <vips/vips.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "errors/errors.hpp"

namespace kelvo::panels {

namespace fs = std::filesystem;
using imaging::Format;
using imaging::ImageError;

namespace {

const char* format_name(Format f) {
    switch (f) {
        case Format::png: return "PNG";
        case Format::jpeg: return "JPEG";
        case Format::webp: return "WebP";
        case Format::gif: return "GIF";
        case Format::bmp: return "BMP";
        default: return "image";
    }
}

[[noreturn]] void damaged(Format f) {
    throw ImageError(std::string("The image could not be decoded: the ") + format_name(f) +
                     " data is damaged or incomplete.");
}

// Bounds-checked reads; any read past the end means a truncated header.
class Reader {
public:
    Reader(std::span<const std::uint8_t> b, Format f) : b_(b), f_(f) {}
    std::size_t size() const { return b_.size(); }
    bool has(std::size_t at, std::size_t n) const { return at <= b_.size() && n <= b_.size() - at; }
    void need(std::size_t at, std::size_t n) const {
        if (!has(at, n)) damaged(f_);
    }
    std::uint8_t u8(std::size_t at) const { need(at, 1); return b_[at]; }
    std::uint32_t be16(std::size_t at) const { need(at, 2); return std::uint32_t(b_[at]) << 8 | b_[at + 1]; }
    std::uint32_t be32(std::size_t at) const { return be16(at) << 16 | be16(at + 2); }
    std::uint32_t le16(std::size_t at) const { need(at, 2); return b_[at] | std::uint32_t(b_[at + 1]) << 8; }
    std::uint32_t le24(std::size_t at) const { return le16(at) | std::uint32_t(u8(at + 2)) << 16; }
    std::uint32_t le32(std::size_t at) const { return le16(at) | le16(at + 2) << 16; }
    bool tag(std::size_t at, std::string_view t) const {
        return has(at, t.size()) && std::memcmp(b_.data() + at, t.data(), t.size()) == 0;
    }

private:
    std::span<const std::uint8_t> b_;
    Format f_;
};

void inspect_png(const Reader& r, PictureInfo& info) {
    // The first chunk must be the header; chunks up to the first image data tell whether it is animated.
    if (r.be32(8) != 13 || !r.tag(12, "IHDR")) damaged(Format::png);
    info.width = r.be32(16);
    info.height = r.be32(20);
    info.has_alpha_channel = r.u8(25) == 6;
    std::int64_t frames = 0;
    bool frame_control_first = false;
    std::size_t at = 8;
    while (true) {
        const std::uint32_t length = r.be32(at);
        if (r.tag(at + 4, "IDAT")) break;
        if (r.tag(at + 4, "IEND")) damaged(Format::png);
        if (r.tag(at + 4, "acTL") && length >= 8) {
            const std::uint32_t n = r.be32(at + 8);
            if (n != 0 && n <= 0x80000000u) frames = n;
        }
        if (r.tag(at + 4, "fcTL")) frame_control_first = true;
        at += std::size_t(length) + 12;
        r.need(at, 8);
    }
    // An image that opens the file without its own frame control is shown before the animation proper.
    if (frames > 0 && !frame_control_first) ++frames;
    info.animated = frames > 1;
}

void inspect_jpeg(const Reader& r, PictureInfo& info) {
    std::size_t at = 2;
    while (true) {
        if (r.u8(at) != 0xFF) damaged(Format::jpeg);
        std::uint8_t marker = r.u8(at + 1);
        if (marker == 0xFF) {  // fill byte
            ++at;
            continue;
        }
        if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            at += 2;
            continue;
        }
        if (marker == 0xD9 || marker == 0xDA) damaged(Format::jpeg);  // no frame header before the scan
        const std::uint32_t length = r.be16(at + 2);
        if (length < 2) damaged(Format::jpeg);
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            info.height = r.be16(at + 5);
            info.width = r.be16(at + 7);
            return;
        }
        at += 2 + length;
    }
}

void inspect_gif(const Reader& r, PictureInfo& info) {
    info.width = r.le16(6);
    info.height = r.le16(8);
    std::size_t at = 13;
    if (r.u8(10) & 0x80) at += 3u << ((r.u8(10) & 7) + 1);
    auto skip_blocks = [&](std::size_t p) {
        while (true) {
            const std::uint8_t n = r.u8(p);
            p += 1 + n;
            if (n == 0) return p;
        }
    };
    // A second image descriptor makes it animated; a file that ends early has the frames seen so far.
    int images = 0;
    try {
        while (images < 2) {
            const std::uint8_t block = r.u8(at);
            if (block == 0x3B) break;
            if (block == 0x21) {
                at = skip_blocks(at + 2);
            } else if (block == 0x2C) {
                ++images;
                const std::uint8_t flags = r.u8(at + 9);
                at += 10;
                if (flags & 0x80) at += 3u << ((flags & 7) + 1);
                at = skip_blocks(at + 1);
            } else {
                break;
            }
        }
    } catch (const ImageError&) {
        if (images == 0) throw;
    }
    if (images == 0) damaged(Format::gif);
    info.animated = images > 1;
}

void inspect_webp(const Reader& r, PictureInfo& info) {
    std::size_t at = 12;
    bool extended = false, alpha_chunk = false, sized = false;
    int frames = 0;
    while (r.has(at, 8)) {
        const std::uint32_t length = r.le32(at + 4);
        const std::size_t data = at + 8;
        if (!sized && r.tag(at, "VP8X")) {
            extended = true;
            sized = true;
            const std::uint8_t flags = r.u8(data);
            info.has_alpha_channel = flags & 0x10;
            info.width = std::int64_t(r.le24(data + 4)) + 1;
            info.height = std::int64_t(r.le24(data + 7)) + 1;
        } else if (!sized && r.tag(at, "VP8L")) {
            sized = true;
            if (r.u8(data) != 0x2F) damaged(Format::webp);
            const std::uint32_t bits = r.le32(data + 1);
            info.width = std::int64_t(bits & 0x3FFF) + 1;
            info.height = std::int64_t((bits >> 14) & 0x3FFF) + 1;
            info.has_alpha_channel = (bits >> 28) & 1;
            break;
        } else if (!sized && r.tag(at, "VP8 ")) {
            sized = true;
            if (r.u8(data + 3) != 0x9D || r.u8(data + 4) != 0x01 || r.u8(data + 5) != 0x2A) damaged(Format::webp);
            info.width = r.le16(data + 6) & 0x3FFF;
            info.height = r.le16(data + 8) & 0x3FFF;
            break;
        } else if (r.tag(at, "ANMF")) {
            ++frames;
        } else if (r.tag(at, "ALPH")) {
            alpha_chunk = true;
        }
        if (!sized) damaged(Format::webp);
        at = data + length + (length & 1);
    }
    if (!sized) damaged(Format::webp);
    if (extended && alpha_chunk && frames == 0) info.has_alpha_channel = true;
    info.animated = frames > 1;
}

void inspect_bmp(const Reader& r, PictureInfo& info) {
    if (r.le32(14) == 12) {
        info.width = r.le16(18);
        info.height = r.le16(20);
    } else {
        info.width = static_cast<std::int32_t>(r.le32(18));
        info.height = std::abs(std::int64_t(static_cast<std::int32_t>(r.le32(22))));
    }
}

struct VipsUnref {
    void operator()(VipsImage* p) const noexcept { g_object_unref(p); }
};
using VipsPtr = std::unique_ptr<VipsImage, VipsUnref>;
struct GFree {
    void operator()(void* p) const noexcept { g_free(p); }
};

// The first frame with its alpha channel, for the two formats whose true-colour pictures carry one.
imaging::Image blend_over_backdrop(std::span<const std::uint8_t> bytes, Format format) {
    imaging::ensure_started();
    VipsImage* raw = nullptr;
    void* buf = const_cast<std::uint8_t*>(bytes.data());
    const int rc = format == Format::png
                       ? vips_pngload_buffer(buf, bytes.size(), &raw, "fail_on", VIPS_FAIL_ON_ERROR, nullptr)
                       : vips_webpload_buffer(buf, bytes.size(), &raw, "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
    if (rc != 0 || !raw) {
        vips_error_clear();
        damaged(format);
    }
    VipsPtr img(raw);
    const int w = vips_image_get_width(raw), h = vips_image_get_height(raw), bands = vips_image_get_bands(raw);
    const VipsBandFormat bf = vips_image_get_format(raw);
    if (bands != 4 || (bf != VIPS_FORMAT_UCHAR && bf != VIPS_FORMAT_USHORT)) return imaging::decode_rgb(bytes);
    if (std::int64_t(w) * h > imaging::kMaxPixels) damaged(format);
    std::size_t size = 0;
    std::unique_ptr<void, GFree> mem(vips_image_write_to_memory(raw, &size));
    const std::size_t step = bf == VIPS_FORMAT_USHORT ? 2 : 1;
    const std::size_t n = std::size_t(w) * h;
    if (!mem || size < n * 4 * step) {
        vips_error_clear();
        damaged(format);
    }
    const auto* p = static_cast<const std::uint8_t*>(mem.get());
    // 16-bit samples keep their high byte (big-endian in the file, native here).
    auto sample = [&](std::size_t i) -> unsigned {
        if (step == 1) return p[i];
        std::uint16_t v;
        std::memcpy(&v, p + i * 2, 2);
        return v >> 8;
    };
    imaging::Image out(w, h, 3);
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned a = sample(i * 4 + 3);
        for (int c = 0; c < 3; ++c) {
            // Rounded division by 255 of the weighted sum, as the reference compositing does it.
            const unsigned t = kPanelBackdrop[c] * (255 - a) + sample(i * 4 + c) * a + 128;
            out.data[i * 3 + c] = static_cast<std::uint8_t>(((t >> 8) + t) >> 8);
        }
    }
    return out;
}

}  // namespace

PictureInfo inspect(std::span<const std::uint8_t> bytes) {
    PictureInfo info;
    info.format = imaging::sniff(bytes);
    const Reader r(bytes, info.format);
    switch (info.format) {
        case Format::png: inspect_png(r, info); break;
        case Format::jpeg: inspect_jpeg(r, info); break;
        case Format::gif: inspect_gif(r, info); break;
        case Format::webp: inspect_webp(r, info); break;
        case Format::bmp: inspect_bmp(r, info); break;
        default: throw ImageError("The file is not a supported image; use PNG, JPEG, WebP, GIF or BMP.");
    }
    if (info.width <= 0 || info.height <= 0) throw ImageError("The image has no pixels.");
    if (info.width * info.height > imaging::kMaxPixels)
        throw ImageError("The image is too large (" + std::to_string(info.width) + " x " +
                         std::to_string(info.height) + " pixels); at most 178,956,970 pixels are accepted.");
    return info;
}

imaging::Image decode_opaque(std::span<const std::uint8_t> bytes, bool blend_alpha) {
    if (blend_alpha) {
        const PictureInfo info = inspect(bytes);
        if (info.has_alpha_channel && (info.format == Format::png || info.format == Format::webp))
            return blend_over_backdrop(bytes, info.format);
    }
    return imaging::decode_rgb(bytes);
}

int scaled_side(std::int64_t side, std::int64_t numerator, std::int64_t denominator) {
    const double exact = static_cast<double>(side * numerator) / static_cast<double>(denominator);
    return std::max(1, static_cast<int>(std::nearbyint(exact)));
}

std::vector<std::uint8_t> encode_jpeg_optimised(const imaging::Image& image, int quality) {
    imaging::ensure_started();
    if (image.empty() || image.channels != 3) throw ImageError("Only non-empty RGB images can be encoded.");
    VipsPtr v(vips_image_new_from_memory_copy(image.data.data(), image.data.size(), image.width, image.height, 3,
                                              VIPS_FORMAT_UCHAR));
    if (!v) damaged(Format::jpeg);
    void* buf = nullptr;
    std::size_t len = 0;
    if (vips_jpegsave_buffer(v.get(), &buf, &len, "Q", quality, "optimize_coding", TRUE, "strip", TRUE, nullptr) != 0) {
        vips_error_clear();
        throw ImageError("The preview could not be encoded as JPEG.");
    }
    std::unique_ptr<void, GFree> owner(buf);
    const auto* p = static_cast<const std::uint8_t*>(buf);
    return {p, p + len};
}

}  // namespace kelvo::panels
