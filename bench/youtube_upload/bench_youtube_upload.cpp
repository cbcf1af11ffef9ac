// upload_video of a 200 MB file to the fake Google (a separate process) against curl sending the same file in
// one PUT to a session of the same fake, in the same run. Counters: peak RSS growth of this process during
// the upload (the chunks stream from the file, so it stays far below one 8 MiB chunk).

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "http_client/http_client.hpp"
#include "youtube/youtube.hpp"

extern char** environ;

namespace fs = std::filesystem;
namespace yt = kelvo::youtube;

namespace {

constexpr std::int64_t SIZE = 200'000'000;

struct Fixture {
    fs::path dir;
    fs::path video;
    pid_t fake = -1;
    std::string base;

    Fixture() {
        char tmpl[] = "/tmp/kelvo-bench-youtube-XXXXXX";
        dir = ::mkdtemp(tmpl);
        video = dir / "video.mp4";
        {
            std::ofstream out(video, std::ios::binary);
            std::string block(1 << 20, '\0');
            for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131);
            for (std::int64_t left = SIZE; left > 0; left -= block.size())
                out.write(block.data(), std::min<std::int64_t>(left, block.size()));
        }
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string program = KELVO_BINARY_DIR "/bin/kelvo-fake-google";
        const std::string landed = (dir / "landed").string();
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("0"), const_cast<char*>(landed.c_str()),
                        nullptr};
        if (posix_spawn(&fake, program.c_str(), &actions, nullptr, argv, environ) != 0)
            throw std::runtime_error("could not start kelvo-fake-google");
        ::close(out[1]);
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') base += c;
        ::close(out[0]);
        ::setenv("KELVO_GOOGLE_URL", base.c_str(), 1);
        kelvo::http_client::Request script;
        script.method = "POST";
        script.url = base + "/_script";
        script.body = R"({"accept_token":"bench"})";
        kelvo::http_client::perform(script);
    }
    ~Fixture() {
        ::kill(fake, SIGTERM);
        ::waitpid(fake, nullptr, 0);
        fs::remove_all(dir);
    }
    // A session on the fake, as upload_video's first request makes it.
    std::string session() const {
        auto request = yt::_http("POST", base + "/upload/youtube/v3/videos?uploadType=resumable&part=snippet%2Cstatus");
        request.headers = {{"Authorization", "Bearer bench"}, {"X-Upload-Content-Length", std::to_string(SIZE)},
                           {"Content-Type", "application/json"}};
        request.body = R"({"snippet":{"title":"curl"},"status":{"privacyStatus":"private"}})";
        return kelvo::http_client::perform(request).header("Location").value();
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field)) return std::stol(line.substr(std::string(field).size()));
    return 0;
}

void upload_video(benchmark::State& state) {
    Fixture& f = fixture();
    long growth = 0;
    for (auto _ : state) {
        long before = status_kib("VmRSS:");
        std::ofstream("/proc/self/clear_refs") << "5";  // peak RSS starts again from here
        boost::asio::io_context loop;
        std::exception_ptr failure;
        boost::asio::co_spawn(
            loop,
            [&]() -> boost::asio::awaitable<void> {
                co_await yt::upload_video("bench", f.video, yt::video_body({}, {}));
            },
            [&](std::exception_ptr e) { failure = e; });
        loop.run();
        if (failure) std::rethrow_exception(failure);
        growth = std::max(growth, status_kib("VmHWM:") - before);
    }
    state.counters["rss_growth_MiB"] = growth / 1024.0;
    state.counters["MB/s"] = benchmark::Counter(SIZE / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void curl_one_put(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        state.PauseTiming();
        const std::string session = f.session();
        state.ResumeTiming();
        const std::string range = "Content-Range: bytes 0-" + std::to_string(SIZE - 1) + "/" + std::to_string(SIZE);
        const std::string file = f.video.string();
        const char* argv[] = {"curl", "-sS", "-o", "/dev/null", "-H", "Authorization: Bearer bench", "-H",
                              range.c_str(), "-H", "Expect:", "-T", file.c_str(), session.c_str(), nullptr};
        pid_t pid;
        if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
            throw std::runtime_error("could not start curl");
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (status != 0) throw std::runtime_error("curl failed");
    }
    state.counters["MB/s"] = benchmark::Counter(SIZE / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK(curl_one_put)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(upload_video)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_MAIN();
