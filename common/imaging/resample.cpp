/*
 * Resizes, shrinks, blurs, converts, crops and pastes 8-bit interleaved images. A resize works out
 * floating-point weights for each output column and row, turns them into fixed point, and runs a
 * horizontal pass over just the rows that the vertical pass will read. For strong shrinking, whole
 * blocks can be averaged first and the filter applied to the smaller result. The functions share
 * no state and return new images, except for pasting, which writes into its destination. Rounding
 * and single-precision steps decide exact sample values, so reordering the arithmetic can change
 * the output.
 */
#include "imaging/resample.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace kelvo::imaging {
namespace {

// Fixed-point layout of the resampler: coefficients carry 22 fraction bits, so that 8-bit samples times
// coefficients summed over a window stay inside 32 bits.
constexpr int kPrecisionBits = 32 - 8 - 2;

// Open on one side only, so a sample exactly on the border between two windows counts in one of
// them and not in both.
double box_weight(double x) { return (x > -0.5 && x <= 0.5) ? 1.0 : 0.0; }

double sinc(double x) {
    // The limit at zero; the division below would give NaN.
    if (x == 0.0) return 1.0;
    x = x * M_PI;
    return std::sin(x) / x;
}

// A sinc faded out by a wider sinc that reaches zero at 3. Some weights are negative, so sums can
// leave 0 to 255 and need clipping.
double lanczos_weight(double x) { return (-3.0 <= x && x < 3.0) ? sinc(x) * sinc(x / 3) : 0.0; }

struct Kernel {
    // Half the filter's width, in source pixels when the image is not being shrunk.
    double support;
    double (*weight)(double);
};

Kernel kernel_of(Filter f) { return f == Filter::box ? Kernel{0.5, box_weight} : Kernel{3.0, lanczos_weight}; }

// Per output sample: the first source index, how many follow, and their fixed-point weights.
struct Coefficients {
    // Weight slots reserved for each output sample, and so the step from one sample's weights to
    // the next. Slots beyond `count` stay 0.
    int ksize = 0;
    std::vector<int> first;
    std::vector<int> count;
    std::vector<std::int32_t> weights;  // out_size × ksize
};

Coefficients precompute(int in_size, float in0, float in1, int out_size, const Kernel& kernel) {
    double scale = static_cast<double>(in1 - in0) / out_size;
    // Shrinking stretches the filter so that source pixels between the output centres still count;
    // enlarging leaves it at its own width. From 100 to 25 samples the scale is 4, so the box
    // filter's support becomes 2 and `ksize` 5.
    double filterscale = scale < 1.0 ? 1.0 : scale;
    double support = kernel.support * filterscale;
    Coefficients c;
    c.ksize = static_cast<int>(std::ceil(support)) * 2 + 1;
    c.first.resize(out_size);
    c.count.resize(out_size);
    c.weights.assign(static_cast<std::size_t>(out_size) * c.ksize, 0);
    std::vector<double> k(c.ksize);
    for (int xx = 0; xx < out_size; ++xx) {
        // Centres lie in the middle of samples. At scale 4, output 0 is centred at 2, and the box
        // window runs from source index 0 up to, but not including, 4.
        double center = in0 + (xx + 0.5) * scale;
        double ss = 1.0 / filterscale;
        int xmin = static_cast<int>(center - support + 0.5);
        if (xmin < 0) xmin = 0;
        int xmax = static_cast<int>(center + support + 0.5);
        if (xmax > in_size) xmax = in_size;
        // From here on `xmax` is a number of samples, no longer an end index.
        xmax -= xmin;
        double ww = 0.0;
        for (int x = 0; x < xmax; ++x) {
            double w = kernel.weight((x + xmin - center + 0.5) * ss);
            k[x] = w;
            ww += w;
        }
        for (int x = 0; x < xmax; ++x) {
            // Makes the weights sum to 1, so a flat area keeps its level even where the image edge
            // cuts the window short.
            if (ww != 0.0) k[x] /= ww;
        }
        std::int32_t* out = &c.weights[static_cast<std::size_t>(xx) * c.ksize];
        for (int x = 0; x < xmax; ++x) {
            double v = k[x] * (1 << kPrecisionBits);
            // The cast drops the fraction, so half a unit is added away from zero first to round
            // to nearest. A weight of 0.25 becomes 1048576.
            out[x] = static_cast<std::int32_t>(k[x] < 0 ? -0.5 + v : 0.5 + v);
        }
        c.first[xx] = xmin;
        // A window wholly past the end counts as empty, and its output sample becomes 0.
        c.count[xx] = std::max(xmax, 0);
    }
    return c;
}

inline std::uint8_t clip8(std::int32_t v) {
    // Rounds to nearest only because the callers start their sums at half a unit, `1 <<
    // (kPrecisionBits - 1)`. The shift keeps the sign, so negative sums are clipped to 0.
    v >>= kPrecisionBits;
    return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// Horizontal pass over source rows [row0, row0 + out.height), for images of CH channels.
template <int CH>
void pass_horizontal_n(const Image& in, Image& out, int row0, const Coefficients& c) {
    for (int yy = 0; yy < out.height; ++yy) {
        const std::uint8_t* src = in.row(yy + row0);
        std::uint8_t* dst = out.row(yy);
        for (int xx = 0; xx < out.width; ++xx) {
            const std::int32_t* k = &c.weights[static_cast<std::size_t>(xx) * c.ksize];
            const std::uint8_t* s = src + static_cast<std::size_t>(c.first[xx]) * CH;
            std::int32_t acc[CH];
            for (int b = 0; b < CH; ++b) acc[b] = 1 << (kPrecisionBits - 1);
            for (int x = 0; x < c.count[xx]; ++x)
                for (int b = 0; b < CH; ++b) acc[b] += s[x * CH + b] * k[x];
            for (int b = 0; b < CH; ++b) dst[xx * CH + b] = clip8(acc[b]);
        }
    }
}

void pass_horizontal(const Image& in, Image& out, int row0, const Coefficients& c) {
    // A channel count fixed at compile time gives the inner loops a constant length.
    switch (in.channels) {
        case 1: return pass_horizontal_n<1>(in, out, row0, c);
        case 3: return pass_horizontal_n<3>(in, out, row0, c);
        default: throw std::invalid_argument("resize needs a grey or RGB image");
    }
}

// Vertical pass; `shift` is subtracted from every first row (the horizontal pass may have cut rows away).
// Whole rows are accumulated at a time, so the inner loop runs along memory.
void pass_vertical(const Image& in, Image& out, int shift, const Coefficients& c) {
    const std::size_t stride = in.stride();
    std::vector<std::int32_t> acc(stride);
    for (int yy = 0; yy < out.height; ++yy) {
        const std::int32_t* k = &c.weights[static_cast<std::size_t>(yy) * c.ksize];
        std::fill(acc.begin(), acc.end(), 1 << (kPrecisionBits - 1));
        for (int y = 0; y < c.count[yy]; ++y) {
            // Row 0 of a horizontally resized image is source row `shift`, while the windows still
            // count in source rows.
            const std::uint8_t* src = in.row(c.first[yy] - shift + y);
            const std::int32_t w = k[y];
            for (std::size_t i = 0; i < stride; ++i) acc[i] += src[i] * w;
        }
        std::uint8_t* dst = out.row(yy);
        for (std::size_t i = 0; i < stride; ++i) dst[i] = clip8(acc[i]);
    }
}

// Multiplier that turns a block sum into its rounded mean with one multiply and a shift, computed in
// single precision as the reference does (which makes some exact halves round down).
std::uint32_t block_multiplier(int count) {
    float max_int = 4294967296.0f;
    // The result is 2^24 / count, matching the shift by 24 in `reduce`. The largest rounded sum
    // times it is about 255.5 x 2^24, which still fits in 32 bits.
    return static_cast<std::uint32_t>(max_int / static_cast<float>(256u * static_cast<std::uint32_t>(count)));
}

// One pass of the extended box filter along a line of n samples spaced `step` apart, into n contiguous
// samples.
void box_blur_line(const std::uint8_t* in, std::uint8_t* out, int n, std::ptrdiff_t step, int radius,
                   std::uint32_t ww, std::uint32_t fw) {
    const int last = n - 1;
    // Positions beyond either end repeat the end sample, so the borders do not darken.
    auto at = [&](int i) -> std::uint32_t { return in[static_cast<std::ptrdiff_t>(std::clamp(i, 0, last)) * step]; };
    std::uint32_t acc = 0;
    // Starts with the window of the position before the first, so that the loop can slide it by
    // one for every x, including 0.
    for (int i = -radius - 1; i <= radius - 1; ++i) acc += at(i);
    for (int x = 0; x < n; ++x) {
        // The difference may wrap below zero, but unsigned addition brings the running sum back to
        // the right value.
        acc += at(x + radius) - at(x - radius - 1);
        // The 2 x radius + 1 samples inside weigh `ww` each and the two just outside weigh `fw`,
        // which lets the box have a fractional width. These weights total 2^24, so the shift by 24
        // gives the mean.
        std::uint32_t bulk = acc * ww + (at(x - radius - 1) + at(x + radius + 1)) * fw;
        out[x] = static_cast<std::uint8_t>((bulk + (1u << 23)) >> 24);
    }
}

// Finds the box radius whose variance, added up over all passes, equals radius squared. For radius
// 2 and 3 passes each box needs a variance of 4/3: the whole part is 1 and the edge weight 0.375,
// giving 1.375.
float extended_box_radius(float radius, int passes) {
    float sigma2 = radius * radius / passes;
    float L = std::sqrt(12.0 * sigma2 + 1.0);
    float l = std::floor((L - 1.0) / 2.0);
    float a = (2 * l + 1) * (l * (l + 1) - 3 * sigma2);
    a /= 6 * (sigma2 - (l + 1) * (l + 1));
    return l + a;
}

}  // namespace

// `box` is left, top, right, bottom in source pixels and may be fractional; that area is stretched
// over the whole output.
Image resize(const Image& src, int width, int height, Filter filter, const std::array<float, 4>& box) {
    if (width <= 0 || height <= 0 || src.empty()) throw std::invalid_argument("resize needs a non-empty image and size");
    if (box[0] == 0 && box[1] == 0 && box[2] == src.width && box[3] == src.height && width == src.width &&
        height == src.height)
        return src;
    const Kernel kernel = kernel_of(filter);
    // An axis needs no pass when its size stays the same and the box covers it from end to end.
    const bool need_h = width != src.width || box[0] != 0 || box[2] != static_cast<float>(width);
    const bool need_v = height != src.height || box[1] != 0 || box[3] != static_cast<float>(height);
    // Both sets of weights are needed before either pass, because the vertical windows tell which
    // source rows the horizontal pass must produce.
    Coefficients ch = precompute(src.width, box[0], box[2], width, kernel);
    Coefficients cv = precompute(src.height, box[1], box[3], height, kernel);
    // Windows only move down as the output row grows, so the first and last ones bound all the
    // rows needed.
    const int first_row = cv.first[0];
    const int last_row = cv.first[height - 1] + cv.count[height - 1];

    const Image* cur = &src;
    Image temp;
    int shift = 0;
    if (need_h) {
        temp = Image(width, last_row - first_row, src.channels);
        pass_horizontal(src, temp, first_row, ch);
        cur = &temp;
        // Stays 0 when the horizontal pass is skipped, since the vertical pass then reads the
        // source itself.
        shift = first_row;
    }
    if (need_v) {
        Image out(cur->width, height, src.channels);
        pass_vertical(*cur, out, shift, cv);
        return out;
    }
    return *cur;
}

Image resize(const Image& src, int width, int height, Filter filter) {
    return resize(src, width, height, filter,
                  {0.0f, 0.0f, static_cast<float>(src.width), static_cast<float>(src.height)});
}

// Shrinks by whole factors first, to no less than about `reducing_gap` times the target, and
// leaves the rest to the filter. From 4000 to 500 with a gap of 2, the factor is 4: blocks give
// 1000 and the filter halves that.
Image resize_reducing_gap(const Image& src, int width, int height, Filter filter, double reducing_gap) {
    if (width == src.width && height == src.height) return src;
    int fx = static_cast<int>(static_cast<double>(src.width) / width / reducing_gap);
    int fy = static_cast<int>(static_cast<double>(src.height) / height / reducing_gap);
    // Enlarging or mild shrinking truncates to 0, which would be no valid factor.
    if (fx < 1) fx = 1;
    if (fy < 1) fy = 1;
    if (fx == 1 && fy == 1) return resize(src, width, height, filter);
    // The reduction must keep every pixel the filter can reach, so its box grows by the filter's reach.
    const double reach = kernel_of(filter).support - 0.5;
    const double sx = static_cast<double>(src.width) / width;
    const double sy = static_cast<double>(src.height) / height;
    const double ex = reach * sx, ey = reach * sy;
    // The area asked for is the whole source, so clamping brings this box back to exactly the
    // source's edges.
    std::array<int, 4> rbox{std::max(0, static_cast<int>(0 - ex)), std::max(0, static_cast<int>(0 - ey)),
                            std::min(src.width, static_cast<int>(std::ceil(src.width + ex))),
                            std::min(src.height, static_cast<int>(std::ceil(src.height + ey)))};
    Image reduced = reduce(src, fx, fy, rbox);
    // The source area in reduced pixels. A width of 1001 with factor 4 gives 251 columns but a
    // right edge of 250.25, so the last column, made from one source pixel, is not taken for a
    // full block.
    std::array<float, 4> box{static_cast<float>((0.0 - rbox[0]) / fx), static_cast<float>((0.0 - rbox[1]) / fy),
                             static_cast<float>((static_cast<double>(src.width) - rbox[0]) / fx),
                             static_cast<float>((static_cast<double>(src.height) - rbox[1]) / fy)};
    return resize(reduced, width, height, filter, box);
}

// `box` holds left, top, right and bottom in whole pixels and must lie inside the source, as rows
// and columns are read without further checks.
Image reduce(const Image& src, int fx, int fy, const std::array<int, 4>& box) {
    if (fx < 1 || fy < 1) throw std::invalid_argument("reduce needs positive factors");
    const int bw = box[2] - box[0], bh = box[3] - box[1];
    if (fx == 1 && fy == 1 && box[0] == 0 && box[1] == 0 && bw == src.width && bh == src.height) return src;
    // Rounds up, so leftover pixels get an output of their own: 10 columns by 4 give 3, the last
    // averaged over 2 columns.
    Image out((bw + fx - 1) / fx, (bh + fy - 1) / fy, src.channels);
    const int ch = src.channels;
    for (int y = 0; y < out.height; ++y) {
        const int y0 = box[1] + y * fy, y1 = std::min(y0 + fy, box[3]);
        for (int x = 0; x < out.width; ++x) {
            const int x0 = box[0] + x * fx, x1 = std::min(x0 + fx, box[2]);
            // Blocks at the right and bottom edges may be smaller, so the divisor is worked out
            // for each block.
            const int count = (x1 - x0) * (y1 - y0);
            const std::uint32_t mult = block_multiplier(count);
            for (int b = 0; b < ch; ++b) {
                // Starting at half the count rounds the mean. Four samples summing to 10 give 12 x
                // 4194304, and the shift leaves 3.
                std::uint32_t ss = static_cast<std::uint32_t>(count / 2);
                for (int yy = y0; yy < y1; ++yy) {
                    const std::uint8_t* r = src.row(yy);
                    for (int xx = x0; xx < x1; ++xx) ss += r[xx * ch + b];
                }
                out.row(y)[x * ch + b] = static_cast<std::uint8_t>((ss * mult) >> 24);
            }
        }
    }
    return out;
}

Image reduce(const Image& src, int fx, int fy) { return reduce(src, fx, fy, {0, 0, src.width, src.height}); }

// Approximates a Gaussian with standard deviation `radius` by three box passes along every row,
// then three along every column. A radius of 0 returns a plain copy.
Image gaussian_blur(const Image& src, float radius) {
    constexpr int passes = 3;
    const float r = extended_box_radius(radius, passes);
    Image out = src;
    if (src.empty() || r == 0) return out;
    const int ri = static_cast<int>(r);
    const std::uint32_t ww = static_cast<std::uint32_t>(static_cast<float>(1u << 24) / (r * 2 + 1));
    // Gives the two edge samples what the whole ones leave of 2^24, so flat areas keep their level
    // despite the truncation of `ww`. With r at 1.375, `ww` is about 4473924 and `fw` about
    // 1677722.
    const std::uint32_t fw = ((1u << 24) - static_cast<std::uint32_t>(ri * 2 + 1) * ww) / 2;
    const int ch = src.channels;
    // One buffer for both directions, hence the longer side.
    std::vector<std::uint8_t> line(std::max(src.width, src.height));
    for (int y = 0; y < out.height; ++y) {
        for (int b = 0; b < ch; ++b) {
            std::uint8_t* p = out.row(y) + b;
            for (int i = 0; i < passes; ++i) {
                // The blur cannot write in place, because samples already passed are read again as
                // they leave the window. Each pass goes to `line` and is copied back before the
                // next one.
                box_blur_line(p, line.data(), out.width, ch, ri, ww, fw);
                for (int x = 0; x < out.width; ++x) p[static_cast<std::ptrdiff_t>(x) * ch] = line[x];
            }
        }
    }
    const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(out.stride());
    for (int x = 0; x < out.width; ++x) {
        for (int b = 0; b < ch; ++b) {
            std::uint8_t* p = out.data.data() + static_cast<std::ptrdiff_t>(x) * ch + b;
            for (int i = 0; i < passes; ++i) {
                // Same filter down a column: neighbouring samples lie one row stride apart.
                box_blur_line(p, line.data(), out.height, stride, ri, ww, fw);
                for (int y = 0; y < out.height; ++y) p[y * stride] = line[y];
            }
        }
    }
    return out;
}

Image to_grey(const Image& src) {
    if (src.channels == 1) return src;
    Image out(src.width, src.height, 1);
    const std::size_t n = static_cast<std::size_t>(src.width) * src.height;
    const std::uint8_t* s = src.data.data();
    for (std::size_t i = 0; i < n; ++i, s += src.channels)
        out.data[i] = luma(s);
    return out;
}

Image to_rgb(const Image& src) {
    if (src.channels == 3) return src;
    Image out(src.width, src.height, 3);
    const std::size_t n = static_cast<std::size_t>(src.width) * src.height;
    // Reads one sample per pixel, so a source that is not RGB has to be grey.
    for (std::size_t i = 0; i < n; ++i) out.data[i * 3] = out.data[i * 3 + 1] = out.data[i * 3 + 2] = src.data[i];
    return out;
}

// The output has the size asked for even where it reaches outside the source; those parts stay 0.
// With `left` at -2, two black columns come first and the source starts at column 2. Reversed
// edges give an empty image.
Image crop(const Image& src, int left, int top, int right, int bottom) {
    Image out(std::max(0, right - left), std::max(0, bottom - top), src.channels, 0);
    const int x0 = std::max(left, 0), x1 = std::min(right, src.width);
    // Without shared columns the copy below would get a range that ends before it starts.
    if (x1 <= x0) return out;
    for (int y = std::max(top, 0); y < std::min(bottom, src.height); ++y)
        std::copy(src.row(y) + static_cast<std::size_t>(x0) * src.channels,
                  src.row(y) + static_cast<std::size_t>(x1) * src.channels,
                  out.row(y - top) + static_cast<std::size_t>(x0 - left) * src.channels);
    return out;
}

void paste(Image& dst, const Image& src, int x, int y) {
    if (dst.channels != src.channels) throw std::invalid_argument("paste needs images of the same mode");
    // Only the overlap is written. With x at -3, the source's first three columns are cut off and
    // its column 3 lands on column 0.
    const int x0 = std::max(x, 0), x1 = std::min(x + src.width, dst.width);
    if (x1 <= x0) return;
    for (int yy = std::max(y, 0); yy < std::min(y + src.height, dst.height); ++yy)
        std::copy(src.row(yy - y) + static_cast<std::size_t>(x0 - x) * src.channels,
                  src.row(yy - y) + static_cast<std::size_t>(x1 - x) * src.channels,
                  dst.row(yy) + static_cast<std::size_t>(x0) * dst.channels);
}

}  // namespace kelvo::imaging
