// Fuzzes what the server does with a request target before any route runs: decoding, query splitting and
// route matching, plus the byte-range and conditional headers of file answers.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "httpd/router.hpp"
#include "httpd/static_files.hpp"

using namespace kelvo::httpd;

namespace {

Router& router() {
    static Router r = [] {
        Router x;
        Handler h = [](Request&) -> Task<Response> { co_return Response{}; };
        x.get("/api/", h);
        x.del("/api/projects/{pid}/chapters/{cid}", h);
        x.get("/api/projects/{pid}/chapters/{cid}/export/script.txt", h);
        x.mount("/api/static", h);
        x.add({"GET", "POST", "PUT", "PATCH", "DELETE"}, "/api/{unused:path}", h);
        x.get("/{full_path:path}", h);
        return x;
    }();
    return r;
}

const std::filesystem::path& sample_file() {
    static const std::filesystem::path p = [] {
        auto path = std::filesystem::temp_directory_path() / "kelvo-fuzz-range.bin";
        std::ofstream(path, std::ios::binary) << std::string(1000, 'x');
        return path;
    }();
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    // First line: the target; second: a Range header; third: If-None-Match.
    auto first = input.find('\n');
    auto second = first == std::string::npos ? std::string::npos : input.find('\n', first + 1);
    Request r;
    r.method = "GET";
    r.target = input.substr(0, first);
    parse_target(r);
    (void)router().match("GET", r.path);
    (void)router().match("DELETE", r.path);
    (void)r.segments();
    if (first != std::string::npos) {
        r.headers.set("range", input.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1));
        if (second != std::string::npos) r.headers.set("if-none-match", input.substr(second + 1));
        Response res = file_response(r, sample_file());
        if (res.status == 206 && res.body_size() > 1000) __builtin_trap();
    }
    return 0;
}
