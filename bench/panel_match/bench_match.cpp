// Whole matching runs on generated chapters: CPU time per stage, the time to decode every page and panel of
// the chapter once (measured in the same run), their ratio, and the peak memory of a run in a process of
// its own.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include "chapter_gen.hpp"
#include "imaging/codec.hpp"
#include "imaging/resample.hpp"
#include "panel_match/locate.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace pm = kelvo::panel_match;
// Process CPU time (every thread of this process): the machine is shared, so wall time would mostly
// measure the other programs running beside the benchmark.
struct Clock {
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<Clock, duration>;
    static time_point now() {
        timespec ts{};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
    }
};

struct Case {
    const char* name;
    pm::testkit::ChapterOptions options;
    bool rescue_heavy = false;
};

pm::testkit::ChapterOptions options(int pages, int panels, bool rescue = false) {
    pm::testkit::ChapterOptions o;
    o.pages = pages;
    o.panels = panels;
    o.rescue_case = rescue;
    return o;
}

const Case kCases[] = {
    {"small", options(20, 30)},
    {"medium", options(60, 80)},
    {"large", options(150, 200)},
    {"rescue_heavy", options(30, 45, true), true},
};

struct Input {
    std::vector<pm::PageInfo> pages;
    std::vector<std::string> panels;
};

// Every third plain panel re-exported at 0.6 times its size, like the generator's own rescue panel: no
// width the coarse search tries fits, so the rescue pass has to find them.
void make_rescue_heavy(const fs::path& folder, pm::testkit::Chapter& ch) {
    int k = 0;
    for (auto& panel : ch.panels) {
        if (panel.variant != pm::testkit::Variant::plain || ++k % 3 != 0) continue;
        const auto img = kelvo::imaging::load_rgb(panel.path);
        const fs::path path = folder / ("small_" + fs::path(panel.path).filename().string());
        pm::testkit::write_png(
            kelvo::imaging::resize(img, img.width * 6 / 10, img.height * 6 / 10, kelvo::imaging::Filter::box), path);
        panel.path = path.string();
    }
}

void write_manifest(const fs::path& file, const Input& in) {
    std::ofstream out(file);
    for (const auto& p : in.pages)
        out << "page\t" << p.id << "\t" << p.path << "\t" << p.width << "\t" << p.height << "\n";
    for (const auto& p : in.panels) out << "panel\t" << p << "\n";
}

Input read_manifest(const fs::path& file) {
    Input in;
    std::ifstream f(file);
    std::string kind;
    while (std::getline(f, kind, '\t')) {
        if (kind == "page") {
            pm::PageInfo p;
            std::string w, h;
            std::getline(f, p.id, '\t');
            std::getline(f, p.path, '\t');
            std::getline(f, w, '\t');
            std::getline(f, h);
            p.width = std::stoi(w);
            p.height = std::stoi(h);
            in.pages.push_back(p);
        } else {
            std::string path;
            std::getline(f, path);
            in.panels.push_back(path);
        }
    }
    return in;
}

// Chapters are generated once per process, below one temporary folder.
struct Chapters {
    pm::testkit::TempDir dir;
    std::map<std::string, fs::path> manifests;

    const fs::path& manifest(const Case& c) {
        auto it = manifests.find(c.name);
        if (it != manifests.end()) return it->second;
        const fs::path folder = dir.path() / c.name;
        auto ch = pm::testkit::generate_chapter(folder, c.options);
        if (c.rescue_heavy) make_rescue_heavy(folder, ch);
        Input in{ch.pages, {}};
        for (const auto& p : ch.panels) in.panels.push_back(p.path);
        write_manifest(folder / "manifest.tsv", in);
        return manifests[c.name] = folder / "manifest.tsv";
    }
};

Chapters& chapters() {
    static Chapters c;
    return c;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Runs one match in a fresh process and reads its peak resident size back, so every case's figure is its
// own and not the high-water mark of the cases before it.
double peak_mib(const fs::path& manifest) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string flag = "--peak", arg = manifest.string();
    char* argv[] = {self.data(), flag.data(), arg.data(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    if (rc != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out.empty() ? -1 : std::stod(out);
}

void BM_Match(benchmark::State& state) {
    const Case& c = kCases[state.range(0)];
    const Input in = read_manifest(chapters().manifest(c));
    double decode = 0, strip = 0, search = 0, verify = 0, rescue = 0, total = 0;
    int placed = 0;
    for (auto _ : state) {
        const auto d0 = Clock::now();
        for (const auto& p : in.pages) benchmark::DoNotOptimize(kelvo::imaging::load_rgb(p.path));
        for (const auto& p : in.panels) benchmark::DoNotOptimize(kelvo::imaging::load_rgb(p));
        decode = seconds(Clock::now() - d0);

        // The progress scale marks the stage boundaries: 0.15 after the strip, 0.7 after the search, 0.8
        // after refinement and verification, above that the rescue pass.
        Clock::time_point marks[3];
        const auto t0 = Clock::now();
        std::fill(std::begin(marks), std::end(marks), t0);
        const auto result = pm::locate(in.pages, in.panels, [&](double v) {
            const int stage = v <= 0.15 + 1e-12 ? 0 : v <= 0.7 + 1e-12 ? 1 : v <= 0.8 + 1e-12 ? 2 : 3;
            for (int s = stage; s < 3; ++s) marks[s] = Clock::now();
        });
        const auto t1 = Clock::now();
        strip = seconds(marks[0] - t0);
        search = seconds(marks[1] - marks[0]);
        verify = seconds(marks[2] - marks[1]);
        rescue = seconds(t1 - marks[2]);
        total = seconds(t1 - t0);
        placed = static_cast<int>(
            std::count_if(result.matches.begin(), result.matches.end(), [](const auto& m) { return m.has_value(); }));
    }
    state.counters["decode_s"] = decode;
    state.counters["strip_s"] = strip;
    state.counters["search_s"] = search;
    state.counters["verify_s"] = verify;
    state.counters["rescue_s"] = rescue;
    state.counters["match_s"] = total;
    state.counters["ratio"] = total / decode;
    state.counters["placed"] = placed;
    state.counters["panels"] = static_cast<double>(in.panels.size());
    state.counters["peak_MiB"] = peak_mib(chapters().manifest(c));
    state.SetLabel(c.name);
}

BENCHMARK(BM_Match)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--peak") {
        const Input in = read_manifest(argv[2]);
        pm::locate(in.pages, in.panels);
        // VmHWM belongs to this program's own address space; getrusage's figure would carry over the
        // parent's from before the exec.
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmHWM:", 0) == 0) std::printf("%.1f\n", std::stod(line.substr(6)) / 1024.0);
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
