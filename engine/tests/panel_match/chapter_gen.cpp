#include "chapter_gen.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <random>
#include <stdexcept>
#include <unistd.h>

#include "imaging/codec.hpp"
#include "imaging/resample.hpp"

namespace kelvo::panel_match::testkit {
namespace fs = std::filesystem;
using imaging::Image;

namespace {

std::uint32_t mix(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    std::uint32_t h = a * 0x9E3779B1u ^ (b + 0x7F4A7C15u) * 0x85EBCA77u ^ (c + 0x165667B1u) * 0xC2B2AE3Du;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    h *= 0x297A2D39u;
    h ^= h >> 15;
    return h;
}

double lattice(int ix, int iy, std::uint32_t salt) {
    return mix(static_cast<std::uint32_t>(ix), static_cast<std::uint32_t>(iy), salt) / 4294967296.0;
}

// Value noise: random values on a square lattice of `cell` pixels, blended smoothly between them.
double value_noise(double x, double y, int cell, std::uint32_t salt) {
    const double fx = x / cell, fy = y / cell;
    const int ix = static_cast<int>(std::floor(fx)), iy = static_cast<int>(std::floor(fy));
    double tx = fx - ix, ty = fy - iy;
    tx = tx * tx * (3 - 2 * tx);
    ty = ty * ty * (3 - 2 * ty);
    const double a = lattice(ix, iy, salt), b = lattice(ix + 1, iy, salt);
    const double c = lattice(ix, iy + 1, salt), d = lattice(ix + 1, iy + 1, salt);
    return (a + (b - a) * tx) + ((c + (d - c) * tx) - (a + (b - a) * tx)) * ty;
}

// The texture of the whole strip at strip pixel (x, y): several octaves of noise, hard-edged cells and a
// slowly changing tint, so any window is distinct at every scale the matcher looks at.
std::array<std::uint8_t, 3> texel(int x, int y, std::uint32_t seed) {
    static constexpr int cells[] = {240, 120, 60, 30, 15, 7};
    static constexpr double weights[] = {0.30, 0.24, 0.18, 0.12, 0.09, 0.07};
    double v = 0;
    for (int k = 0; k < 6; ++k) v += weights[k] * value_noise(x, y, cells[k], seed * 31 + k);
    // Hard edges: cells of 90 pixels, a third of them inked darker.
    if (lattice(x / 90, y / 90, seed * 31 + 17) < 0.33) v *= 0.55;
    // Grain at the pixel scale, as inked and screened artwork has, so no stretch of a page reads as flat fill.
    const double grain = static_cast<int>(mix(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), seed) & 31u) - 16;
    const double base = 40 + 134 * std::clamp((v - 0.15) / 0.7, 0.0, 1.0) + grain;
    const double t1 = value_noise(x, y, 400, seed * 31 + 23), t2 = value_noise(x, y, 400, seed * 31 + 29);
    return {static_cast<std::uint8_t>(base + 30 * t1), static_cast<std::uint8_t>(base + 10),
            static_cast<std::uint8_t>(base + 30 * t2)};
}

constexpr std::uint8_t kGutter = 250;

Image render(int x0, int y0, int x1, int y1, std::uint32_t seed) {
    Image img(x1 - x0, y1 - y0, 3);
    for (int y = y0; y < y1; ++y) {
        std::uint8_t* row = img.row(y - y0);
        for (int x = x0; x < x1; ++x) {
            const auto t = texel(x, y, seed);
            std::copy(t.begin(), t.end(), row + (x - x0) * 3);
        }
    }
    return img;
}

void write_bytes(const std::vector<std::uint8_t>& bytes, const fs::path& path) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

TempDir::TempDir() {
    static std::atomic<int> counter{0};
    path_ = fs::temp_directory_path() /
            ("kelvo-pm-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
             std::to_string(std::random_device{}()));
    fs::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

Image textured_page(int width, int height, std::uint32_t seed) { return render(0, 0, width, height, seed); }

void write_png(const Image& image, const fs::path& path) { write_bytes(imaging::encode_png(image), path); }
void write_jpeg(const Image& image, const fs::path& path, int quality) {
    write_bytes(imaging::encode_jpeg(image, quality), path);
}

Chapter generate_chapter(const fs::path& folder, const ChapterOptions& o) {
    fs::create_directories(folder);
    Chapter ch;
    ch.strip_width = o.page_width;
    const int W = o.page_width, H = o.page_height;
    // Ground-truth boxes in strip pixels, in reading order: each page holds panels_per_page bands with
    // gutters between them, some narrower than the page.
    std::mt19937 rng(o.seed * 7919u + 11u);
    struct Cut {
        std::array<int, 4> box;  // x0, y0, x1, y1 in strip pixels
        Variant variant;
        int art_margin = 0;  // the page's artwork reaches this far beyond the box
    };
    std::vector<Cut> cuts;
    // Box edges on a grid of W / 32 pixels (four fine columns), so the true places fall on whole fine rows
    // and columns and the expected positions carry no rounding of their own.
    const int grid = std::max(1, W / 32);
    auto snap = [&](int v) { return (v + grid / 2) / grid * grid; };
    const int total = o.panels > 0 ? o.panels : 2 * o.pages;
    for (int p = 0; p < o.pages; ++p) {
        const int per = total / o.pages + (p < total % o.pages ? 1 : 0);
        if (per == 0) continue;
        const int band = H / per;
        for (int k = 0; k < per; ++k) {
            const int y0 = p * H + k * band + band / 12 + static_cast<int>(rng() % (band / 16 + 1));
            const int y1 = p * H + (k + 1) * band - band / 12 - static_cast<int>(rng() % (band / 16 + 1));
            // Most panels span the page; some are narrower, placed anywhere across it.
            const bool narrow = rng() % 3 == 0;
            const int x0 = narrow ? W / 10 + static_cast<int>(rng() % (W / 5)) : 0;
            const int x1 = narrow ? x0 + W / 2 + static_cast<int>(rng() % (W / 8)) : W;
            cuts.push_back({{snap(x0), snap(y0), snap(x1), snap(y1)}, Variant::plain});
        }
    }
    const int n = static_cast<int>(cuts.size());
    if (o.variants && n >= 10) {
        cuts[1].variant = Variant::upscaled_1_5;
        cuts[2].variant = Variant::upscaled_2;
        // A narrow panel cut tightly out of a larger illustration and exported inside a plain frame: the
        // page shows artwork where the panel shows the frame, so only the content inside it matches.
        cuts[3].variant = Variant::flat_border;
        cuts[3].art_margin = std::max(8, W / 16);
        cuts[3].box[0] = snap(W / 8);
        cuts[3].box[2] = snap(W * 5 / 8);
        cuts[4].variant = Variant::jpeg;
    }
    if (o.rescue_case && o.pages >= 2) {
        // A wide panel straddling the boundary between two pages, exported at 0.6 times the page
        // resolution: every width the coarse search tries is at least a third off, so only the rescue
        // pass's zoom search finds it.
        const int y_mid = (o.pages / 2) * H;
        const std::array<int, 4> wide{snap(W / 8), snap(y_mid - H / 5), snap(W - W / 8), snap(y_mid + H / 6)};
        std::erase_if(cuts, [&](const Cut& c) { return c.box[1] < wide[3] && c.box[3] > wide[1]; });
        cuts.push_back({wide, Variant::rescue});
    }
    if ((o.variants && n >= 10) || o.rescue_case) {
        std::stable_sort(cuts.begin(), cuts.end(), [](const Cut& a, const Cut& b) { return a.box[1] < b.box[1]; });
    }

    // Pages: artwork inside the panel boxes, flat gutters between and beside them.
    for (int i = 0; i < o.pages; ++i) {
        Image page(W, H, 3, kGutter);
        for (const Cut& c : cuts) {
            const int m = c.art_margin;
            const int x0 = std::max(0, c.box[0] - m), x1 = std::min(W, c.box[2] + m);
            const int y0 = std::max(c.box[1] - m, i * H), y1 = std::min(c.box[3] + m, (i + 1) * H);
            if (y1 <= y0) continue;
            imaging::paste(page, render(x0, y0, x1, y1, o.seed), x0, y0 - i * H);
        }
        const fs::path path = folder / ("page_" + std::to_string(i + 1) + ".png");
        write_png(page, path);
        ch.pages.push_back(PageInfo{"page-" + std::to_string(i + 1), path.string(), W, H});
    }

    auto truth_of = [&](const std::array<int, 4>& b) {
        return std::array<double, 4>{double(b[1]), double(b[3]), double(b[0]), double(b[2])};
    };
    int counter = 0;
    auto add_panel = [&](const Image& img, Variant variant, const std::array<int, 4>& box, int page, bool jpeg) {
        const fs::path path = folder / ("panel_" + std::to_string(++counter) + (jpeg ? ".jpg" : ".png"));
        if (jpeg) write_jpeg(img, path, 80);
        else write_png(img, path);
        ch.panels.push_back(GeneratedPanel{path.string(), variant, page, box, truth_of(box)});
    };

    for (const Cut& c : cuts) {
        const auto& b = c.box;
        Image img = render(b[0], b[1], b[2], b[3], o.seed);
        const int page = std::min(o.pages - 1, ((b[1] + b[3]) / 2) / H);
        switch (c.variant) {
            case Variant::upscaled_1_5:
                img = imaging::resize(img, img.width * 3 / 2, img.height * 3 / 2, imaging::Filter::lanczos);
                break;
            case Variant::upscaled_2:
                img = imaging::resize(img, img.width * 2, img.height * 2, imaging::Filter::lanczos);
                break;
            case Variant::rescue:
                img = imaging::resize(img, img.width * 6 / 10, img.height * 6 / 10, imaging::Filter::box);
                break;
            case Variant::flat_border: {
                const int m = std::max(12, img.width / 12);
                // Mid grey, near the artwork's mean level, so the frame itself adds little structure.
                Image framed(img.width + 2 * m, img.height + 2 * m, 3, 128);
                imaging::paste(framed, img, m, m);
                img = std::move(framed);
                break;
            }
            default: break;
        }
        add_panel(img, c.variant, b, page, c.variant == Variant::jpeg);
    }

    if (o.variants && n >= 10) {
        // A copy of a placed panel with its colours shifted but its grey structure kept.
        const std::size_t src = ch.panels.size() / 3;
        const auto b = ch.panels[src].box;
        Image shifted = render(b[0], b[1], b[2], b[3], o.seed);
        for (std::size_t i = 0; i < shifted.data.size(); i += 3) {
            shifted.data[i] = static_cast<std::uint8_t>(std::min(255, shifted.data[i] + 35));
            shifted.data[i + 2] = static_cast<std::uint8_t>(std::max(0, shifted.data[i + 2] - 35));
        }
        const fs::path spath = folder / "panel_shifted.png";
        write_png(shifted, spath);
        ch.panels.insert(ch.panels.begin() + static_cast<std::ptrdiff_t>(src) + 1,
                         GeneratedPanel{spath.string(), Variant::colour_shifted, -1, b, truth_of(b)});

        // Artwork from another chapter entirely.
        const fs::path npath = folder / "panel_elsewhere.png";
        write_png(render(0, 0, W * 3 / 4, H / 3, o.seed + 1000), npath);
        ch.panels.insert(ch.panels.begin() + static_cast<std::ptrdiff_t>(ch.panels.size() * 2 / 3),
                         GeneratedPanel{npath.string(), Variant::on_no_page, -1, {}, {}});

        // Two neighbours listed in the wrong order; the later one on the strip is marked.
        const std::size_t a = ch.panels.size() - 3;
        std::swap(ch.panels[a], ch.panels[a + 1]);
        if (ch.panels[a].variant == Variant::plain) ch.panels[a].variant = Variant::out_of_order;
    }
    return ch;
}

}  // namespace kelvo::panel_match::testkit
