#pragma once
// What the comic routes share inside this module: the store, the comic folder, the download job table, its
// queue and worker, the ratings file's lock, and the access run through which routes reach the server.

#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "async/mutex.hpp"
#include "comic_api/comic_api.hpp"
#include "errors/errors.hpp"
#include "suwayomi/suwayomi.hpp"

namespace kelvo::store {
class Store;
}

namespace kelvo::comic_api {

struct State {
    State(store::Store& s, std::filesystem::path dir) : store(s), suwa_dir(std::move(dir)) {}

    store::Store& store;
    std::filesystem::path suwa_dir;  ///< <data>/suwayomi

    // Download jobs of this engine run, keyed by chapter id text; touched on the loop only.
    Json jobs = Json::object();
    std::deque<Json> queue;
    std::unique_ptr<boost::asio::steady_timer> wake;  ///< cancelled to wake the worker; made with the queue
    bool worker_running = false;
    // The chapter the worker is downloading (its key, empty when none) and its folder.
    std::string in_work;
    std::filesystem::path in_work_folder;
    async::Mutex journal_lock;  ///< one write of the unfinished jobs at a time

    async::Mutex ratings_lock;

    std::filesystem::path record_path() const { return suwa_dir / "downloads.json"; }
    /// The jobs not finished yet, with the folder of the one in work: what a killed engine leaves to the next.
    std::filesystem::path unfinished_path() const { return suwa_dir / "unfinished.json"; }
    std::filesystem::path ratings_path() const { return suwa_dir / "ratings.json"; }
    std::filesystem::path covers_dir() const { return suwa_dir / "covers"; }

    /// A client of the server the settings name now.
    suwayomi::Client client() const;
};

/// One access run: `action(client)` with a fresh client; the client's sentences become 502 answers.
template <class F>
auto suwa(const State& state, F action) -> decltype(action(std::declval<const suwayomi::Client&>())) {
    const suwayomi::Client client = state.client();
    using Result = typename decltype(action(client))::value_type;
    try {
        if constexpr (std::is_void_v<Result>) {
            co_await action(client);
        } else {
            co_return co_await action(client);
        }
    } catch (const suwayomi::SuwayomiError& e) {
        throw HttpError(502, e.what());
    }
}

/// The downloads record and the page files of the chapters named in `keys` that it holds.
struct Downloads {
    Json record = Json::object();
    std::map<std::string, std::vector<std::filesystem::path>> files;
};
/// Reads the record and lists those chapters' folders on the I/O pool.
boost::asio::awaitable<Downloads> read_downloads(const State& state, std::vector<std::string> keys);

/// The chapter followed by "downloaded", "files", "job" and, when downloaded, "folder".
Json chapter_state(const State& state, const Json& chapter, const Downloads& downloads);

/// Adds the seven routes of the private server.
void register_managed_routes(api::Assembly& a, std::shared_ptr<State> state);

/// Adds the two download routes.
void register_download_routes(api::Assembly& a, std::shared_ptr<State> state);

}  // namespace kelvo::comic_api
