// Whole matching runs on generated chapters, each matched with one thread and with every core in the same
// run: wall time, the wall time of each stage with every core, the time to decode every page and panel of
// the chapter once on one thread, the ratio of the all-core match to that decode, whether both runs gave
// the same result and progress; and, from matches in processes of their own, the CPU time of one thread
// and of every core, the peak memory of an all-core run, and the CPU time of one-thread matches run in as
// many processes at once as there are cores (what the loaded machine alone adds).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "chapter_gen.hpp"
#include "httpd/server.hpp"
#include "imaging/codec.hpp"
#include "imaging/resample.hpp"
#include "panel_match/locate.hpp"
#include "support/engine_process.hpp"
#include "sys/machine.hpp"
#include "text/dumps.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace pm = kelvo::panel_match;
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

// The case's chapter written below `parent`; returns its manifest.
fs::path write_chapter(const fs::path& parent, const Case& c) {
    const fs::path folder = parent / c.name;
    auto ch = pm::testkit::generate_chapter(folder, c.options);
    if (c.rescue_heavy) make_rescue_heavy(folder, ch);
    Input in{ch.pages, {}};
    for (const auto& p : ch.panels) in.panels.push_back(p.path);
    write_manifest(folder / "manifest.tsv", in);
    return folder / "manifest.tsv";
}

// Chapters are generated once per process, below one temporary folder.
struct Chapters {
    pm::testkit::TempDir dir;
    std::map<std::string, fs::path> manifests;

    const fs::path& manifest(const Case& c) {
        auto it = manifests.find(c.name);
        if (it != manifests.end()) return it->second;
        return manifests[c.name] = write_chapter(dir.path(), c);
    }
};

Chapters& chapters() {
    static Chapters c;
    return c;
}

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

unsigned all_cores() { return kelvo::sys::usable_cores(); }

// One match in a fresh process (a heap, FFTW plans and page cache of its own, none left by an earlier run):
// its CPU seconds and peak resident size.
struct Fresh {
    double cpu = -1, peak_mib = -1;
};

// A fresh process matching the chapter, started; collect() waits for it.
struct Child {
    pid_t pid = -1;
    int out = -1;  // read end of its standard output
};

Child start_fresh(const fs::path& manifest, unsigned threads) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string flag = "--peak", arg = manifest.string(), count = std::to_string(threads);
    char* argv[] = {self.data(), flag.data(), arg.data(), count.data(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return {};
    }
    return Child{pid, fds[0]};
}

Fresh collect(const Child& child) {
    if (child.pid < 0) return {};
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(child.out, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(child.out);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    Fresh f;
    if (std::sscanf(out.c_str(), "%lf %lf", &f.peak_mib, &f.cpu) != 2) return {};
    return f;
}

Fresh fresh_run(const fs::path& manifest, unsigned threads) { return collect(start_fresh(manifest, threads)); }

// What the machine itself adds when every core is busy: as many one-thread matches as cores, in processes of
// their own that share nothing, all at once; their mean CPU seconds. Against one such match alone, this is
// the extra CPU time that no division of the work among threads can avoid on this machine (shared caches,
// memory bandwidth, clock speed under load, a hypervisor's costs).
double all_cores_apart_cpu(const fs::path& manifest, unsigned cores) {
    std::vector<Child> children;
    for (unsigned i = 0; i < cores; ++i) children.push_back(start_fresh(manifest, 1));
    double sum = 0;
    for (const Child& c : children) sum += collect(c).cpu;
    return sum / cores;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One whole match: wall seconds, the wall time of each stage, and what the caller sees.
struct Run {
    double wall = 0;
    double stages[4] = {0, 0, 0, 0};  // strip, panels and search, refinement and verification, rescue
    std::string result;
    std::vector<double> progress;
    int placed = 0;
};

Run run_match(const Input& in, const pm::Threads& threads) {
    Run run;
    // The progress scale marks the stage boundaries: 0.15 after the strip, 0.7 after the search, 0.8 after
    // refinement and verification, above that the rescue pass.
    std::chrono::steady_clock::time_point marks[3];
    const auto t0 = std::chrono::steady_clock::now();
    std::fill(std::begin(marks), std::end(marks), t0);
    const auto result = pm::match_chapter(
        in.pages, in.panels,
        [&](double v) {
            run.progress.push_back(v);
            const int stage = v <= 0.15 + 1e-12 ? 0 : v <= 0.7 + 1e-12 ? 1 : v <= 0.8 + 1e-12 ? 2 : 3;
            for (int s = stage; s < 3; ++s) marks[s] = std::chrono::steady_clock::now();
        },
        threads);
    const auto t1 = std::chrono::steady_clock::now();
    run.wall = seconds(t1 - t0);
    run.stages[0] = seconds(marks[0] - t0);
    run.stages[1] = seconds(marks[1] - marks[0]);
    run.stages[2] = seconds(marks[2] - marks[1]);
    run.stages[3] = seconds(t1 - marks[2]);
    run.result = kelvo::text::dumps(pm::to_json(result));
    run.placed = static_cast<int>(
        std::count_if(result.matches.begin(), result.matches.end(), [](const auto& m) { return m.has_value(); }));
    return run;
}

// Decoding every page and panel file of the chapter once, on one thread: the time a user waits anyway.
double decode_once(const Input& in) {
    const auto d0 = std::chrono::steady_clock::now();
    for (const auto& p : in.pages) benchmark::DoNotOptimize(kelvo::imaging::load_rgb(p.path));
    for (const auto& p : in.panels) benchmark::DoNotOptimize(kelvo::imaging::load_rgb(p));
    return seconds(std::chrono::steady_clock::now() - d0);
}

void BM_Match(benchmark::State& state) {
    const Case& c = kCases[state.range(0)];
    const Input in = read_manifest(chapters().manifest(c));
    const unsigned cores = all_cores();
    double decode = 0;
    Run one, all;
    for (auto _ : state) {
        decode = decode_once(in);
        one = run_match(in, pm::Threads::own(1));
        all = run_match(in, pm::Threads::own(cores));
    }
    // CPU time from fresh processes, one thread and every core alternately, three of each (median): in one
    // process the later run would find the heap, the FFTW plans and the caches the earlier one left.
    std::vector<double> one_cpu, all_cpu;
    double peak = 0;
    for (int round = 0; round < 3; ++round) {
        one_cpu.push_back(fresh_run(chapters().manifest(c), 1).cpu);
        const Fresh f = fresh_run(chapters().manifest(c), cores);
        all_cpu.push_back(f.cpu);
        peak = std::max(peak, f.peak_mib);
    }
    state.counters["decode_s"] = decode;
    state.counters["one_s"] = one.wall;
    state.counters["all_s"] = all.wall;
    state.counters["ratio"] = all.wall / decode;
    state.counters["speedup"] = one.wall / all.wall;
    state.counters["one_cpu_s"] = median(one_cpu);
    state.counters["all_cpu_s"] = median(all_cpu);
    state.counters["cpu_over_%"] = (median(all_cpu) / median(one_cpu) - 1.0) * 100.0;
    const double apart = all_cores_apart_cpu(chapters().manifest(c), cores);
    state.counters["apart_cpu_s"] = apart;
    state.counters["apart_over_%"] = (apart / median(one_cpu) - 1.0) * 100.0;
    state.counters["strip_s"] = all.stages[0];
    state.counters["search_s"] = all.stages[1];
    state.counters["verify_s"] = all.stages[2];
    state.counters["rescue_s"] = all.stages[3];
    state.counters["same"] = one.result == all.result && one.progress == all.progress;
    state.counters["placed"] = all.placed;
    state.counters["panels"] = static_cast<double>(in.panels.size());
    state.counters["threads"] = cores;
    state.counters["peak_MiB"] = peak;
    state.SetLabel(c.name);
}

BENCHMARK(BM_Match)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A request on a connection of its own; the answer's body, or an exception unless it answered 200.
std::string round_trip(int port, const std::string& method, const std::string& target) {
    const int fd = kelvo::bench::connect_to(port);
    if (fd < 0) throw std::runtime_error("the engine refused a connection");
    const std::string request =
        method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        ::close(fd);
        throw std::runtime_error("the request could not be sent");
    }
    std::string answer;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    const auto at = answer.find("\r\n\r\n");
    if (!answer.starts_with("HTTP/1.1 200") || at == std::string::npos) throw std::runtime_error(answer.substr(0, 300));
    return answer.substr(at + 4);
}

// The large chapter as a stored project, written before the engine starts.
void write_project(const fs::path& data_dir, const Input& in) {
    using Json = nlohmann::ordered_json;
    Json chapter{{"id", "c"}, {"number", 1}, {"panels", Json::array()}, {"raw_pages", Json::array()}};
    int order = 0;
    for (const auto& page : in.pages)
        chapter["raw_pages"].push_back({{"id", page.id}, {"order", ++order}, {"filename", "g"}, {"path", "/g"},
                                        {"file_path", page.path}, {"width", page.width}, {"height", page.height}});
    order = 0;
    for (const auto& path : in.panels) {
        ++order;
        chapter["panels"].push_back({{"id", "panel" + std::to_string(order)}, {"order", order}, {"filename", "p"},
                                     {"path", "/p"}, {"file_path", path}});
    }
    fs::create_directories(data_dir);
    std::ofstream(data_dir / "projects.json")
        << Json{{"p", {{"id", "p"}, {"title", "Bench"}, {"chapters", Json::array({chapter})}}}}.dump(2);
}

// GET /api/ every 5 ms on one keep-alive connection while the engine matches the large chapter on its CPU
// pool; the front end's 2-second poll of the project tells when the match has ended.
void BM_ProbeDuringLargeMatch(benchmark::State& state) {
    const Input in = read_manifest(chapters().manifest(kCases[2]));
    pm::testkit::TempDir dir;
    write_project(dir.path() / "data", in);
    kelvo::bench::Engine engine = kelvo::bench::spawn_engine(ENGINE_PROGRAM, dir.path() / "data", true);
    std::vector<double> probe_ms;
    double match_s = 0;
    std::string failure;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::atomic<bool> done{false};
        std::thread poller([&] {
            try {
                round_trip(engine.port, "POST", "/api/projects/p/chapters/c/match");
                for (;;) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
                    const auto project = nlohmann::json::parse(round_trip(engine.port, "GET", "/api/projects/p"));
                    const std::string match_state = project["chapters"][0]["match_state"];
                    if (match_state == "done") break;
                    if (match_state != "matching") throw std::runtime_error("the match ended in " + match_state);
                }
            } catch (const std::exception& e) {
                failure = e.what();
            }
            done = true;
        });
        const int fd = kelvo::bench::connect_to(engine.port);
        std::string scratch;
        while (!done && fd >= 0) {
            const auto t0 = std::chrono::steady_clock::now();
            if (!kelvo::bench::probe(fd, scratch)) {
                failure = "a probe was not answered";
                break;
            }
            const auto took = std::chrono::steady_clock::now() - t0;
            probe_ms.push_back(std::chrono::duration<double, std::milli>(took).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (fd >= 0) ::close(fd);
        poller.join();
        match_s = seconds(std::chrono::steady_clock::now() - start);
    }
    kelvo::bench::stop_engine(engine);
    if (!failure.empty() || probe_ms.empty()) {
        state.SkipWithError(failure.empty() ? "no probe answered" : failure.c_str());
        return;
    }
    std::sort(probe_ms.begin(), probe_ms.end());
    state.counters["match_s"] = match_s;
    state.counters["probes"] = static_cast<double>(probe_ms.size());
    state.counters["probe_median_ms"] = probe_ms[probe_ms.size() / 2];
    state.counters["probe_p99_ms"] = probe_ms[std::min(probe_ms.size() - 1, probe_ms.size() * 99 / 100)];
    state.counters["probe_max_ms"] = probe_ms.back();
}

BENCHMARK(BM_ProbeDuringLargeMatch)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    // The heap as kelvo-engine sets it, here and in the fresh processes.
    kelvo::httpd::configure_heap();
    if (argc == 4 && std::string(argv[1]) == "--peak") {
        const Input in = read_manifest(argv[2]);
        // On stderr, per stage: the process's CPU seconds, minor page faults and resident size at its end.
        int stage = 0;
        const auto mark = [&](int next) {
            for (; stage < next; ++stage) {
                rusage u{};
                ::getrusage(RUSAGE_SELF, &u);
                std::ifstream status("/proc/self/status");
                std::string rss;
                for (std::string line; std::getline(status, line);)
                    if (line.rfind("VmRSS:", 0) == 0) rss = line.substr(6);
                std::fprintf(stderr, "stage %d cpu %.3f s faults %ld rss %s\n", stage,
                             u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6,
                             u.ru_minflt, rss.c_str());
            }
        };
        pm::locate(
            in.pages, in.panels,
            [&](double v) { mark(v <= 0.15 + 1e-12 ? 0 : v <= 0.7 + 1e-12 ? 1 : v <= 0.8 + 1e-12 ? 2 : 3); },
            pm::Threads::own(static_cast<unsigned>(std::stoul(argv[3]))));
        mark(4);
        // On stdout: the peak resident size in MiB and the CPU seconds. VmHWM belongs to this program's own
        // address space; getrusage's figure would carry over the parent's from before the exec.
        rusage u{};
        ::getrusage(RUSAGE_SELF, &u);
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmHWM:", 0) == 0)
                std::printf("%.1f %.3f\n", std::stod(line.substr(6)) / 1024.0,
                            u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6);
        return 0;
    }
    // The chapters kept in a folder, for profiling one match at a time with --peak.
    if (argc == 3 && std::string(argv[1]) == "--write") {
        for (const Case& c : kCases) std::printf("%s\n", write_chapter(argv[2], c).c_str());
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
