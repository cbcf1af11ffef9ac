#pragma once
// The engine's HTTP application assembled inside the benchmark's process, over a store in a fresh data folder,
// for benchmarks that call its routes directly on their own loop.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "autopilot/run_registry.hpp"
#include "httpd/app.hpp"
#include "server/app.hpp"
#include "store/store.hpp"

namespace kelvo::bench {

struct AssembledEngine {
    /// Makes the data folder (kelvo-bench-`name`-XXXXXX under the temporary folder), the store and the
    /// configuration; `assemble` builds the application once the caller has set what assembly reads.
    explicit AssembledEngine(std::string_view name);
    /// Ends the application, then the store, and removes the data folder.
    ~AssembledEngine();
    void assemble();
    /// One request to the application, answered as the loop runs.
    httpd::Response call(std::string method, std::string target);

    std::filesystem::path base;
    boost::asio::io_context io{1};
    server::Config config;
    std::unique_ptr<store::Store> store;
    autopilot::RunRegistry runs;
    std::unique_ptr<httpd::App> app;
};

}  // namespace kelvo::bench
