// kelvo-comic: the comic-library client's operations from the command line, one verb per operation, for
// checking a server (or a fake one) by hand. JSON on success; the user's sentence and exit status 1 on failure.

#include <cstdlib>
#include <future>
#include <iostream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "suwayomi/suwayomi.hpp"
#include "text/dumps.hpp"

namespace {

namespace asio = boost::asio;
namespace suwa = kelvo::suwayomi;
using suwa::Json;

constexpr const char* kUsage =
    "usage: kelvo-comic [--url URL] [--user NAME] [--password PASSWORD] COMMAND [ARGS]\n"
    "  about                                  the server's name and version\n"
    "  stores | add-store URL | remove-store URL\n"
    "  extensions [--refresh]                 installed first, then by name\n"
    "  change-extension PKG ACTION            ACTION: install, update or uninstall\n"
    "  sources\n"
    "  browse SOURCE [KIND [PAGE [QUERY]]]    KIND: popular, latest or search\n"
    "  library\n"
    "  manga ID [--no-refresh]\n"
    "  set-in-library ID true|false\n"
    "  chapters ID [--no-refresh]\n"
    "  pages CHAPTER_ID\n"
    "  download MANGA_ID CHAPTER_ID ROOT      saves the chapter below ROOT, prints its page files\n"
    "  rating TITLE                           the series' AniList rating\n"
    "The password may also come from KELVO_COMIC_PASSWORD, which keeps it out of the process list.\n";

struct UsageError : std::runtime_error {
    UsageError() : std::runtime_error(kUsage) {}
};

std::int64_t number(const std::string& s) {
    try {
        std::size_t used = 0;
        long long n = std::stoll(s, &used);
        if (used == s.size()) return n;
    } catch (const std::exception&) {
    }
    throw UsageError();
}

asio::awaitable<Json> run(suwa::Client client, std::vector<std::string> args) {
    const std::string cmd = args.at(0);
    auto need = [&](std::size_t lo, std::size_t hi) {
        if (args.size() - 1 < lo || args.size() - 1 > hi) throw UsageError();
    };
    auto flag = [&](const char* name) { return args.size() > 1 && args.back() == name; };
    if (cmd == "about") co_return (need(0, 0), co_await client.about());
    if (cmd == "stores") co_return (need(0, 0), co_await client.stores());
    if (cmd == "add-store" || cmd == "remove-store") {
        need(1, 1);
        if (cmd == "add-store") co_await client.add_store(args[1]);
        else co_await client.remove_store(args[1]);
        co_return Json{{"ok", true}};
    }
    if (cmd == "extensions") {
        need(0, 1);
        co_return co_await client.extensions(flag("--refresh"));
    }
    if (cmd == "change-extension") {
        need(2, 2);
        co_await client.change_extension(args[1], args[2]);
        co_return Json{{"ok", true}};
    }
    if (cmd == "sources") co_return (need(0, 0), co_await client.sources());
    if (cmd == "browse") {
        need(1, 4);
        std::string kind = args.size() > 2 ? args[2] : "POPULAR";
        std::int64_t page = args.size() > 3 ? number(args[3]) : 1;
        std::string query = args.size() > 4 ? args[4] : "";
        co_return co_await client.browse(args[1], kind, page, query);
    }
    if (cmd == "library") co_return (need(0, 0), co_await client.library());
    if (cmd == "manga" || cmd == "chapters") {
        need(1, 2);
        bool refresh = !flag("--no-refresh");
        if (cmd == "manga") co_return co_await client.manga(number(args[1]), refresh);
        co_return co_await client.chapters(number(args[1]), refresh);
    }
    if (cmd == "set-in-library") {
        need(2, 2);
        if (args[2] != "true" && args[2] != "false") throw UsageError();
        co_await client.set_in_library(number(args[1]), args[2] == "true");
        co_return Json{{"ok", true}};
    }
    if (cmd == "pages") co_return (need(1, 1), co_await client.pages(number(args[1])));
    if (cmd == "download") {
        need(3, 3);
        std::int64_t manga_id = number(args[1]);
        std::int64_t chapter_id = number(args[2]);
        Json manga = co_await client.manga(manga_id, false);
        Json chapters = co_await client.chapters(manga_id, false);
        Json chapter;
        for (const Json& c : chapters)
            if (c.value("id", Json()) == chapter_id) chapter = c;
        if (chapter.is_null()) throw suwa::SuwayomiError("That chapter is not in the series' chapter list.");
        auto title = manga.value("title", Json());
        auto folder = suwa::chapter_dir(args[3], title.is_string() ? std::optional(title.get<std::string>())
                                                                   : std::nullopt, chapter);
        suwa::DownloadOptions options;
        options.on_page = [](int done, int total) -> asio::awaitable<void> {
            std::cerr << "page " << done << " of " << total << "\n";
            co_return;
        };
        auto landed =
            co_await suwa::download_chapter(client, {manga_id, chapter_id}, args[3], folder, std::move(options));
        Json out = Json::array();
        for (const auto& file : landed.pages) out.push_back(file.string());
        co_return out;
    }
    if (cmd == "rating") co_return (need(1, 1), co_await suwa::anilist_rating(args[1]));
    throw UsageError();
}

}  // namespace

int main(int argc, char** argv) {
    std::string url, user, password;
    if (const char* env = std::getenv("KELVO_COMIC_PASSWORD")) password = env;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if ((a == "--url" || a == "--user" || a == "--password") && i + 1 < argc) {
            (a == "--url" ? url : a == "--user" ? user : password) = argv[++i];
        } else {
            args.push_back(a);
        }
    }
    if (args.empty()) {
        std::cerr << kUsage;
        return 2;
    }
    asio::io_context loop;
    auto result = asio::co_spawn(loop, run(suwa::Client(url, user, password), args), asio::use_future);
    loop.run();
    try {
        Json value = result.get();
        kelvo::text::DumpsOptions options;
        options.ensure_ascii = false;
        options.indent = 2;
        std::cout << kelvo::text::dumps(value, options) << "\n";
        return 0;
    } catch (const UsageError& e) {
        std::cerr << e.what();
        return 2;
    } catch (const std::exception& e) {
        std::cout << e.what() << "\n";
        return 1;
    }
}
