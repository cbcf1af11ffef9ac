// kelvo-youtube: the YouTube client's operations from the command line, one result per line. A failure prints
// its sentence on stderr and exits with 1.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "youtube/youtube.hpp"

namespace yt = kelvo::youtube;
using json = yt::json;

namespace {

int usage() {
    std::cerr << "usage: kelvo-youtube pkce\n"
                 "       kelvo-youtube auth-url CLIENT_ID REDIRECT STATE CHALLENGE\n"
                 "       kelvo-youtube problem STATUS BODY DOING\n"
                 "       kelvo-youtube fold TEXT\n"
                 "       kelvo-youtube names PROJECT.json\n"
                 "       kelvo-youtube videos DIR\n"
                 "       kelvo-youtube probe FILE\n"
                 "       kelvo-youtube crop W H\n"
                 "       kelvo-youtube thumb IN OUT\n"
                 "       kelvo-youtube body FORM.json YT.json\n"
                 "       kelvo-youtube upload FILE --token TOKEN\n"
                 "Set KELVO_GOOGLE_URL to talk to a server on 127.0.0.1.\n";
    return 2;
}

json read_json(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Could not read " + path + ".");
    std::stringstream text;
    text << in.rdbuf();
    return json::parse(text.str());
}

int upload(const std::string& file, const std::string& token) {
    boost::asio::io_context loop;
    std::exception_ptr failure;
    boost::asio::co_spawn(
        loop,
        [&]() -> boost::asio::awaitable<void> {
            auto progress = [](std::int64_t sent, std::int64_t size) -> boost::asio::awaitable<void> {
                std::cout << sent << ' ' << size << '\n' << std::flush;
                co_return;
            };
            json resource = co_await yt::upload_video(token, file, yt::video_body(json::object(), json::object()),
                                                      progress);
            std::cout << resource.dump() << '\n';
        },
        [&](std::exception_ptr e) { failure = e; });
    loop.run();
    if (failure) std::rethrow_exception(failure);
    return 0;
}

int run(const std::vector<std::string>& a) {
    const std::string& verb = a[0];
    if (verb == "pkce" && a.size() == 1) {
        auto pair = yt::pkce();
        std::cout << pair.verifier << '\n' << pair.challenge << '\n';
    } else if (verb == "auth-url" && a.size() == 5) {
        std::cout << yt::auth_url(a[1], a[2], a[3], a[4]) << '\n';
    } else if (verb == "problem" && a.size() == 4) {
        kelvo::http_client::Response resp;
        resp.status = std::stoi(a[1]);
        resp.body = a[2];
        std::cout << yt::_problem(resp, a[3]).what() << '\n';
    } else if (verb == "fold" && a.size() == 2) {
        std::cout << yt::fold(a[1]) << '\n';
    } else if (verb == "names" && a.size() == 2) {
        for (const auto& name : yt::names_for(read_json(a[1]))) std::cout << name << '\n';
    } else if (verb == "videos" && a.size() == 2) {
        for (const auto& path : yt::videos_in(a[1])) std::cout << path.string() << '\n';
    } else if (verb == "probe" && a.size() == 2) {
        std::cout << (yt::is_video(a[1]) ? "video" : "not a video") << '\n';
    } else if (verb == "crop" && a.size() == 3) {
        auto [l, t, r, b] = yt::crop_box(std::stoi(a[1]), std::stoi(a[2]));
        std::cout << l << ' ' << t << ' ' << r << ' ' << b << '\n';
    } else if (verb == "thumb" && a.size() == 3) {
        auto jpeg = yt::thumbnail_jpeg(a[1]);
        std::ofstream out(a[2], std::ios::binary);
        out.write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
        if (!out.flush()) throw std::runtime_error("Could not write " + a[2] + ".");
        std::cout << jpeg.size() << '\n';
    } else if (verb == "body" && a.size() == 3) {
        std::cout << yt::video_body(read_json(a[1]), read_json(a[2])).dump() << '\n';
    } else if (verb == "upload" && a.size() == 4 && a[2] == "--token") {
        return upload(a[1], a[3]);
    } else {
        return usage();
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage();
    try {
        return run(args);
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return 1;
    }
}
