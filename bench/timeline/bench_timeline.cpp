// A project of 5,000 narration lines (50 chapters of 100) answered two ways in the same run, both through
// the engine's HTTP application over a store on disk: GET .../timeline/project (load, scenes, plan upkeep,
// save, answer) and PATCH .../chapters/{cid} (load, save, answer). The target is at most twice the latter.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "autopilot/run_registry.hpp"
#include "httpd/testing.hpp"
#include "server/app.hpp"
#include "store/store.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

struct Engine {
    fs::path base;
    boost::asio::io_context io{1};
    kelvo::server::Config config;
    std::unique_ptr<kelvo::store::Store> store;
    kelvo::autopilot::RunRegistry runs;
    std::unique_ptr<kelvo::httpd::App> app;

    Engine() {
        std::string tmpl = (fs::temp_directory_path() / "kelvo-bench-XXXXXX").string();
        base = ::mkdtemp(tmpl.data());
        config.data_dir = base / "data";
        config.storage_dir = kelvo::store::prepare_data_dir(config.data_dir).storage_dir;
        config.loop = io.get_executor();
        store = std::make_unique<kelvo::store::Store>(config.data_dir, io.get_executor());
        config.store = store.get();
        config.runs = &runs;
        const fs::path panel = base / "panel.png";
        std::ofstream(panel) << "\x89PNG\r\n\x1a\n";
        Json doc{{"id", "p"}, {"title", "Bench"}, {"chapters", Json::array()}};
        for (int c = 1; c <= 50; ++c) {
            Json chapter{{"id", "c" + std::to_string(c)}, {"number", c}, {"panels", Json::array()}, {"segments", Json::array()}};
            for (int i = 1; i <= 100; ++i) {
                chapter["panels"].push_back({{"id", "pn" + std::to_string(i)}, {"order", i}, {"filename", "p.png"},
                                             {"path", "/p"}, {"file_path", panel.string()}});
                chapter["segments"].push_back({{"id", "s" + std::to_string(c) + "-" + std::to_string(i)},
                                               {"panel_order", i},
                                               {"text", "A narration line of moderate length for panel " + std::to_string(i) + "."},
                                               {"duration", 2.5},
                                               {"audio_filename", "s" + std::to_string(i) + ".mp3"}});
            }
            doc["chapters"].push_back(std::move(chapter));
        }
        auto saved = boost::asio::co_spawn(io, store->save_project(doc).durable(), boost::asio::use_future);
        io.run();
        saved.get();
        io.restart();
        app = kelvo::server::assemble(config);
    }
    ~Engine() {
        app.reset();
        store.reset();
        fs::remove_all(base);
    }
    int send(const std::string& method, const std::string& target, const std::string& body = {}) {
        std::vector<std::pair<std::string, std::string>> headers;
        if (!body.empty()) headers.emplace_back("content-type", "application/json");
        return kelvo::httpd::call(io, *app, kelvo::httpd::make_request(method, target, body, headers)).status;
    }
};

Engine& engine() {
    static Engine e;
    return e;
}

void BM_TimelineGet(benchmark::State& state) {
    Engine& e = engine();
    if (e.send("GET", "/api/projects/p/timeline/project") != 200) state.SkipWithError("GET failed");
    for (auto _ : state) benchmark::DoNotOptimize(e.send("GET", "/api/projects/p/timeline/project"));
}

void BM_ChapterPatch(benchmark::State& state) {
    Engine& e = engine();
    for (auto _ : state) benchmark::DoNotOptimize(e.send("PATCH", "/api/projects/p/chapters/c1", R"({"title":"One"})"));
}

BENCHMARK(BM_ChapterPatch)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_TimelineGet)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
