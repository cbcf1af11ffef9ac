// The full verification of a generated 1 GiB Kokoro runtime (manifest digest, then every file's size and
// SHA-256) against `sha256sum` of the same files, timed in the same run.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "kokoro_setup/kokoro_setup.hpp"
#include "process/process.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace kokoro = kelvo::kokoro_setup;

constexpr int FILES = 16;
constexpr std::size_t FILE_BYTES = 64u << 20;  // 16 x 64 MiB = 1 GiB

struct Runtime {
    kelvo::testing::TempDir dir{"kelvo-bench-kokoro"};
    fs::path root = dir.path() / "kokoro-1.0.0";
    std::vector<std::string> files;

    Runtime() {
        fs::create_directories(root / "voices");
        std::mt19937_64 random(42);
        std::vector<std::uint64_t> block(FILE_BYTES / 8);
        for (int i = 0; i < FILES; ++i) {
            for (auto& w : block) w = random();
            const std::string name = "voices/part" + std::to_string(i) + ".bin";
            std::ofstream(root / name, std::ios::binary)
                .write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(FILE_BYTES));
            files.push_back((root / name).string());
        }
        nlohmann::ordered_json manifest;
        for (int i = 0; i < FILES; ++i) {
            const std::string name = "voices/part" + std::to_string(i) + ".bin";
            manifest["files"][name] = {{"size", FILE_BYTES}, {"sha256", kokoro::_hash(root / name)}};
        }
        manifest["voices"] = {"af_heart"};
        std::ofstream(root / "runtime-manifest.json") << manifest.dump();
        ::setenv("KELVO_KOKORO_MANIFEST_SHA256", kokoro::_hash(root / "runtime-manifest.json").c_str(), 1);
    }
};

Runtime& runtime() {
    static Runtime r;
    return r;
}

void BM_VerifyFull(benchmark::State& state) {
    Runtime& r = runtime();
    for (auto _ : state) benchmark::DoNotOptimize(kokoro::verify(r.root, true));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(FILES * FILE_BYTES));
}

void BM_Sha256sum(benchmark::State& state) {
    Runtime& r = runtime();
    std::vector<std::string> argv{kelvo::process::find_program("sha256sum").value().string()};
    argv.insert(argv.end(), r.files.begin(), r.files.end());
    for (auto _ : state) benchmark::DoNotOptimize(kelvo::process::run(argv));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(FILES * FILE_BYTES));
}

}  // namespace

BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_VerifyFull)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
