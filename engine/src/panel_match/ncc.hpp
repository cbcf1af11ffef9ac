#pragma once
// Normalised cross-correlation of a template against every same-sized window of a grey picture, by FFT
// for the correlation sums and summed-area tables for the window statistics. Two kernels share one score:
// Resolution scans a tall strip at chosen column offsets with a column-wise transform (spectra held in
// single precision); Plane scans a small picture at every position with a 2-D transform (double precision).

#include <complex>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "imaging/image.hpp"
#include "panel_match/buffers.hpp"

namespace kelvo::panel_match {

/// A dense row-major 2-D array of doubles, indexed (row, column).
struct Array2D {
    int rows = 0;
    int cols = 0;
    std::vector<double, Pooled<double>> v;

    Array2D() = default;
    Array2D(int rows, int cols, double fill = 0.0)
        : rows(rows), cols(cols), v(static_cast<std::size_t>(rows) * cols, fill) {}
    double& operator()(int r, int c) { return v[static_cast<std::size_t>(r) * cols + c]; }
    double operator()(int r, int c) const { return v[static_cast<std::size_t>(r) * cols + c]; }
    std::size_t size() const noexcept { return v.size(); }
    bool empty() const noexcept { return v.empty(); }

    /// The grey levels of an 8-bit single-channel image.
    static Array2D from_grey(const imaging::Image& grey);
    /// Rows [row0, row1) of an 8-bit single-channel image.
    static Array2D from_grey_rows(const imaging::Image& grey, int row0, int row1);
};

/// (row, column) of the first greatest element in row-major order. `a` must not be empty.
std::pair<int, int> first_max(const Array2D& a);

/// Summed-area table: (R + 1) × (W + 1), T[i][j] = sum of arr[a][b] for a < i, b < j.
Array2D integral(const Array2D& arr);

/// Every th × tw window sum of the picture whose summed-area table is `table`: (R − th + 1) × (W − tw + 1).
Array2D box_sums(const Array2D& table, int th, int tw);

/// Transform lengths, exposed for tests.
int column_transform_length(int rows);           // smallest power of two ≥ rows, at least 8
std::pair<int, int> plane_shape(int rows, int cols);  // smallest sizes ≥ rows and ≥ cols with factors 2, 3, 5, 7

/// A tall grey picture scanned at chosen column offsets. Its column spectrum is computed on the first
/// scan that needs it and reused by every later scan. Several threads may scan one picture at once.
class Resolution {
public:
    explicit Resolution(Array2D arr);
    Resolution(const Resolution&) = delete;
    Resolution& operator=(const Resolution&) = delete;

    /// Scores of `tmpl` (th × tw) with its top-left corner at every row r where it fits and each column
    /// of `offsets` (0 ≤ x ≤ W − tw): one row per offset, R − th + 1 columns, every value in [−1, 1].
    /// Zeros for a flat template; no columns when the template is taller than the picture.
    Array2D scan(const Array2D& tmpl, const std::vector<int>& offsets);

    int rows() const noexcept { return rows_; }
    int width() const noexcept { return width_; }
    int transform_length() const noexcept { return n_; }
    bool has_spectrum() const noexcept { return !spectrum_re_.empty(); }
    const Array2D& arr() const noexcept { return arr_; }

private:
    Array2D arr_;
    int rows_;
    int width_;
    Array2D ii_;
    Array2D ii2_;
    int n_;
    std::once_flag spectrum_once_;
    // Column spectra, column by column (each column's n/2 + 1 bins contiguous), real and imaginary parts
    // apart, so the per-offset products run along the bins in vector registers.
    std::vector<float, Pooled<float>> spectrum_re_;
    std::vector<float, Pooled<float>> spectrum_im_;
};

/// A small grey picture scanned at every position with a 2-D transform, made once when built. Several
/// threads may scan one picture at once.
class Plane {
public:
    explicit Plane(Array2D arr);
    Plane(const Plane&) = delete;
    Plane& operator=(const Plane&) = delete;

    /// Scores of `tmpl` at every placement wholly inside the picture, (R − th + 1) × (W − tw + 1); an
    /// empty 0 × 0 array when the template is taller or wider than the picture.
    Array2D scan(const Array2D& tmpl) const;

    int rows() const noexcept { return rows_; }
    int width() const noexcept { return width_; }
    std::pair<int, int> shape() const noexcept { return shape_; }

private:
    Array2D arr_;
    int rows_;
    int width_;
    Array2D ii_;
    Array2D ii2_;
    std::pair<int, int> shape_;
    std::vector<std::complex<double>, Pooled<std::complex<double>>> spectrum_;  // S0 × (S1/2 + 1)
    struct Scratch {
        Block<double> real;  // S0 × S1
        Block<double> freq;  // S0 × (S1/2 + 1) complex values, interleaved
    };
    Scratch scratch() const;
    // A window is scanned up to some fifty times; fresh buffers of this size for each scan would cost more
    // in page faults than the transforms themselves. Each scan borrows a set; there are as many as scans
    // ever ran at once.
    mutable std::mutex spare_mutex_;
    mutable std::vector<Scratch> spare_;
};

}  // namespace kelvo::panel_match
