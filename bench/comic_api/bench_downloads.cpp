// One 200-page chapter (pages of 0.3 to 2 MB, each answered after 20 ms) downloaded through the engine's
// queue (POST /api/suwayomi/downloads until "done"), against the same pages fetched 4 at a time through the
// HTTP facade and written to disk in the same run; GET /api/suwayomi/downloads is timed meanwhile.

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "fake_suwayomi.hpp"
#include "httpd/testing.hpp"
#include "autopilot/run_registry.hpp"
#include "server/app.hpp"
#include "store/store.hpp"
#include "suwayomi/suwayomi.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using namespace kelvo;

namespace {

constexpr int kPages = 200;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The facade alone: four fetches at a time, each page written to disk as it arrives.
double reference_run(const std::string& base, const fs::path& folder) {
    fs::create_directories(folder);
    const suwayomi::Client client(base);
    std::atomic<int> next{1};
    auto worker = [&]() -> asio::awaitable<void> {
        for (int i = next++; i <= kPages; i = next++) {
            const std::string path = "/pages/" + std::to_string(i);
            auto reply = co_await client.fetch(path);
            std::ofstream(folder / (std::to_string(i) + ".jpg"), std::ios::binary) << reply.body;
        }
    };
    const auto start = Clock::now();
    asio::io_context loop;
    std::vector<std::future<void>> done;
    for (int w = 0; w < 4; ++w) done.push_back(asio::co_spawn(loop, worker(), asio::use_future));
    loop.run();
    for (auto& d : done) d.get();
    return seconds_since(start);
}

}  // namespace

int main() {
    std::string tmpl = (fs::temp_directory_path() / "kelvo-bench-comic-XXXXXX").string();
    const fs::path base = ::mkdtemp(tmpl.data());

    testing::FakeSuwayomi server;
    Json pages = Json::array();
    std::size_t bytes = 0;
    for (int i = 1; i <= kPages; ++i) {
        const std::size_t size = 300'000 + (static_cast<std::size_t>(i) * 7919u) % 1'700'001u;
        bytes += size;
        testing::Reply reply = testing::Reply::text(std::string(size, static_cast<char>('a' + i % 26)), "image/jpeg");
        reply.delay = std::chrono::milliseconds(20);
        const std::string path = "/pages/" + std::to_string(i);
        server.peer().on("GET", path, reply);
        pages.push_back(path);
    }
    server.on_field("fetchChapterPages", Json{{"fetchChapterPages", {{"pages", pages}}}});
    server.on_field("manga", Json{{"manga", {{"id", 1}, {"title", "Bench"}, {"status", "ONGOING"}}}});
    server.on_field("chapters", Json{{"chapters",
                                      {{"nodes",
                                        {{{"id", 9}, {"name", "Long"}, {"chapterNumber", 1}, {"uploadDate", "0"},
                                          {"pageCount", kPages}, {"scanlator", nullptr}, {"sourceOrder", 1},
                                          {"isRead", false}, {"isDownloaded", false}, {"realUrl", nullptr}}}}}}});

    const double reference = reference_run(server.base_url(), base / "reference");

    // The engine on a loop thread of its own; requests are posted to it.
    asio::io_context io{1};
    auto guard = asio::make_work_guard(io);
    std::thread loop([&] { io.run(); });
    const auto on_loop = [&](auto work) { return asio::co_spawn(io, std::move(work), asio::use_future).get(); };

    server::Config config;
    config.data_dir = base / "data";
    config.storage_dir = store::prepare_data_dir(config.data_dir).storage_dir;
    autopilot::RunRegistry runs;
    std::unique_ptr<store::Store> store;
    std::unique_ptr<httpd::App> app;
    on_loop([&]() -> asio::awaitable<void> {
        store = std::make_unique<store::Store>(config.data_dir, io.get_executor());
        config.store = store.get();
        config.runs = &runs;
        app = server::assemble(config);
        Json doc{{"suwayomi", {{"url", server.base_url()}, {"download_folder", (base / "dl").string()}}}};
        co_await store->save_settings(std::move(doc)).durable();
    });
    const auto call = [&](std::string method, std::string target, std::string body = {}) {
        std::vector<std::pair<std::string, std::string>> headers;
        if (!body.empty()) headers.emplace_back("content-type", "application/json");
        auto request = httpd::make_request(std::move(method), std::move(target), std::move(body), std::move(headers));
        return on_loop([&app, request = std::move(request)]() mutable -> asio::awaitable<httpd::Response> {
            co_return co_await app->handle(request);
        });
    };

    const auto start = Clock::now();
    const auto queued = call("POST", "/api/suwayomi/downloads", R"({"manga_id":1,"chapter_ids":[9]})");
    if (queued.status != 200) {
        std::fprintf(stderr, "queue refused: %s\n", queued.body_text().c_str());
        return 1;
    }
    std::vector<double> polls;
    for (;;) {
        const auto before = Clock::now();
        const auto answer = call("GET", "/api/suwayomi/downloads");
        polls.push_back(seconds_since(before) * 1000.0);
        const Json jobs = Json::parse(answer.body_text());
        const std::string state = jobs.at(0).at("state");
        if (state == "done" || state == "error") {
            if (state == "error") std::fprintf(stderr, "download failed: %s\n", jobs.dump().c_str());
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const double engine = seconds_since(start);
    std::sort(polls.begin(), polls.end());
    const double p99 = polls[std::min(polls.size() - 1, static_cast<std::size_t>(polls.size() * 0.99))];

    on_loop([&]() -> asio::awaitable<void> {
        app.reset();
        store.reset();
        co_return;
    });
    guard.reset();
    io.stop();
    loop.join();
    fs::remove_all(base);

    std::printf("pages %d, %.1f MB, 20 ms delay each\n", kPages, bytes / 1e6);
    std::printf("facade, 4 at a time, written: %.2f s\n", reference);
    std::printf("engine queue to done:         %.2f s (%.2fx)\n", engine, engine / reference);
    std::printf("GET /downloads: %zu polls, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", polls.size(),
                polls[polls.size() / 2], p99, polls.back());
    return 0;
}
