// An autopilot start through the engine's HTTP application (POST .../autopilot: load, busy test, settings,
// plan, opening record, registration, answer) against the plan alone, on a project of 300 chapters with 150
// voiced lines each whose audio files are on disk, in the same run. Target: at most 1.2 times the plan.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include <boost/asio/io_context.hpp>

#include "autopilot_routes/routes.hpp"
#include "autopilot/sim.hpp"
#include "httpd/testing.hpp"
#include "models/record.hpp"
#include "server/app.hpp"
#include "support/assembled_engine.hpp"
#include "store/settings_access.hpp"
#include "store/store.hpp"
#include "testing/run_to_end.hpp"

namespace ap = kelvo::autopilot;
namespace fs = std::filesystem;
using ap::Json;

namespace {

constexpr int kChapters = 300;
constexpr int kLines = 150;
constexpr int kRounds = 3;

Json project_doc(const fs::path& storage) {
    Json doc{{"id", "p"}, {"title", "Bench"}, {"chapters", Json::array()}};
    for (int n = 1; n <= kChapters; ++n) {
        const std::string cid = "c" + std::to_string(n);
        const fs::path audio = storage / "p" / cid / "audio";
        fs::create_directories(audio);
        Json c{{"id", cid}, {"number", n}, {"title", "Chapter"}, {"status", "voiced"}, {"match_state", "done"},
               {"analysis", {{"story_summary", "s"}, {"beats", Json::array()}}},
               {"raw_pages", Json::array({{{"id", "g"}, {"order", 1}, {"filename", "g.png"}, {"path", "/g"},
                                           {"file_path", "/g"}, {"width", 800}, {"height", 1200}}})},
               {"panels", Json::array()}, {"segments", Json::array()}};
        for (int i = 1; i <= kLines; ++i) {
            const std::string file = "line" + std::to_string(i) + ".mp3";
            std::ofstream(audio / file) << "x";
            c["panels"].push_back({{"id", cid + "p" + std::to_string(i)}, {"order", i}, {"filename", "p.png"},
                                   {"path", "/p"}, {"file_path", "/p"}});
            c["segments"].push_back({{"id", cid + "s" + std::to_string(i)}, {"panel_order", i},
                                     {"text", "A narration line of ordinary length for panel " + std::to_string(i) + "."},
                                     {"duration", 2.5}, {"audio_filename", file}});
        }
        doc["chapters"].push_back(std::move(c));
    }
    return doc;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    kelvo::bench::AssembledEngine engine("start");
    auto& io = engine.io;
    auto& config = engine.config;
    auto& store = engine.store;
    auto& runs = engine.runs;
    ap::Scenario scenario;
    ap::SimResult result;
    config.seams.starter_setup = [&](ap::Starter& s) {
        s.checks = ap::fake_checks();
        s.services = ap::fake_services(*store, scenario, result, {});
    };
    engine.assemble();

    const Json doc = project_doc(config.storage_dir);
    kelvo::testing::run_to_end(io, store->save_project(doc).durable());
    Json settings_doc{{"llm_provider", "gemini"}, {"llm_model", "m"}, {"gemini_api_key", "k"},
                      {"automation", {{"build_timeline", false}}}};
    kelvo::testing::run_to_end(io, store->save_settings(settings_doc).durable());
    const auto settings = kelvo::store::current_settings(*store);

    std::vector<double> plans, starts;
    for (int round = 0; round < kRounds; ++round) {
        auto t0 = std::chrono::steady_clock::now();
        const auto project = kelvo::models::model_validate<kelvo::models::Project>(*store->get_project("p"));
        const Json plan = kelvo::testing::run_to_end(
            io, ap::autopilot_plan(project, settings, {}, ap::fake_checks(), config.storage_dir));
        plans.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        if (!plan.value("ready", false)) throw std::runtime_error("the plan is not ready: " + plan.dump());

        t0 = std::chrono::steady_clock::now();
        auto answer = kelvo::httpd::call(
            io, *engine.app,
            kelvo::httpd::make_request("POST", "/api/projects/p/autopilot", {}, {{"Authorization", "Bearer b"}}));
        starts.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        if (answer.status != 200) throw std::runtime_error("start refused: " + answer.body_text());
        // The run is stopped at once (its own course is not measured here) and ends before the next round.
        if (auto it = runs.find("p"); it != runs.end()) std::dynamic_pointer_cast<ap::Run>(it->second)->stop().set();
        while (runs.contains("p") || store->get_project("p")->at("production_status") == "running") {
            if (io.run_one() == 0) io.restart();
        }
    }
    std::printf("| Measure | Result |\n|---|---|\n");
    std::printf("| project | %d chapters x %d voiced lines, audio on disk |\n", kChapters, kLines);
    std::printf("| plan alone (validate + autopilot_plan), median of %d | %.3f s |\n", kRounds, median(plans));
    std::printf("| POST /autopilot answered, median of %d | %.3f s |\n", kRounds, median(starts));
    std::printf("| ratio | %.2f |\n", median(starts) / median(plans));
    return 0;
}
