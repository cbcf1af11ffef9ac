// copy_export_to of a large export against `cp` of it into the same folder (alone, and followed by `sync` as
// a durable copy must be), in one run, alternating.
// Usage: bench_copy_export [folder] [MiB] [rounds]   (defaults: the temporary folder, 1024, 3)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "export/save_export.hpp"

namespace fs = std::filesystem;

namespace {

double seconds_of(const std::function<void()>& work) {
    auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
    const long mib = argc > 2 ? std::atol(argv[2]) : 1024;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    std::string pattern = (base / "kelvo-copy-bench-XXXXXX").string();
    fs::path folder = ::mkdtemp(pattern.data());
    const fs::path source = folder / "vaduz_0123456789ab.mp4";
    {
        std::ofstream out(source, std::ios::binary);
        std::vector<char> block(1 << 20);
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
        for (long i = 0; i < mib; ++i) {
            block[0] = static_cast<char>(i);
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    ::sync();
    double ours = 0, cp = 0, cp_only = 0;
    for (int round = 0; round < rounds; ++round) {
        fs::remove(folder / "ours.mp4");
        fs::remove(folder / "cp.mp4");
        fs::remove(folder / "plain.mp4");
        const std::string plain = "cp '" + source.string() + "' '" + (folder / "plain.mp4").string() + "'";
        cp_only += seconds_of([&] {
            if (std::system(plain.c_str()) != 0) std::exit(1);
        });
        ::sync();
        ours += seconds_of([&] {
            if (auto error = kelvo::shell::exports::copy_export_to(source, folder / "ours.mp4")) {
                std::fprintf(stderr, "copy failed: %s\n", error->c_str());
                std::exit(1);
            }
        });
        // cp does not flush; the same run with sync after it is what a durable copy costs.
        const std::string command = "cp '" + source.string() + "' '" + (folder / "cp.mp4").string() + "' && sync -f '" +
                                    (folder / "cp.mp4").string() + "'";
        cp += seconds_of([&] {
            if (std::system(command.c_str()) != 0) std::exit(1);
        });
    }
    std::printf("file %ld MiB in %s, %d rounds\n", mib, folder.c_str(), rounds);
    std::printf("copy_export_to: %.3f s per copy (%.0f MiB/s)\n", ours / rounds, mib / (ours / rounds));
    std::printf("cp + sync:      %.3f s per copy (%.0f MiB/s)\n", cp / rounds, mib / (cp / rounds));
    std::printf("cp alone:       %.3f s per copy (%.0f MiB/s)\n", cp_only / rounds, mib / (cp_only / rounds));
    std::printf("ratio to cp + sync: %.2f, to cp alone: %.2f\n", ours / cp, ours / cp_only);
    fs::remove_all(folder);
    return 0;
}
