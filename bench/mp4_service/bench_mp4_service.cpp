// A 24-scene MP4 export (800 × 2400 panels, 2.5 s of narration each; 1080p, 30 fps, "alternate", "blur")
// made three ways in the same run:
// - BM_ToolsBare (the anchor): the renderer's own tool commands, taken from its argument builders, run one
//   after another by /bin/sh;
// - BM_Render: mp4_service::render;
// - BM_ExportRoute: POST /api/projects/p/mp4 on a kelvo-engine whose projects.json holds ~10 MB of other
//   projects, polling the project until "complete".
// Counters: wall seconds and the CPU seconds of child processes (ffmpeg, ffprobe, and the engine with its
// own children), the peak RSS of the largest child (one clip's ffmpeg), the peak of the whole process tree
// (the clips that run at once), and for BM_Render whether its MP4 has the bare commands' bytes. One run of each takes minutes:
// pass --benchmark_repetitions=3 for medians.

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "models/settings_records.hpp"
#include "mp4_service/mp4_service.hpp"
#include "process/process.hpp"
#include "support/engine_process.hpp"

namespace {

namespace fs = std::filesystem;
namespace mp4 = kelvo::mp4_service;
using Json = nlohmann::ordered_json;

constexpr int kScenes = 24;
constexpr double kSeconds = 2.5;

void tool(std::vector<std::string> args) {
    std::vector<std::string> argv{*mp4::executable("ffmpeg"), "-hide_banner", "-loglevel", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    if (kelvo::process::run(argv).returncode != 0) throw std::runtime_error("ffmpeg could not make the bench media");
}

struct Media {
    fs::path dir;
    std::vector<mp4::Scene> scenes;
    Media() {
        char pattern[] = "/tmp/kelvo-bench-mp4-XXXXXX";
        dir = ::mkdtemp(pattern);
        for (int i = 0; i < kScenes; ++i) {
            const fs::path image = dir / ("panel_" + std::to_string(i) + ".png");
            const fs::path audio = dir / ("line_" + std::to_string(i) + ".wav");
            tool({"-f", "lavfi", "-i", "testsrc2=size=800x2400", "-vf", "hue=h=" + std::to_string(i * 15), "-frames:v",
                  "1", image.string()});
            tool({"-f", "lavfi", "-i", "sine=frequency=" + std::to_string(300 + 20 * i) + ":duration=2.5", "-ar", "48000",
                  "-ac", "2", audio.string()});
            scenes.push_back({image.string(), audio.string()});
        }
    }
    ~Media() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
};

const Media& media() {
    static const Media m;
    return m;
}

kelvo::models::ExportOptions options() {
    kelvo::models::ExportOptions o;
    o.aspect_ratio = "16:9";
    o.resolution = 1080;
    o.fps = 30;
    o.motion = "alternate";
    o.background = "blur";
    return o;
}

double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

// CPU seconds of every waited-for descendant so far, and the largest one's peak RSS in MiB.
std::pair<double, double> children() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return {seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime), usage.ru_maxrss / 1024.0};
}

// The resident memory of this process and all its descendants, in MiB: what an export holds at once.
double tree_rss_mib() {
    std::map<pid_t, std::vector<pid_t>> kids;
    std::map<pid_t, long> pages;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state_char = 0;
        pid_t parent = 0;
        rest >> state_char >> parent;
        std::ifstream statm(entry.path() / "statm");
        long size = 0, resident = 0;
        statm >> size >> resident;
        const pid_t pid = std::stoi(name);
        kids[parent].push_back(pid);
        pages[pid] = resident;
    }
    long total = 0;
    std::vector<pid_t> todo{::getpid()};
    while (!todo.empty()) {
        const pid_t pid = todo.back();
        todo.pop_back();
        total += pages[pid];
        for (pid_t kid : kids[pid]) todo.push_back(kid);
    }
    return static_cast<double>(total) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// Runs `work` once per iteration and reports its wall time, the CPU time of the children it waited for and
// the peak of the whole process tree's resident memory (sampled every 50 ms).
template <class Work>
void measure(benchmark::State& state, Work work) {
    double cpu = 0;
    std::atomic<bool> running{true};
    std::atomic<double> peak{0};
    std::thread sampler([&] {
        while (running) {
            const double now = tree_rss_mib();
            if (now > peak) peak = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    for (auto _ : state) {
        const double before = children().first;
        work();
        cpu += children().first - before;
    }
    running = false;
    sampler.join();
    state.counters["children_cpu_s"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
    state.counters["largest_child_rss_mib"] = children().second;
    state.counters["peak_tree_rss_mib"] = peak.load();
}

// 1 when the two files hold the same bytes.
double same_bytes(const fs::path& a, const fs::path& b) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    const std::string da((std::istreambuf_iterator<char>(fa)), {}), db((std::istreambuf_iterator<char>(fb)), {});
    return !da.empty() && da == db ? 1 : 0;
}

std::string quoted(const std::string& arg) {
    std::string out = "'";
    for (char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

void BM_ToolsBare(benchmark::State& state) {
    const Media& m = media();
    const fs::path work = m.dir / "bare";
    const std::string ffmpeg = *mp4::executable("ffmpeg"), ffprobe = *mp4::executable("ffprobe");
    const auto [width, height] = mp4::dimensions(options());
    // The same probes, clips and join as the renderer, with the frame counts it computes.
    std::string script = "set -e\nmkdir -p " + quoted(work.string()) + "\n";
    auto line = [&](const std::vector<std::string>& args) {
        for (const auto& a : args) script += quoted(a) + " ";
        script += ">/dev/null </dev/null\n";
    };
    const std::vector<std::string> probe{ffprobe, "-v", "error", "-show_entries", "format=duration", "-of",
                                         "default=noprint_wrappers=1:nokey=1"};
    std::string listing;
    for (int i = 0; i < kScenes; ++i) {
        auto args = probe;
        args.push_back(m.scenes[i].audio);
        line(args);
        const auto frames = mp4::clip_frames(mp4::duration(m.scenes[i].audio), 30);
        char name[32];
        std::snprintf(name, sizeof name, "clip_%05d.mkv", i);
        line(mp4::clip_command(ffmpeg, m.scenes[i],
                               mp4::motion_filter(width, height, frames, 30, mp4::scene_move("alternate", i), "blur"),
                               frames, 30, work / name));
        listing += "file '" + std::string(name) + "'\n";
    }
    std::ofstream(m.dir / "bare-clips.txt") << listing;
    script += "cp " + quoted((m.dir / "bare-clips.txt").string()) + " " + quoted((work / "clips.txt").string()) + "\n";
    line(mp4::join_command(ffmpeg, work / "clips.txt", work / "finished.mp4"));
    auto args = probe;
    args.push_back((work / "finished.mp4").string());
    line(args);
    script += "mv " + quoted((work / "finished.mp4").string()) + " " + quoted((m.dir / "bare.mp4").string()) +
              "\nrm -rf " + quoted(work.string()) + "\n";
    std::ofstream(m.dir / "bare.sh") << script;
    measure(state, [&] {
        if (kelvo::process::run({"/bin/sh", (m.dir / "bare.sh").string()}).returncode != 0)
            throw std::runtime_error("the bare commands failed");
    });
}

void BM_Render(benchmark::State& state) {
    const Media& m = media();
    measure(state, [&] { mp4::render(m.scenes, m.dir / "render.mp4", options()); });
    state.counters["clips_at_once"] = static_cast<double>(mp4::default_clips_at_once());
    state.counters["same_as_bare"] = same_bytes(m.dir / "render.mp4", m.dir / "bare.mp4");
}

// One HTTP/1.1 exchange on a fresh connection; the answer's body.
std::string exchange(int port, const std::string& method, const std::string& target, const std::string& body) {
    const int fd = kelvo::bench::connect_to(port);
    if (fd < 0) throw std::runtime_error("the engine refused the connection");
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!body.empty()) request += "Content-Type: application/json\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    const auto start = answer.find("\r\n\r\n");
    if (answer.compare(9, 3, "200") != 0 || start == std::string::npos)
        throw std::runtime_error("the engine answered: " + answer.substr(0, 300));
    return answer.substr(start + 4);
}

// The bench project (voiced, one line per panel) among filler projects of about 10 MB in all.
void write_projects(const fs::path& data_dir, const Media& m) {
    const fs::path storage = data_dir / "storage";
    Json c{{"id", "c"}, {"number", 1}, {"status", "voiced"}, {"analysis", Json::object()}, {"analysis_source", "cloud"},
           {"panels", Json::array()}, {"segments", Json::array()}};
    fs::create_directories(storage / "p" / "c" / "audio");
    for (int i = 0; i < kScenes; ++i) {
        const std::string name = "line_" + std::to_string(i) + ".wav";
        fs::copy_file(m.scenes[i].audio, storage / "p" / "c" / "audio" / name, fs::copy_options::overwrite_existing);
        c["panels"].push_back({{"id", "panel" + std::to_string(i)}, {"order", i + 1}, {"filename", "p.png"},
                               {"path", "/p"}, {"file_path", m.scenes[i].image}});
        c["segments"].push_back({{"id", "s" + std::to_string(i)}, {"panel_order", i + 1}, {"text", "A line."},
                                 {"duration", kSeconds}, {"audio_filename", name}});
    }
    Json doc = Json::object();
    doc["p"] = {{"id", "p"}, {"title", "Bench"}, {"chapters", Json::array({c})}};
    const std::string filler(1000, 'x');
    for (int k = 0; k < 100; ++k) {
        Json chapters = Json::array();
        for (int n = 0; n < 10; ++n) {
            Json segments = Json::array();
            for (int s = 0; s < 10; ++s) segments.push_back({{"id", std::to_string(s)}, {"text", filler}});
            chapters.push_back({{"id", std::to_string(n)}, {"number", n + 1}, {"segments", segments}});
        }
        const std::string id = "filler" + std::to_string(k);
        doc[id] = {{"id", id}, {"title", "Filler"}, {"chapters", chapters}};
    }
    std::ofstream(data_dir / "projects.json") << doc.dump(2);
}

void BM_ExportRoute(benchmark::State& state) {
    const Media& m = media();
    const fs::path data_dir = m.dir / "engine-data";
    measure(state, [&] {
        state.PauseTiming();
        fs::remove_all(data_dir);
        fs::create_directories(data_dir);
        write_projects(data_dir, m);
        auto engine = kelvo::bench::spawn_engine(ENGINE_PROGRAM, data_dir, true);
        state.ResumeTiming();
        exchange(engine.port, "POST", "/api/projects/p/mp4", "{}");
        while (true) {
            const Json project = Json::parse(exchange(engine.port, "GET", "/api/projects/p", ""));
            const auto status = project["production_status"].get<std::string>();
            if (status == "complete") break;
            if (status != "exporting") throw std::runtime_error("export failed: " + project["production_error"].dump());
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // Stopped inside the timing, so that the engine's children count in the CPU figure.
        kelvo::bench::stop_engine(engine);
    });
}

BENCHMARK(BM_ToolsBare)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Render)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ExportRoute)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
