#include "panel_match/ncc.hpp"

#include <fftw3.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "panel_match/constants.hpp"

namespace kelvo::panel_match {
namespace {

// FFTW's planner is not thread-safe (executing a plan is), so every plan is made under one lock shared by
// all matching calls. A plan is made once per problem and kept for the life of the process: FFTW runs one
// plan on any number of threads at once with fresh arrays of the same alignment (every buffer here comes
// from the run's buffers, aligned as fftw_malloc aligns or more), and the planner, which is both costly and serial, then runs once per transform size
// instead of on every scan. The sizes are powers of two, template widths and products of 2, 3, 5 and 7 up to
// the tallest rescue window (a few hundred of those), so the kept plans stay few and small.
std::mutex& planner_mutex() {
    static std::mutex m;
    return m;
}

template <class Key, class P, class Make>
P kept_plan(std::map<Key, P>& plans, const Key& key, Make make) {
    std::lock_guard lock(planner_mutex());
    auto it = plans.find(key);
    if (it == plans.end()) it = plans.emplace(key, make()).first;
    return it->second;
}

// Real-to-complex transforms of `columns` contiguous columns of n values each.
fftw_plan columns_plan(int n, int columns, double* in, fftw_complex* out) {
    static std::map<std::pair<int, int>, fftw_plan> plans;
    return kept_plan(plans, std::make_pair(n, columns), [&] {
        int size = n;
        return fftw_plan_many_dft_r2c(1, &size, columns, in, nullptr, 1, n, out, nullptr, 1, n / 2 + 1, FFTW_ESTIMATE);
    });
}

fftwf_plan inverse_column_plan(int n, fftwf_complex* in, float* out) {
    static std::map<int, fftwf_plan> plans;
    return kept_plan(plans, n, [&] { return fftwf_plan_dft_c2r_1d(n, in, out, FFTW_ESTIMATE); });
}

fftw_plan plane_forward_plan(int s0, int s1, double* in, fftw_complex* out) {
    static std::map<std::pair<int, int>, fftw_plan> plans;
    return kept_plan(plans, std::make_pair(s0, s1),
                     [&] { return fftw_plan_dft_r2c_2d(s0, s1, in, out, FFTW_ESTIMATE); });
}

fftw_plan plane_inverse_plan(int s0, int s1, fftw_complex* in, double* out) {
    static std::map<std::pair<int, int>, fftw_plan> plans;
    return kept_plan(plans, std::make_pair(s0, s1),
                     [&] { return fftw_plan_dft_c2r_2d(s0, s1, in, out, FFTW_ESTIMATE); });
}

int bit_length(unsigned v) { return v == 0 ? 0 : 32 - std::countl_zero(v); }

// Column spectra of an n-row zero-padded copy of `arr`, in double precision, rounded to single; laid out
// column by column, real and imaginary parts in separate arrays. `conjugate` negates the imaginary parts.
using Floats = std::vector<float, Pooled<float>>;

void column_spectrum(const Array2D& arr, int n, bool conjugate, Floats& re, Floats& im) {
    const int w = arr.cols;
    const int bins = n / 2 + 1;
    // Each column contiguous on both sides: FFTW runs unit-stride transforms much faster than strided ones.
    Block<double> in(static_cast<std::size_t>(n) * w);
    Block<fftw_complex> out(static_cast<std::size_t>(bins) * w);
    const fftw_plan plan = columns_plan(n, w, in.get(), out.get());
    std::fill(in.get(), in.get() + static_cast<std::size_t>(n) * w, 0.0);
    for (int r = 0; r < arr.rows; ++r)
        for (int c = 0; c < w; ++c) in[static_cast<std::size_t>(c) * n + r] = arr(r, c);
    fftw_execute_dft_r2c(plan, in.get(), out.get());
    const std::size_t total = static_cast<std::size_t>(bins) * w;
    re.resize(total);
    im.resize(total);
    for (std::size_t i = 0; i < total; ++i) {
        re[i] = static_cast<float>(out[i][0]);
        const float imag = static_cast<float>(out[i][1]);
        im[i] = conjugate ? -imag : imag;
    }
}

struct Centred {
    Array2D t;
    double norm = 0;
};

Centred centre(const Array2D& tmpl) {
    Centred c{tmpl, 0.0};
    double sum = 0;
    for (double v : tmpl.v) sum += v;
    const double mean = sum / static_cast<double>(tmpl.size());
    double sq = 0;
    for (double& v : c.t.v) {
        v -= mean;
        sq += v * v;
    }
    c.norm = std::sqrt(sq);
    return c;
}

bool is_flat(double norm, int th, int tw) { return norm < 2.0 * std::sqrt(static_cast<double>(th * tw)); }

double contrast_floor(int area, double norm) {
    return std::max(static_cast<double>(area), MIN_CONTRAST * MIN_CONTRAST * norm * norm);
}

double score_of(double corr, double norm, double var, double floor) {
    if (!(var > floor)) return 0.0;
    return std::clamp(corr / (norm * std::sqrt(var)), -1.0, 1.0);
}

}  // namespace

Array2D Array2D::from_grey(const imaging::Image& grey) { return from_grey_rows(grey, 0, grey.height); }

Array2D Array2D::from_grey_rows(const imaging::Image& grey, int row0, int row1) {
    Array2D a(row1 - row0, grey.width);
    for (int r = row0; r < row1; ++r) {
        const std::uint8_t* src = grey.row(r);
        for (int c = 0; c < grey.width; ++c) a(r - row0, c) = src[c * grey.channels];
    }
    return a;
}

Array2D integral(const Array2D& arr) {
    Array2D t(arr.rows + 1, arr.cols + 1);
    for (int i = 0; i < arr.rows; ++i)
        for (int j = 0; j < arr.cols; ++j) t(i + 1, j + 1) = t(i, j + 1) + arr(i, j);
    for (int i = 1; i <= arr.rows; ++i)
        for (int j = 1; j <= arr.cols; ++j) t(i, j) += t(i, j - 1);
    return t;
}

Array2D box_sums(const Array2D& table, int th, int tw) {
    const int R = table.rows - 1, W = table.cols - 1;
    Array2D out(R - th + 1, W - tw + 1);
    for (int y = 0; y < out.rows; ++y)
        for (int x = 0; x < out.cols; ++x)
            out(y, x) = table(y + th, x + tw) - table(y, x + tw) - table(y + th, x) + table(y, x);
    return out;
}

int column_transform_length(int rows) {
    return 1 << std::max(3, bit_length(static_cast<unsigned>(std::max(rows - 1, 0))));
}

// The smallest size of at least `min` with no prime factor above 7. FFTW transforms such sizes about as fast
// per element as powers of two, and they stay far closer to the picture.
int smooth_size(int min) {
    for (int n = std::max(1, min);; ++n) {
        int m = n;
        for (int p : {2, 3, 5, 7})
            while (m % p == 0) m /= p;
        if (m == 1) return n;
    }
}

// A circular correlation of length S only folds the full one back onto positions below th − 1, which no
// kept score reads, as long as S is at least the picture's own side; so the picture needs no padding to
// twice its size.
std::pair<int, int> plane_shape(int rows, int cols) { return {smooth_size(rows), smooth_size(cols)}; }

Resolution::Resolution(Array2D arr)
    : arr_(std::move(arr)), rows_(arr_.rows), width_(arr_.cols), n_(column_transform_length(rows_)) {
    ii_ = integral(arr_);
    Array2D sq = arr_;
    for (double& v : sq.v) v = v * v;
    ii2_ = integral(sq);
}

Array2D Resolution::scan(const Array2D& tmpl, const std::vector<int>& offsets) {
    const int th = tmpl.rows, tw = tmpl.cols;
    const int P = rows_ - th + 1;
    const int count = static_cast<int>(offsets.size());
    if (P <= 0 || offsets.empty()) return Array2D(count, std::max(P, 0));
    const Centred c = centre(tmpl);
    if (is_flat(c.norm, th, tw)) return Array2D(count, P);
    std::call_once(spectrum_once_, [&] { column_spectrum(arr_, n_, false, spectrum_re_, spectrum_im_); });

    const int bins = n_ / 2 + 1;
    Floats t_re, t_im;
    column_spectrum(c.t, n_, true, t_re, t_im);
    const int area = th * tw;
    const double floor = contrast_floor(area, c.norm);

    // Per offset and bin, the sum over the template's columns of the complex products, column after column
    // in single precision. The bins are taken a block at a time for every offset, so the strip's and the
    // template's spectra are read from memory once per scan rather than once per offset; each bin's sum
    // keeps its column order, so the result does not change.
    constexpr int block = 256;
    const std::size_t stride = static_cast<std::size_t>(bins);
    Floats acc_re(static_cast<std::size_t>(count) * stride, 0.0f), acc_im(acc_re.size(), 0.0f);
    for (int k0 = 0; k0 < bins; k0 += block) {
        const int k1 = std::min(bins, k0 + block);
        for (int i = 0; i < count; ++i) {
            const int x = offsets[i];
            float* ar = &acc_re[static_cast<std::size_t>(i) * stride];
            float* ai = &acc_im[static_cast<std::size_t>(i) * stride];
            for (int col = 0; col < tw; ++col) {
                const float* sr = &spectrum_re_[static_cast<std::size_t>(x + col) * stride];
                const float* si = &spectrum_im_[static_cast<std::size_t>(x + col) * stride];
                const float* tr = &t_re[static_cast<std::size_t>(col) * stride];
                const float* ti = &t_im[static_cast<std::size_t>(col) * stride];
                for (int k = k0; k < k1; ++k) {
                    const float re = tr[k] * sr[k] - ti[k] * si[k];
                    const float im = tr[k] * si[k] + ti[k] * sr[k];
                    ar[k] += re;
                    ai[k] += im;
                }
            }
        }
    }

    Block<fftwf_complex> freq(static_cast<std::size_t>(bins));
    Block<float> corr(static_cast<std::size_t>(n_));
    const fftwf_plan inverse = inverse_column_plan(n_, freq.get(), corr.get());
    Array2D out(count, P);
    const float inv_n = 1.0f / static_cast<float>(n_);
    for (int i = 0; i < count; ++i) {
        const int x = offsets[i];
        // The inverse transform overwrites its input, so the bins are copied in for every offset.
        for (int k = 0; k < bins; ++k) {
            freq[k][0] = acc_re[static_cast<std::size_t>(i) * stride + static_cast<std::size_t>(k)];
            freq[k][1] = acc_im[static_cast<std::size_t>(i) * stride + static_cast<std::size_t>(k)];
        }
        fftwf_execute_dft_c2r(inverse, freq.get(), corr.get());
        for (int r = 0; r < P; ++r) {
            const double s1 = ii_(r + th, x + tw) - ii_(r, x + tw) - ii_(r + th, x) + ii_(r, x);
            const double s2 = ii2_(r + th, x + tw) - ii2_(r, x + tw) - ii2_(r + th, x) + ii2_(r, x);
            const double var = s2 - s1 * s1 / area;
            const double value = static_cast<double>(corr[r] * inv_n);
            out(i, r) = score_of(value, c.norm, var, floor);
        }
    }
    return out;
}

Plane::Scratch Plane::scratch() const {
    {
        std::lock_guard lock(spare_mutex_);
        if (!spare_.empty()) {
            Scratch s = std::move(spare_.back());
            spare_.pop_back();
            return s;
        }
    }
    const auto [s0, s1] = shape_;
    return Scratch{Block<double>(static_cast<std::size_t>(s0) * s1),
                   Block<double>(2 * static_cast<std::size_t>(s0) * (s1 / 2 + 1))};
}

Plane::Plane(Array2D arr)
    : arr_(std::move(arr)), rows_(arr_.rows), width_(arr_.cols), shape_(plane_shape(rows_, width_)) {
    ii_ = integral(arr_);
    Array2D sq = arr_;
    for (double& v : sq.v) v = v * v;
    ii2_ = integral(sq);

    const auto [s0, s1] = shape_;
    const std::size_t real_size = static_cast<std::size_t>(s0) * s1;
    Scratch buffers = scratch();
    double* in = buffers.real.get();
    auto* out = reinterpret_cast<fftw_complex*>(buffers.freq.get());
    const fftw_plan plan = plane_forward_plan(s0, s1, in, out);
    std::fill(in, in + real_size, 0.0);
    for (int r = 0; r < rows_; ++r)
        std::copy_n(&arr_.v[static_cast<std::size_t>(r) * width_], width_, in + static_cast<std::size_t>(r) * s1);
    fftw_execute_dft_r2c(plan, in, out);
    spectrum_.resize(static_cast<std::size_t>(s0) * (s1 / 2 + 1));
    for (std::size_t i = 0; i < spectrum_.size(); ++i) spectrum_[i] = {out[i][0], out[i][1]};
    spare_.push_back(std::move(buffers));
}

Array2D Plane::scan(const Array2D& tmpl) const {
    const int th = tmpl.rows, tw = tmpl.cols;
    if (th > rows_ || tw > width_) return Array2D();
    const Centred c = centre(tmpl);
    const int out_rows = rows_ - th + 1, out_cols = width_ - tw + 1;
    if (is_flat(c.norm, th, tw)) return Array2D(out_rows, out_cols);

    const auto [s0, s1] = shape_;
    const int half = s1 / 2 + 1;
    const std::size_t real_size = static_cast<std::size_t>(s0) * s1;
    const std::size_t freq_size = static_cast<std::size_t>(s0) * half;
    struct Borrowed {
        const Plane& plane;
        Scratch s;
        ~Borrowed() {
            std::lock_guard lock(plane.spare_mutex_);
            plane.spare_.push_back(std::move(s));
        }
    } borrowed{*this, scratch()};
    double* real = borrowed.s.real.get();
    auto* freq = reinterpret_cast<fftw_complex*>(borrowed.s.freq.get());
    const fftw_plan forward = plane_forward_plan(s0, s1, real, freq);
    const fftw_plan inverse = plane_inverse_plan(s0, s1, freq, real);
    // Correlation as convolution with the template reversed in both directions.
    std::fill(real, real + real_size, 0.0);
    for (int i = 0; i < th; ++i)
        for (int j = 0; j < tw; ++j) real[static_cast<std::size_t>(i) * s1 + j] = c.t(th - 1 - i, tw - 1 - j);
    fftw_execute_dft_r2c(forward, real, freq);
    for (std::size_t i = 0; i < freq_size; ++i) {
        const std::complex<double> z = spectrum_[i] * std::complex<double>(freq[i][0], freq[i][1]);
        freq[i][0] = z.real();
        freq[i][1] = z.imag();
    }
    fftw_execute_dft_c2r(inverse, freq, real);
    const double scale = 1.0 / (static_cast<double>(s0) * s1);

    const int area = th * tw;
    const double floor = contrast_floor(area, c.norm);
    Array2D out(out_rows, out_cols);
    for (int y = 0; y < out_rows; ++y) {
        for (int x = 0; x < out_cols; ++x) {
            const double s1v = ii_(y + th, x + tw) - ii_(y, x + tw) - ii_(y + th, x) + ii_(y, x);
            const double s2v = ii2_(y + th, x + tw) - ii2_(y, x + tw) - ii2_(y + th, x) + ii2_(y, x);
            const double var = s2v - s1v * s1v / area;
            const double corr = real[static_cast<std::size_t>(y + th - 1) * s1 + (x + tw - 1)] * scale;
            out(y, x) = score_of(corr, c.norm, var, floor);
        }
    }
    return out;
}

std::pair<int, int> first_max(const Array2D& a) {
    const auto it = std::max_element(a.v.begin(), a.v.end());
    const int i = static_cast<int>(it - a.v.begin());
    return {i / a.cols, i % a.cols};
}

}  // namespace kelvo::panel_match
