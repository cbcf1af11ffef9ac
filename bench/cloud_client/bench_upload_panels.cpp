// The panel upload of a chapter that fits no pass: 200 noise PNGs of 1600 x 2400, re-encoded four times
// ((1100, 90), (1100, 80), (900, 80), (768, 80)) before the 413. Anchor, in the same run: Debian's python3-pil
// doing the first pass alone on the same files (EXIF transpose, RGB, LANCZOS thumbnail, JPEG quality 90 with
// optimize, Base64). Target: each of our passes at most half the anchor's time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "async/pools.hpp"
#include "cloud_client/cloud_client.hpp"
#include "errors/errors.hpp"
#include "imaging/codec.hpp"

namespace {

namespace fs = std::filesystem;
constexpr int kPanels = 200;

struct Chapter {
    fs::path dir;
    std::vector<fs::path> files;
};

// Written once per run (about 2.3 GB of PNG), in parallel, and removed at exit.
const Chapter& chapter() {
    static const Chapter made = [] {
        Chapter c;
        char tmpl[] = "/tmp/kelvo-bench-upload-XXXXXX";
        c.dir = ::mkdtemp(tmpl);
        for (int i = 0; i < kPanels; ++i) c.files.push_back(c.dir / ("panel" + std::to_string(i) + ".png"));
        std::vector<std::thread> writers;
        const unsigned threads = kelvo::async::cpu_pool_size();
        for (unsigned t = 0; t < threads; ++t) {
            writers.emplace_back([&c, t, threads] {
                for (std::size_t i = t; i < c.files.size(); i += threads) {
                    kelvo::imaging::Image image(1600, 2400, 3);
                    std::mt19937 random(static_cast<unsigned>(i));
                    for (auto& sample : image.data) sample = static_cast<std::uint8_t>(random());
                    const auto png = kelvo::imaging::encode_png(image);
                    std::ofstream(c.files[i], std::ios::binary).write(reinterpret_cast<const char*>(png.data()), png.size());
                }
            });
        }
        for (auto& w : writers) w.join();
        std::atexit([] { fs::remove_all(chapter().dir); });
        return c;
    }();
    return made;
}

void BM_UploadPanelsAllFourPasses(benchmark::State& state) {
    const Chapter& c = chapter();
    nlohmann::ordered_json panels = nlohmann::ordered_json::array();
    for (const auto& file : c.files) panels.push_back({{"file_path", file.string()}});
    double wall_s = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        boost::asio::io_context loop;
        auto done = boost::asio::co_spawn(loop, kelvo::cloud_client::upload_panels(panels, kelvo::async::cpu_pool()),
                                          boost::asio::use_future);
        loop.run();
        try {
            done.get();
            state.SkipWithError("the noise chapter fitted a pass");
        } catch (const kelvo::HttpError& e) {
            if (e.status() != 413) state.SkipWithError(e.detail().c_str());
        }
        wall_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["per_pass_s"] = wall_s / (static_cast<double>(state.iterations()) * 4.0);
    state.counters["threads"] = kelvo::async::cpu_pool_size();
}

void BM_PillowFirstPassAnchor(benchmark::State& state) {
    const Chapter& c = chapter();
    const fs::path script = c.dir / "anchor.py";
    std::ofstream(script) << "import base64, io, sys, time\n"
                             "from PIL import Image, ImageOps\n"
                             "files = sys.argv[1:]\n"
                             "t = time.perf_counter()\n"
                             "for path in files:\n"
                             "    with Image.open(path) as img:\n"
                             "        img = ImageOps.exif_transpose(img).convert('RGB')\n"
                             "        img.thumbnail((1100, 1100), Image.LANCZOS)\n"
                             "        out = io.BytesIO()\n"
                             "        img.save(out, 'JPEG', quality=90, optimize=True)\n"
                             "        base64.b64encode(out.getvalue())\n"
                             "print(time.perf_counter() - t)\n";
    // Debian's interpreter, where python3-pil is installed (a python3 earlier on the search path may lack it).
    std::string cmd = "/usr/bin/python3 " + script.string();
    for (const auto& file : c.files) cmd += " " + file.string();
    for (auto _ : state) {
        FILE* p = ::popen(cmd.c_str(), "r");
        double seconds = -1;
        if (!p || std::fscanf(p, "%lf", &seconds) != 1) state.SkipWithError("python3 with PIL failed");
        if (p) ::pclose(p);
        state.SetIterationTime(seconds);
    }
}

}  // namespace

BENCHMARK(BM_PillowFirstPassAnchor)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(2);
BENCHMARK(BM_UploadPanelsAllFourPasses)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);

BENCHMARK_MAIN();
