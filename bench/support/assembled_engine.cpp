#include "support/assembled_engine.hpp"

#include "httpd/testing.hpp"

#include <stdlib.h>

#include <stdexcept>
#include <system_error>
#include <string>

namespace kelvo::bench {

AssembledEngine::AssembledEngine(std::string_view name) {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / ("kelvo-bench-" + std::string(name) + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("Could not make a folder under " + tmpl);
    base = tmpl;
    config.data_dir = base / "data";
    config.storage_dir = store::prepare_data_dir(config.data_dir).storage_dir;
    config.cors_origins = {"http://127.0.0.1:8776"};
    config.loop = io.get_executor();
    store = std::make_unique<store::Store>(config.data_dir, io.get_executor());
    config.store = store.get();
    config.runs = &runs;
}

AssembledEngine::~AssembledEngine() {
    app.reset();
    store.reset();
    std::error_code ignored;
    std::filesystem::remove_all(base, ignored);
}

void AssembledEngine::assemble() { app = server::assemble(config); }

httpd::Response AssembledEngine::call(std::string method, std::string target) {
    return httpd::call(io, *app, httpd::make_request(std::move(method), std::move(target)));
}

}  // namespace kelvo::bench
