// A 100-chapter autopilot run with every chapter stage to do and instant fake jobs, on a project map of about
// 20 MB, against as many awaited `update_project` calls on the same map: the run's own cost over the store
// writes it cannot avoid. Target: at most 1.25 times the bare writes.

#include <chrono>
#include <cstdio>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "autopilot/sim.hpp"

namespace ap = kelvo::autopilot;

namespace {

constexpr std::size_t kMapBytes = 20u << 20;

double awaited_updates(std::size_t n) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvo-bench-autopilot-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("Could not create a temporary folder.");
    double seconds = 0;
    {
        boost::asio::io_context io;
        kelvo::store::Store store(pattern, io.get_executor());
        store.save_project(ap::Json{{"id", "p"}, {"title", "T"}, {"production_progress", 0}});
        store.save_project(ap::filler_project("filler", kMapBytes));
        io.run();
        io.restart();
        auto writes = [&]() -> boost::asio::awaitable<void> {
            for (std::size_t i = 0; i < n; ++i) {
                auto updated = store.update_project("p", [i](ap::Json& doc) { doc["production_progress"] = i % 100; });
                co_await updated.commit.durable();
            }
        };
        const auto start = std::chrono::steady_clock::now();
        boost::asio::co_spawn(io, writes(), [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
        io.run();
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    std::error_code ignored;
    std::filesystem::remove_all(pattern, ignored);
    return seconds;
}

}  // namespace

int main() {
    ap::Scenario scenario;
    scenario.chapters = 100;
    scenario.filler_bytes = kMapBytes;
    scenario.quiet = true;
    const auto run = ap::simulate(scenario);
    const double bare = awaited_updates(run->writes);
    std::printf("| Measure | Result |\n|---|---|\n");
    std::printf("| run, 100 chapters x 4 stages | %.2f s |\n", run->run_seconds);
    std::printf("| store writes of the run | %zu |\n", run->writes);
    std::printf("| as many awaited update_project calls | %.2f s |\n", bare);
    std::printf("| ratio (target <= 1.25) | %.2f |\n", run->run_seconds / bare);
    std::printf("| run state | %s |\n", run->project["autopilot"]["state"].get<std::string>().c_str());
    return 0;
}
