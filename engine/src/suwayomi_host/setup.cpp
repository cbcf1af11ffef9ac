#include <algorithm>

#include "async/pools.hpp"
#include "suwayomi_host/library_link.hpp"
#include "suwayomi_host/suwayomi_host.hpp"

namespace kelvo::suwayomi_host {

boost::asio::awaitable<void> Host::setup(std::string repo, std::function<boost::asio::awaitable<void>(int)> on_connected,
                                         int preferred_port) {
    std::string failure;
    try {
        Release release = co_await install_latest();
        std::optional<int> was = port;
        if (running() && state()["version"] != release.version)
            co_await async::run_on(async::io_pool(), [this] { stop(); });
        int server_port = co_await start(was && *was != 0 ? *was : preferred_port);
        co_await on_connected(server_port);
        if (!repo.empty()) {
            _set({{"phase", "repository"}});
            const std::string base = library::loopback(server_port);
            auto known = co_await library::store_urls(base);
            if (std::find(known.begin(), known.end(), repo) == known.end()) co_await library::add_store(base, repo);
            co_await library::refresh_extensions(base);
        }
        co_await async::run_on(async::io_pool(), [&] { remove_old(release.version); });
        _set({{"phase", "ready"}, {"version", release.version}});
        co_return;
    } catch (const SetupError& e) {
        failure = e.what();
    } catch (const library::LibraryError& e) {
        failure = std::string("The server started, but ") + e.what();
    } catch (const std::exception& e) {
        failure = std::string("Setup failed: ") + e.what();
    } catch (...) {
        failure = "Setup failed: an unexpected error.";
    }
    _set({{"phase", "error"}, {"error", failure}});
}

}  // namespace kelvo::suwayomi_host
