// Saves two projects over and over into the data folder named by argv[1], and prints each value once it is
// durable, one per line. The crash test kills it at varied moments.

#include <unistd.h>

#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "store/store.hpp"

using kelvo::store::Json;

namespace {

void report(long n) {
    std::string line = std::to_string(n);
    line.push_back('\n');
    if (::write(1, line.data(), line.size()) < 0) ::_exit(0);
}

// Built outside the coroutine: GCC 12 cannot compile brace-initialised documents inside one.
Json project(const char* id, long n, const Json& pad) { return Json{{"id", id}, {"n", n}, {"pad", pad}}; }

boost::asio::awaitable<void> save_forever(kelvo::store::Store& store, Json pad) {
    auto stored = store.get_project("p");
    long n = stored ? stored->at("n").get<long>() : 0;
    for (;;) {
        // Two saves that the writer may group, then one that is awaited.
        store.save_project(project("q", n + 1, pad));
        store.save_project(project("p", n + 1, pad));
        n += 2;
        co_await store.save_project(project("p", n, pad)).durable();
        report(n);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    boost::asio::io_context ctx;
    kelvo::store::Store store(argv[1], ctx.get_executor());
    // Large enough that a kill often lands while a file is being written.
    Json pad = Json::array();
    for (int i = 0; i < 3000; ++i) pad.push_back(std::string(60, static_cast<char>('a' + i % 26)));
    boost::asio::co_spawn(ctx, save_forever(store, std::move(pad)), boost::asio::detached);
    ctx.run();
}
