// The panel upload of an analysis request: the stored files when they fit the service's budget, else JPEGs of
// falling size and quality.
#include "cloud_client/upload.hpp"

#include <vips/vips.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/parallel.hpp"
#include "async/pools.hpp"
#include "cloud_client/cloud_client.hpp"
#include "errors/errors.hpp"
#include "imaging/codec.hpp"
#include "local_secrets/local_secrets.hpp"
#include "sys/files.hpp"

namespace kelvo::cloud_client {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using imaging::Format;
using Json = nlohmann::ordered_json;

constexpr std::size_t kMaxPanels = 200;
constexpr std::uintmax_t kStoredFileLimit = 8'388'608;
constexpr std::int64_t kPanelPixelLimit = 64'000'000;

struct Pass {
    int edge;
    int quality;
};
constexpr Pass kPasses[] = {{1100, 90}, {1100, 80}, {900, 80}, {768, 80}};

constexpr const char* count_text = "A cloud chapter must contain between 1 and 200 cut panels.";
constexpr const char* format_text = "Use PNG, JPEG or WebP cut panels up to 64 megapixels each.";
constexpr const char* unprepared_text = "A panel could not be prepared for cloud analysis. Check the image file.";
constexpr const char* too_large_text =
    "This chapter is still too large after upload optimization. Split it into smaller chapters; no analysis was "
    "submitted.";

std::int64_t base64_length(std::uintmax_t bytes) { return 4 * ((static_cast<std::int64_t>(bytes) + 2) / 3); }

[[noreturn]] void unprepared() {
    // The first refusal can come before any picture was decoded, when libvips has not started yet.
    imaging::ensure_started();
    vips_error_clear();
    throw HttpError(400, unprepared_text);
}

std::string base64(const std::vector<std::uint8_t>& bytes) {
    return local_secrets::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::vector<std::uint8_t> read_panel(const fs::path& path) {
    try {
        return sys::read_regular_file(path, imaging::kMaxPictureBytes);
    } catch (const std::exception&) {
        unprepared();
    }
}

// The stored files as Base64 when every one is small enough and together they fit; nothing when the chapter
// must be re-encoded. Only sizes decide: no file is decoded here.
std::optional<std::vector<std::string>> as_stored(const std::vector<fs::path>& files) {
    std::int64_t total = 0;
    std::uintmax_t largest = 0;
    for (const auto& file : files) {
        std::error_code ec;
        const std::uintmax_t size = fs::file_size(file, ec);
        if (ec) unprepared();
        largest = std::max(largest, size);
        total += base64_length(size);
    }
    if (largest > kStoredFileLimit || total > UPLOAD_BUDGET) return std::nullopt;
    std::vector<std::string> texts;
    texts.reserve(files.size());
    for (const auto& file : files) texts.push_back(base64(read_panel(file)));
    return texts;
}

struct VipsUnref {
    void operator()(VipsImage* p) const noexcept { g_object_unref(p); }
};
using VipsPtr = std::unique_ptr<VipsImage, VipsUnref>;

struct GFree {
    void operator()(void* p) const noexcept { g_free(p); }
};

// One libvips step, `op(&out)`: its output, or the panel's refusal.
template <class Op>
VipsPtr made(const Op& op) {
    VipsImage* out = nullptr;
    if (op(&out) != 0 || !out) {
        if (out) g_object_unref(out);
        unprepared();
    }
    return VipsPtr(out);
}

// Opens the picture through its own format's loader; pixels are decoded later, on demand.
VipsPtr open_picture(Format format, const std::vector<std::uint8_t>& bytes) {
    void* buf = const_cast<std::uint8_t*>(bytes.data());
    const std::size_t len = bytes.size();
    return made([&](VipsImage** out) {
        switch (format) {
            case Format::png: return vips_pngload_buffer(buf, len, out, "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
            case Format::jpeg:
                return vips_jpegload_buffer(buf, len, out, "fail_on", VIPS_FAIL_ON_ERROR, "autorotate", FALSE, nullptr);
            case Format::webp: return vips_webpload_buffer(buf, len, out, "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
            default: return -1;
        }
    });
}

// 8-bit RGB: alpha dropped (never blended), grey and 16-bit pictures converted.
VipsPtr to_rgb8(VipsPtr image) {
    if (vips_image_hasalpha(image.get())) {
        const int colour_bands = vips_image_get_bands(image.get()) - 1;
        image = made([&](VipsImage** out) { return vips_extract_band(image.get(), out, 0, "n", colour_bands, nullptr); });
    }
    if (vips_image_get_interpretation(image.get()) != VIPS_INTERPRETATION_sRGB ||
        vips_image_get_format(image.get()) != VIPS_FORMAT_UCHAR) {
        if (!vips_colourspace_issupported(image.get())) unprepared();
        image = made([&](VipsImage** out) { return vips_colourspace(image.get(), out, VIPS_INTERPRETATION_sRGB, nullptr); });
    }
    if (vips_image_get_bands(image.get()) > 3)
        image = made([&](VipsImage** out) { return vips_extract_band(image.get(), out, 0, "n", 3, nullptr); });
    if (vips_image_get_format(image.get()) != VIPS_FORMAT_UCHAR)
        image = made([&](VipsImage** out) { return vips_cast(image.get(), out, VIPS_FORMAT_UCHAR, nullptr); });
    if (vips_image_get_bands(image.get()) != 3) unprepared();
    return image;
}

// The whole number nearest in ratio: the lower one on a tie, never below 1.
int closest_side(double exact, const auto& ratio_error) {
    const double low = std::floor(exact), high = std::ceil(exact);
    return static_cast<int>(std::max(ratio_error(high) < ratio_error(low) ? high : low, 1.0));
}

}  // namespace

Size fitted_size(int width, int height, int edge) {
    if (width <= edge && height <= edge) return {width, height};
    const double aspect = static_cast<double>(width) / height;
    if (1.0 >= aspect) {
        return {closest_side(edge * aspect, [&](double n) { return std::abs(aspect - n / edge); }), edge};
    }
    return {edge, closest_side(edge / aspect, [&](double n) { return n == 0 ? 0.0 : std::abs(aspect - edge / n); })};
}

std::vector<std::uint8_t> reencode_panel(const std::vector<std::uint8_t>& bytes, int edge, int quality) {
    imaging::ensure_started();
    const Format format = imaging::sniff(bytes);
    if (format == Format::gif || format == Format::bmp) throw HttpError(400, format_text);
    if (format == Format::unknown) unprepared();
    VipsPtr image = open_picture(format, bytes);
    const std::int64_t pixels =
        static_cast<std::int64_t>(vips_image_get_width(image.get())) * vips_image_get_height(image.get());
    if (pixels > imaging::kMaxPixels) unprepared();
    if (pixels > kPanelPixelLimit) throw HttpError(400, format_text);

    image = made([&](VipsImage** out) { return vips_autorot(image.get(), out, nullptr); });
    image = to_rgb8(std::move(image));
    const int width = vips_image_get_width(image.get()), height = vips_image_get_height(image.get());
    const Size fit = fitted_size(width, height, edge);
    if (fit.width != width || fit.height != height) {
        const double hscale = static_cast<double>(fit.width) / width, vscale = static_cast<double>(fit.height) / height;
        image = made([&](VipsImage** out) {
            return vips_resize(image.get(), out, hscale, "vscale", vscale, "kernel", VIPS_KERNEL_LANCZOS3, nullptr);
        });
        if (vips_image_get_width(image.get()) != fit.width || vips_image_get_height(image.get()) != fit.height)
            unprepared();
    }
    // libvips keeps full chroma from quality 90 up unless told otherwise; the passes' sizes assume 4:2:0.
    void* buf = nullptr;
    std::size_t len = 0;
    if (vips_jpegsave_buffer(image.get(), &buf, &len, "Q", quality, "optimize_coding", TRUE, "strip", TRUE,
                             "subsample_mode", VIPS_FOREIGN_SUBSAMPLE_ON, nullptr) != 0)
        unprepared();
    std::unique_ptr<void, GFree> owner(buf);
    const auto* p = static_cast<const std::uint8_t*>(buf);
    return {p, p + len};
}

namespace {

// One pass over the chapter. Panels run in parallel (async::ordered_for); once the pass is over budget its
// texts are dropped, but the panels are still prepared, so the first broken panel is reported whatever the sizes.
struct PassWork {
    std::vector<fs::path> files;
    Pass pass;
    std::atomic<std::int64_t> total{0};

    std::string panel_text(std::size_t i) {
        std::string text;
        try {
            text = base64(reencode_panel(read_panel(files[i]), pass.edge, pass.quality));
        } catch (const HttpError&) {
            throw;
        } catch (...) {
            unprepared();
        }
        const std::int64_t now = total += static_cast<std::int64_t>(text.size());
        if (now > UPLOAD_BUDGET) text.clear();
        return text;
    }
};

asio::awaitable<std::optional<std::vector<std::string>>> run_pass(const std::vector<fs::path>& files, Pass pass,
                                                                  asio::thread_pool& pool) {
    auto work = std::make_shared<PassWork>();
    work->files = files;
    work->pass = pass;
    auto batch = [work, &pool] {
        const std::size_t n = work->files.size();
        const async::Threads threads{static_cast<unsigned>(std::min<std::size_t>(n, async::cpu_pool_size())),
                                     [&pool](std::function<void()> task) { asio::post(pool, std::move(task)); }};
        // The lowest broken panel is the one reported, as a loop over the panels would find it.
        std::vector<std::string> texts(n);
        async::ordered_for(threads, static_cast<int>(n), [&](int i) {
            texts[static_cast<std::size_t>(i)] = work->panel_text(static_cast<std::size_t>(i));
        });
        return texts;
    };
    std::vector<std::string> texts = co_await async::run_on(pool, batch);
    if (work->total > UPLOAD_BUDGET) co_return std::nullopt;
    co_return std::move(texts);
}

}  // namespace

asio::awaitable<std::vector<std::string>> upload_panels(Json panels, asio::thread_pool& pool) {
    if (!panels.is_array() || panels.empty() || panels.size() > kMaxPanels) throw HttpError(400, count_text);
    std::vector<fs::path> files;
    for (const auto& panel : panels) {
        auto path = panel.is_object() ? panel.find("file_path") : panel.end();
        if (path == panel.end() || !path->is_string()) unprepared();
        files.emplace_back(path->get<std::string>());
    }
    auto stored = [&files] { return as_stored(files); };
    std::optional<std::vector<std::string>> texts = co_await async::run_on(pool, stored);
    if (texts) co_return std::move(*texts);
    for (const Pass& pass : kPasses) {
        texts = co_await run_pass(files, pass, pool);
        if (texts) co_return std::move(*texts);
    }
    throw HttpError(413, too_large_text);
}

}  // namespace kelvo::cloud_client
