// The engine under hostile load, measured from outside:
//   probe: GET /api/ latency (p50, p99, max) over one keep-alive connection while 300 connections stall in the
//          middle of a body and another client keeps sending bad lists (10 MB, refused by size, and 1 MB, the
//          largest a JSON route takes, parsed and validated into a 422);
//   uploads: the engine's peak resident memory (VmHWM) while 16 clients upload one 169-megapixel PNG each;
//   trickle: an engine started with an access token, 520 connections that send a request line,
//            Content-Length: 100000 and then one body byte a second (to /x or /api/), reconnecting whenever
//            the engine closes them, while the token's holder asks GET /api/projects on a fresh connection
//            every 10 ms: how many were answered 200, and the latency of those (p50, p99, max);
//   trickle-head: the same, but the 520 send only the request line and then one byte of a header a second.
// Run: build/bench/bench_edge [probe|uploads|trickle|trickle-head]; KELVO_BENCH_ENGINE=<program> measures another engine.
#include "support/engine_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "imaging/codec.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kelvo::bench;
using Clock = std::chrono::steady_clock;

// Sends one request on a fresh connection and reads until the server closes it.
std::string send_raw(int port, const std::string& request) {
    const int fd = connect_to(port);
    if (fd < 0) return {};
    send_all(fd, request);
    ::shutdown(fd, SHUT_WR);
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

std::string json_request(const std::string& method, const std::string& target, const std::string& body) {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: application/json\r\n"
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The id after `"key":"` in the first answer that has one.
std::string field(const std::string& answer, const std::string& key) {
    const std::string marker = "\"" + key + "\":\"";
    const auto at = answer.find(marker);
    if (at == std::string::npos) return {};
    const auto start = at + marker.size();
    return answer.substr(start, answer.find('"', start) - start);
}

struct Chapter {
    std::string pid, cid;
};

Chapter make_chapter(int port) {
    const std::string created = send_raw(port, json_request("POST", "/api/projects", R"({"title":"Bench"})"));
    Chapter c;
    c.pid = field(created, "id");
    const auto chapters = created.find("\"chapters\":[{");
    c.cid = field(created.substr(chapters), "id");
    return c;
}

std::string bad_list(std::size_t bytes) {
    std::string body = R"({"panel_ids":[1)";
    while (body.size() + 3 < bytes) body += ",1";
    return body + "]}";
}

long vm_hwm_kb(pid_t pid) { return status_kb(pid, "VmHWM"); }

void probe_under_load(const fs::path& dir) {
    Engine e = spawn_engine(engine_program(ENGINE_PROGRAM), dir, true);
    const Chapter c = make_chapter(e.port);
    const std::string reorder = "/api/projects/" + c.pid + "/chapters/" + c.cid + "/panels/reorder";

    std::vector<int> stalled;
    for (int i = 0; i < 300; ++i) {
        const int fd = connect_to(e.port);
        if (fd < 0) break;
        send_all(fd, "PUT " + reorder + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n{\"panel_ids\":[");
        stalled.push_back(fd);
    }
    std::atomic<bool> stop{false};
    std::atomic<int> big_refused{0}, max_bad{0};
    std::thread hostile([&] {
        const std::string ten = json_request("PUT", reorder, bad_list(10u << 20));
        const std::string one = json_request("PUT", reorder, bad_list((1u << 20) - 64));
        while (!stop) {
            if (send_raw(e.port, ten).starts_with("HTTP/1.1 413")) ++big_refused;
            if (send_raw(e.port, one).starts_with("HTTP/1.1 422")) ++max_bad;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int fd = connect_to(e.port);
    std::string scratch;
    std::vector<double> ms;
    for (int i = 0; i < 3000; ++i) {
        const auto start = Clock::now();
        if (!probe(fd, scratch)) {
            std::fprintf(stderr, "probe failed\n");
            break;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stop = true;
    hostile.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // lets the pool give the heap back
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[static_cast<std::size_t>(q * (ms.size() - 1))]; };
    std::printf("GET /api/ over %zu probes with %zu stalled connections: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
                ms.size(), stalled.size(), at(0.5), at(0.99), ms.back());
    std::printf("meanwhile: %d bad lists of 10 MB refused (413), %d of 1 MB answered 422; engine peak RSS %ld MB, "
                "%ld MB afterwards\n",
                big_refused.load(), max_bad.load(), vm_hwm_kb(e.pid) / 1024, status_kb(e.pid, "VmRSS") / 1024);
    ::close(fd);
    for (int s : stalled) ::close(s);
    stop_engine(e);
}

void trickle_lock_out(const fs::path& dir, bool in_head) {
    constexpr int kTricklers = 520;
    constexpr int kRequests = 3000;
    const std::string token = "bench-launch-token-0123456789abcdefghijklmnopq";
    ::setenv("KELVO_ENGINE_TOKEN", token.c_str(), 1);
    Engine e = spawn_engine(engine_program(ENGINE_PROGRAM), dir, true);
    ::unsetenv("KELVO_ENGINE_TOKEN");

    std::atomic<bool> stop{false};
    std::atomic<long> reconnects{0};
    std::thread hostile([&] {
        // One connection sending its head, then a byte a second; a closed one is opened again at once.
        auto open = [&](int i) {
            const int fd = connect_to(e.port);
            if (fd < 0) return -1;
            const char* target = i % 2 ? "/x" : "/api/";
            if (in_head) send_all(fd, std::string("POST ") + target + " HTTP/1.1\r\n");
            else send_all(fd, std::string("POST ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json"
                              "\r\nContent-Length: 100000\r\n\r\n");
            ::fcntl(fd, F_SETFL, O_NONBLOCK);
            return fd;
        };
        std::vector<int> fds(kTricklers);
        for (int i = 0; i < kTricklers; ++i) fds[i] = open(i);
        char drain[4096];
        while (!stop) {
            for (int i = 0; i < kTricklers && !stop; ++i) {
                bool closed = fds[i] < 0;
                if (!closed) {
                    for (ssize_t n; (n = ::read(fds[i], drain, sizeof drain)) != 0;) {
                        if (n < 0) {
                            closed = errno != EAGAIN;
                            break;
                        }
                    }
                    if (!closed) closed = ::write(fds[i], in_head ? "x" : "1", 1) != 1;
                    else closed = true;
                }
                if (closed) {
                    if (fds[i] >= 0) ::close(fds[i]);
                    fds[i] = open(i);
                    ++reconnects;
                }
            }
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    });
    std::this_thread::sleep_for(std::chrono::seconds(3));  // every trickler has started

    const std::string ask = "GET /api/projects HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Kelvo-Token: " + token +
                            "\r\nConnection: close\r\n\r\n";
    std::vector<double> ms;
    std::map<std::string, int> other;
    for (int i = 0; i < kRequests; ++i) {
        const auto start = Clock::now();
        const std::string answer = send_raw(e.port, ask);
        const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (answer.starts_with("HTTP/1.1 200")) ms.push_back(took);
        else ++other[answer.substr(0, 12).empty() ? "no answer" : answer.substr(0, 12)];
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop = true;
    hostile.join();
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms.empty() ? 0.0 : ms[static_cast<std::size_t>(q * (ms.size() - 1))]; };
    std::printf("GET /api/projects with the token, %d asked beside %d connections trickling in their %s (%ld "
                "reopened): %zu answered 200, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
                kRequests, kTricklers, in_head ? "head" : "body", reconnects.load(), ms.size(), at(0.5), at(0.99), ms.empty() ? 0.0 : ms.back());
    for (const auto& [what, count] : other) std::printf("  otherwise: %d x %s\n", count, what.c_str());
    stop_engine(e);
}

void parallel_uploads(const fs::path& dir) {
    // 13,000 x 13,000 = 169 megapixels; a soft gradient with a little texture, as scanned pages compress.
    constexpr int side = 13000;
    kelvo::imaging::Image picture(side, side, 1);
    for (int y = 0; y < side; ++y) {
        std::uint8_t* row = picture.row(y);
        for (int x = 0; x < side; ++x) row[x] = static_cast<std::uint8_t>((x / 50 + y / 70 + ((x * 7 + y * 13) % 5)) & 0xFF);
    }
    const auto png = kelvo::imaging::encode_png(picture);
    picture = {};
    std::printf("upload: %d x %d grey PNG, %.1f MB\n", side, side, png.size() / 1e6);

    Engine e = spawn_engine(engine_program(ENGINE_PROGRAM), dir, true);
    const Chapter c = make_chapter(e.port);
    const std::string boundary = "bench-boundary";
    const std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"big.png\"\r\n"
                             "Content-Type: image/png\r\n\r\n" + std::string(png.begin(), png.end()) + "\r\n--" + boundary + "--\r\n";
    const std::string request = "POST /api/projects/" + c.pid + "/chapters/" + c.cid + "/pages HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Connection: close\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    const long before = vm_hwm_kb(e.pid);
    std::atomic<int> ok{0};
    const auto start = Clock::now();
    std::vector<std::thread> clients;
    for (int i = 0; i < 16; ++i)
        clients.emplace_back([&] {
            if (send_raw(e.port, request).starts_with("HTTP/1.1 200")) ++ok;
        });
    for (auto& t : clients) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("16 parallel uploads: %d answered 200 in %.1f s; engine peak RSS %ld MB (%ld MB before)\n", ok.load(),
                seconds, vm_hwm_kb(e.pid) / 1024, before / 1024);
    // What the engine keeps once every upload has been answered: the heap is trimmed after each large
    // request, on the engine's I/O pool, so the last trim may still be running at the last answer.
    const long after = status_kb(e.pid, "VmRSS");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::printf("resident after the last answer: %ld MB, 2 s later: %ld MB\n", after / 1024,
                status_kb(e.pid, "VmRSS") / 1024);
    stop_engine(e);
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    const std::string which = argc > 1 ? argv[1] : "all";
    char tmpl[] = "/tmp/kelvo-bench-edge-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    if (which == "all" || which == "probe") probe_under_load(dir / "probe");
    if (which == "all" || which == "uploads") parallel_uploads(dir / "uploads");
    if (which == "all" || which == "trickle") trickle_lock_out(dir / "trickle", false);
    if (which == "all" || which == "trickle-head") trickle_lock_out(dir / "trickle-head", true);
    fs::remove_all(dir);
}
