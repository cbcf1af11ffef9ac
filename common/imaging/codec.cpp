#include "imaging/codec.hpp"

#include <vips/vips.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "imaging/resample.hpp"

namespace kelvo::imaging {
namespace {

struct VipsUnref {
    void operator()(VipsImage* p) const noexcept { g_object_unref(p); }
};
using VipsPtr = std::unique_ptr<VipsImage, VipsUnref>;

struct GFreeDeleter {
    void operator()(void* p) const noexcept { g_free(p); }
};

[[noreturn]] void fail_vips(const char* what) {
    vips_error_clear();
    throw ImageError(std::string("The image could not be decoded: the ") + what + " data is damaged or incomplete.");
}

void check_size(std::int64_t width, std::int64_t height) {
    if (width <= 0 || height <= 0) throw ImageError("The image has no pixels.");
    if (width * height > kMaxPixels)
        throw ImageError("The image is too large (" + std::to_string(width) + " x " + std::to_string(height) +
                         " pixels); at most 178,956,970 pixels are accepted.");
}

const char* format_name(Format format) {
    static constexpr const char* names[] = {"image", "PNG", "JPEG", "WebP", "GIF", "BMP"};
    return names[static_cast<int>(format)];
}

// Header-only open through the format's own loader; pixels are decoded later, after the size check, top to
// bottom (sequential access: the loader keeps a few rows instead of decoding the whole picture into a
// buffer of its own first).
VipsPtr open_lazy(Format format, std::span<const std::uint8_t> bytes) {
    VipsImage* out = nullptr;
    void* buf = const_cast<std::uint8_t*>(bytes.data());
    const std::size_t len = bytes.size();
    constexpr auto seq = VIPS_ACCESS_SEQUENTIAL;
    int rc = -1;
    switch (format) {
        case Format::png:
            rc = vips_pngload_buffer(buf, len, &out, "access", seq, "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
            break;
        case Format::jpeg:
            rc = vips_jpegload_buffer(buf, len, &out, "access", seq, "fail_on", VIPS_FAIL_ON_ERROR, "autorotate",
                                      FALSE, nullptr);
            break;
        case Format::webp:
            rc = vips_webpload_buffer(buf, len, &out, "access", seq, "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
            break;
        case Format::gif:
            rc = vips_gifload_buffer(buf, len, &out, "access", seq, "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
            break;
        default: break;
    }
    if (rc != 0 || !out) fail_vips(format_name(format));
    return VipsPtr(out);
}

std::uint8_t sample8(const std::uint8_t* p, bool wide) {
    if (!wide) return *p;
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return static_cast<std::uint8_t>(v >> 8);
}

struct RegionUnref {
    void operator()(VipsRegion* p) const noexcept { g_object_unref(p); }
};

// One row of `n` source pixels (`bands` samples of `bytes_per` bytes each) into 8-bit grey or RGB.
void convert_row(const std::uint8_t* p, std::size_t n, int bands, bool wide, bool cmyk, int want_channels,
                 std::uint8_t* out) {
    const std::size_t bytes_per = wide ? 2 : 1;
    const bool grey_source = bands <= 2;
    if (!wide && !cmyk && bands == want_channels) {  // already in the wanted layout
        std::memcpy(out, p, n * static_cast<std::size_t>(bands));
        return;
    }
    if (want_channels == 1 && grey_source) {
        for (std::size_t i = 0; i < n; ++i) out[i] = sample8(p + i * bands * bytes_per, wide);
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* px = p + i * bands * bytes_per;
        std::uint8_t* o = out + i * 3;
        if (grey_source) {
            o[0] = o[1] = o[2] = sample8(px, wide);
        } else if (cmyk) {
            const unsigned k = 255u - sample8(px + 3 * bytes_per, wide);
            for (int c = 0; c < 3; ++c) {
                const unsigned v = (255u - sample8(px + c * bytes_per, wide)) * k;
                o[c] = static_cast<std::uint8_t>((v + 127u) / 255u);
            }
        } else {
            for (int c = 0; c < 3; ++c) o[c] = sample8(px + c * bytes_per, wide);
        }
    }
}

// Decodes on the calling thread, a band of rows at a time straight into the result: no pixel buffer the
// size of the picture besides the result, and none of libvips' worker threads (a decode is one sequential
// stream anyway, and callers that decode many files spread them over threads of their own).
Image decode_vips(Format format, std::span<const std::uint8_t> bytes, int want_channels) {
    ensure_started();
    VipsPtr img = open_lazy(format, bytes);
    const int w = vips_image_get_width(img.get()), h = vips_image_get_height(img.get());
    check_size(w, h);
    const VipsBandFormat bf = vips_image_get_format(img.get());
    if (bf != VIPS_FORMAT_UCHAR && bf != VIPS_FORMAT_USHORT) throw ImageError("The image uses an unsupported sample format.");
    const bool wide = bf == VIPS_FORMAT_USHORT;
    const int bands = vips_image_get_bands(img.get());
    const bool cmyk = vips_image_get_interpretation(img.get()) == VIPS_INTERPRETATION_CMYK && bands >= 4;
    // Grey wanted from colour: each row in RGB first, then its luma, as for every other source.
    const bool via_rgb = want_channels == 1 && bands > 2;
    std::vector<std::uint8_t> rgb_row(via_rgb ? static_cast<std::size_t>(w) * 3 : 0);
    Image out(w, h, want_channels);
    const std::unique_ptr<VipsRegion, RegionUnref> region(vips_region_new(img.get()));
    if (!region) fail_vips(format_name(format));
    const std::size_t row_bytes = static_cast<std::size_t>(w) * want_channels;
    // About 1 MiB of source rows per band.
    const std::size_t source_row = static_cast<std::size_t>(w) * bands * (wide ? 2 : 1);
    const int band = std::clamp<int>(static_cast<int>((std::size_t{1} << 20) / source_row), 16, 256);
    for (int y = 0; y < h; y += band) {
        VipsRect rect{0, y, w, std::min(band, h - y)};
        if (vips_region_prepare(region.get(), &rect) != 0) fail_vips(format_name(format));
        for (int r = 0; r < rect.height; ++r) {
            const auto* src = reinterpret_cast<const std::uint8_t*>(VIPS_REGION_ADDR(region.get(), 0, y + r));
            std::uint8_t* dst = out.data.data() + static_cast<std::size_t>(y + r) * row_bytes;
            if (!via_rgb) {
                convert_row(src, static_cast<std::size_t>(w), bands, wide, cmyk, want_channels, dst);
                continue;
            }
            convert_row(src, static_cast<std::size_t>(w), bands, wide, cmyk, 3, rgb_row.data());
            for (int x = 0; x < w; ++x) dst[x] = luma(&rgb_row[static_cast<std::size_t>(x) * 3]);
        }
    }
    return out;
}

Image decode_as(std::span<const std::uint8_t> bytes, int channels) {
    const Format f = sniff(bytes);
    std::optional<PixelLease> lease;
    if (!PixelLease::held_here() && f != Format::unknown) lease.emplace(header_pixels(bytes));
    switch (f) {
        case Format::unknown:
            throw ImageError("The file is not a supported image; use PNG, JPEG, WebP, GIF or BMP.");
        case Format::bmp:
        case Format::gif: {
            Image img = f == Format::bmp ? decode_bmp(bytes) : decode_gif(bytes);
            return channels == 1 ? to_grey(img) : img;
        }
        default: return decode_vips(f, bytes, channels);
    }
}

VipsPtr to_vips(const Image& image) {
    ensure_started();
    if (image.empty() || (image.channels != 1 && image.channels != 3))
        throw ImageError("Only non-empty grey or RGB images can be encoded.");
    VipsImage* v = vips_image_new_from_memory_copy(image.data.data(), image.data.size(), image.width, image.height,
                                                   image.channels, VIPS_FORMAT_UCHAR);
    if (!v) fail_vips("image");
    return VipsPtr(v);
}

std::vector<std::uint8_t> take_buffer(void* buf, std::size_t len) {
    std::unique_ptr<void, GFreeDeleter> owner(buf);
    const auto* p = static_cast<const std::uint8_t*>(buf);
    return std::vector<std::uint8_t>(p, p + len);
}

}  // namespace

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
    const std::string unreadable = "The image file " + path.filename().string() + " could not be read.";
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    std::ifstream in(path, std::ios::binary);
    if (ec || !in) throw ImageError(unreadable);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
    if (in.gcount() != static_cast<std::streamsize>(size)) throw ImageError(unreadable);
    return bytes;
}

void ensure_started() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (VIPS_INIT("kelvo")) throw std::runtime_error("libvips could not start");
        vips_block_untrusted_set(TRUE);
        vips_cache_set_max(0);
        vips_cache_set_max_mem(0);
        vips_cache_set_max_files(0);
    });
}

Format sniff(std::span<const std::uint8_t> b) noexcept {
    auto starts = [&](std::initializer_list<std::uint8_t> m, std::size_t at = 0) {
        if (b.size() < at + m.size()) return false;
        return std::equal(m.begin(), m.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    };
    if (starts({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return Format::png;
    if (starts({0xFF, 0xD8, 0xFF})) return Format::jpeg;
    if (starts({'G', 'I', 'F', '8', '7', 'a'}) || starts({'G', 'I', 'F', '8', '9', 'a'})) return Format::gif;
    if (starts({'R', 'I', 'F', 'F'}) && starts({'W', 'E', 'B', 'P'}, 8)) return Format::webp;
    if (starts({'B', 'M'})) return Format::bmp;
    return Format::unknown;
}

namespace {

std::mutex budget_mutex;
std::condition_variable budget_freed;
std::int64_t budget_in_use = 0;
thread_local int leases_here = 0;

std::int64_t le(std::span<const std::uint8_t> b, std::size_t at, int size) {
    std::uint64_t v = 0;
    for (int i = size - 1; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
    return size == 4 ? static_cast<std::int32_t>(v) : static_cast<std::int64_t>(v);
}

}  // namespace

std::int64_t header_pixels(std::span<const std::uint8_t> bytes) {
    try {
        switch (sniff(bytes)) {
            case Format::bmp: {
                if (bytes.size() < 26) return 0;
                const bool core = le(bytes, 14, 4) == 12;  // the old header with 16-bit sides
                const std::int64_t w = core ? le(bytes, 18, 2) : le(bytes, 18, 4);
                const std::int64_t h = core ? le(bytes, 20, 2) : le(bytes, 22, 4);
                return std::max<std::int64_t>(0, w) * std::abs(h);
            }
            case Format::gif:
                return bytes.size() < 10 ? 0 : le(bytes, 6, 2) * le(bytes, 8, 2);
            case Format::unknown: return 0;
            default: {
                ensure_started();
                VipsPtr img = open_lazy(sniff(bytes), bytes);
                return static_cast<std::int64_t>(vips_image_get_width(img.get())) * vips_image_get_height(img.get());
            }
        }
    } catch (const ImageError&) {
        return 0;
    }
}

PixelLease::PixelLease(std::int64_t pixels) : pixels_(std::clamp<std::int64_t>(pixels, 0, kDecodeBudgetPixels)) {
    std::unique_lock lock(budget_mutex);
    budget_freed.wait(lock, [&] { return budget_in_use == 0 || budget_in_use + pixels_ <= kDecodeBudgetPixels; });
    budget_in_use += pixels_;
    ++leases_here;
}

PixelLease::~PixelLease() {
    {
        std::lock_guard lock(budget_mutex);
        budget_in_use -= pixels_;
    }
    --leases_here;
    budget_freed.notify_all();
}

bool PixelLease::held_here() noexcept { return leases_here > 0; }

Image decode_rgb(std::span<const std::uint8_t> bytes) { return decode_as(bytes, 3); }
Image decode_grey(std::span<const std::uint8_t> bytes) { return decode_as(bytes, 1); }
std::pair<int, int> pixel_size(std::span<const std::uint8_t> bytes) {
    const Format f = sniff(bytes);
    if (f == Format::unknown || f == Format::bmp) {
        const Image img = decode_rgb(bytes);
        return {img.width, img.height};
    }
    ensure_started();
    const VipsPtr lazy = open_lazy(f, bytes);
    check_size(vips_image_get_width(lazy.get()), vips_image_get_height(lazy.get()));
    return {vips_image_get_width(lazy.get()), vips_image_get_height(lazy.get())};
}

Image load_rgb(const std::filesystem::path& path) { return decode_rgb(read_file(path)); }
Image load_grey(const std::filesystem::path& path) { return decode_grey(read_file(path)); }

std::vector<std::uint8_t> encode_jpeg(const Image& image, int quality, bool optimize) {
    VipsPtr v = to_vips(image);
    void* buf = nullptr;
    std::size_t len = 0;
    if (vips_jpegsave_buffer(v.get(), &buf, &len, "Q", quality, "strip", TRUE, "optimize_coding",
                             optimize ? TRUE : FALSE, nullptr) != 0)
        fail_vips("JPEG");
    return take_buffer(buf, len);
}

std::vector<std::uint8_t> encode_png(const Image& image) {
    VipsPtr v = to_vips(image);
    void* buf = nullptr;
    std::size_t len = 0;
    if (vips_pngsave_buffer(v.get(), &buf, &len, "strip", TRUE, nullptr) != 0) fail_vips("PNG");
    return take_buffer(buf, len);
}

}  // namespace kelvo::imaging
