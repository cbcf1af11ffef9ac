// The script PDF of an 80-line chapter (800×2400 panels, half PNG, half JPEG) against the work it cannot
// avoid, in the same run: decoding each PNG once and compressing its pixels once with zlib at level 6 (the
// JPEGs go into the PDF as they are). Usage: bench_script_pdf [ROUNDS [OUT.pdf]] (OUT keeps the last PDF).
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "export_service/documents.hpp"
#include "imaging/codec.hpp"
#include "imaging/image.hpp"

namespace fs = std::filesystem;
using namespace kelvo;

namespace {

// A panel with the texture of drawn art: soft shapes, ink lines and a little grain.
imaging::Image panel_picture(unsigned seed) {
    imaging::Image image(800, 2400, 3);
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> grain(-6, 6);
    for (int y = 0; y < image.height; ++y) {
        std::uint8_t* row = image.row(y);
        for (int x = 0; x < image.width; ++x) {
            const bool ink = (x + y / 3) % 97 < 3 || (y % 211) < 2;
            for (int c = 0; c < 3; ++c) {
                const double shade = 128 + 90 * std::sin((x * (c + 1) + y * (3 - c)) / (120.0 + seed % 50));
                row[x * 3 + c] = ink ? 20 : static_cast<std::uint8_t>(std::clamp(shade + grain(random), 0.0, 255.0));
            }
        }
    }
    return image;
}

template <class F>
double millis(F&& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

std::vector<std::uint8_t> slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    imaging::ensure_started();
    std::string folder_template = (fs::temp_directory_path() / "kelvo-bench-pdf-XXXXXX").string();
    const fs::path dir = ::mkdtemp(folder_template.data());

    models::Chapter chapter;
    chapter.number = 7;
    std::vector<fs::path> pngs;
    for (int i = 1; i <= 80; ++i) {
        const imaging::Image picture = panel_picture(static_cast<unsigned>(i));
        const bool png = i % 2 == 0;
        const fs::path file = dir / ((png ? "p" : "j") + std::to_string(i) + (png ? ".png" : ".jpg"));
        const auto bytes = png ? imaging::encode_png(picture) : imaging::encode_jpeg(picture, 90);
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        if (png) pngs.push_back(file);
        models::Panel panel;
        panel.order = i;
        panel.file_path = file.string();
        chapter.panels.push_back(panel);
        models::ScriptSegment line;
        line.panel_order = i;
        line.text = "Line " + std::to_string(i) + ": the ferry slips out of the harbour while the lights go out "
                    "one by one along the quay, and nobody on deck looks back.";
        chapter.segments.push_back(line);
    }

    std::vector<double> pdf_times, floor_times;
    std::string pdf_bytes;
    for (int r = 0; r < rounds; ++r) {
        pdf_times.push_back(millis([&] { pdf_bytes = export_service::build_script_pdf("Bench", chapter); }));
        floor_times.push_back(millis([&] {
            for (const fs::path& png : pngs) {
                const imaging::Image pixels = imaging::decode_rgb(slurp(png));
                uLongf size = compressBound(static_cast<uLong>(pixels.data.size()));
                std::vector<Bytef> packed(size);
                compress2(packed.data(), &size, pixels.data.data(), static_cast<uLong>(pixels.data.size()), 6);
            }
        }));
    }
    fs::remove_all(dir);
    if (argc > 2) std::ofstream(argv[2], std::ios::binary) << pdf_bytes;
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double pdf = median(pdf_times), floor = median(floor_times);
    std::printf("script PDF: %.0f ms, %.1f MB\n", pdf, pdf_bytes.size() / 1e6);
    std::printf("decode PNGs + zlib 6: %.0f ms\n", floor);
    std::printf("ratio: %.2fx\n", pdf / floor);
    return 0;
}
