#include "httpd/static_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <unordered_map>

namespace kelvo::httpd {

namespace fs = std::filesystem;

namespace {

std::string http_date(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::optional<std::time_t> parse_http_date(std::string_view text) {
    std::string s(text);
    std::tm tm{};
    const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    if (!end || *end != '\0') return std::nullopt;
    return timegm(&tm);
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool etag_listed(std::string_view header, std::string_view etag) {
    while (!header.empty()) {
        auto comma = header.find(',');
        std::string_view item = trim(header.substr(0, comma));
        header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
        if (item == "*") return true;
        if (item.starts_with("W/")) item.remove_prefix(2);
        if (item == etag) return true;
    }
    return false;
}

std::optional<std::uint64_t> parse_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

struct ByteRange {
    std::uint64_t first = 0, last = 0;
    bool unsatisfiable = false;
};

// One "bytes=" range against a file of `size` bytes; nothing when the header is malformed or asks for
// several ranges (the whole file is answered then).
std::optional<ByteRange> parse_range(std::string_view header, std::uint64_t size) {
    header = trim(header);
    if (!header.starts_with("bytes=")) return std::nullopt;
    std::string_view range_set = trim(header.substr(6));
    if (range_set.find(',') != std::string_view::npos) return std::nullopt;
    auto dash = range_set.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view a = trim(range_set.substr(0, dash)), b = trim(range_set.substr(dash + 1));
    ByteRange r;
    if (a.empty()) {
        auto n = parse_number(b);
        if (!n) return std::nullopt;
        if (*n == 0 || size == 0) return ByteRange{0, 0, true};
        r.first = size - std::min(*n, size);
        r.last = size - 1;
        return r;
    }
    auto first = parse_number(a);
    if (!first) return std::nullopt;
    std::optional<std::uint64_t> last;
    if (!b.empty()) {
        last = parse_number(b);
        if (!last || *last < *first) return std::nullopt;
    }
    if (*first >= size) return ByteRange{0, 0, true};
    r.first = *first;
    r.last = last ? std::min(*last, size - 1) : size - 1;
    return r;
}

}  // namespace

std::string content_type_for(const fs::path& file) {
    static const std::unordered_map<std::string, std::string> types = {
        {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
        {".map", "application/json"}, {".txt", "text/plain; charset=utf-8"},
        {".srt", "text/plain; charset=utf-8"}, {".lua", "text/plain; charset=utf-8"},
        {".xml", "application/xml"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
        {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".webp", "image/webp"}, {".gif", "image/gif"},
        {".bmp", "image/bmp"}, {".ico", "image/x-icon"}, {".mp3", "audio/mpeg"}, {".wav", "audio/x-wav"},
        {".ogg", "audio/ogg"}, {".flac", "audio/flac"}, {".m4a", "audio/mp4"}, {".aac", "audio/aac"},
        {".opus", "audio/opus"}, {".mp4", "video/mp4"}, {".webm", "video/webm"}, {".mov", "video/quicktime"},
        {".pdf", "application/pdf"}, {".zip", "application/zip"}, {".woff", "font/woff"},
        {".woff2", "font/woff2"}, {".ttf", "font/ttf"}, {".wasm", "application/wasm"},
    };
    std::string ext = file.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    auto it = types.find(ext);
    return it == types.end() ? "application/octet-stream" : it->second;
}

std::optional<fs::path> resolve_below(const fs::path& root, std::string_view relative) {
    if (relative.find('\0') != std::string_view::npos) return std::nullopt;
    while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
    if (relative.empty()) return std::nullopt;
    char* real_root = ::realpath(root.c_str(), nullptr);
    if (!real_root) return std::nullopt;
    std::string base(real_root);
    std::free(real_root);
    std::string joined = base + "/" + std::string(relative);
    char* real = ::realpath(joined.c_str(), nullptr);
    if (!real) return std::nullopt;
    std::string resolved(real);
    std::free(real);
    if (!(resolved.size() > base.size() && resolved.compare(0, base.size(), base) == 0 &&
          (base == "/" || resolved[base.size()] == '/'))) {
        return std::nullopt;
    }
    struct stat st {};
    if (::stat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return fs::path(resolved);
}

Response file_response(const Request& request, const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Response::detail(404, "Not Found");
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    const long long mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    char tag[64];
    std::snprintf(tag, sizeof tag, "\"%llx-%llx\"", static_cast<unsigned long long>(mtime_ns),
                  static_cast<unsigned long long>(size));
    const std::string etag = tag;
    const std::string last_modified = http_date(st.st_mtim.tv_sec);

    Response r;
    r.headers.set("etag", etag);
    r.headers.set("last-modified", last_modified);

    bool not_modified = false;
    if (auto inm = request.headers.get("if-none-match")) {
        not_modified = etag_listed(*inm, etag);
    } else if (auto ims = request.headers.get("if-modified-since")) {
        auto since = parse_http_date(*ims);
        not_modified = since && st.st_mtim.tv_sec <= *since;
    }
    if (not_modified) {
        r.status = 304;
        r.body = std::string();
        return r;
    }

    r.headers.set("content-type", content_type_for(file));
    r.headers.set("accept-ranges", "bytes");
    std::optional<ByteRange> range;
    if (auto header = request.headers.get("range")) {
        bool use = true;
        if (auto if_range = request.headers.get("if-range")) {
            std::string_view v = trim(*if_range);
            use = v == etag || v == last_modified;
        }
        if (use) range = parse_range(*header, size);
    }
    if (range && range->unsatisfiable) {
        Response bad = Response::detail(416, "Requested Range Not Satisfiable");
        bad.headers.set("content-range", "bytes */" + std::to_string(size));
        return bad;
    }
    if (range) {
        r.status = 206;
        r.headers.set("content-range", "bytes " + std::to_string(range->first) + "-" + std::to_string(range->last) +
                                           "/" + std::to_string(size));
        r.body = FileBody{file, range->first, range->last - range->first + 1};
    } else {
        r.body = FileBody{file, 0, size};
    }
    return r;
}

Handler static_files(const fs::path& root) {
    if (!fs::is_directory(root)) {
        throw fs::filesystem_error("static folder does not exist", root,
                                   std::make_error_code(std::errc::no_such_file_or_directory));
    }
    return [root](Request& request) -> Task<Response> {
        if (request.method != "GET" && request.method != "HEAD") {
            co_return Response::detail(405, "Method Not Allowed");
        }
        auto file = resolve_below(root, request.param("path"));
        if (!file) co_return Response::detail(404, "Not Found");
        co_return file_response(request, *file);
    };
}

}  // namespace kelvo::httpd
