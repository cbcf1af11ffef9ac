#include "httpd/http.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

#include <boost/beast/http/status.hpp>
#include <nlohmann/json.hpp>

#include "text/text.hpp"

namespace kelvo::httpd {

namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::string_view> Headers::get(std::string_view name) const {
    for (const auto& [n, v] : fields_) {
        if (iequals(n, name)) return std::string_view(v);
    }
    return std::nullopt;
}

void Headers::set(std::string_view name, std::string value) {
    remove(name);
    fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::add(std::string_view name, std::string value) { fields_.emplace_back(std::string(name), std::move(value)); }

void Headers::remove(std::string_view name) {
    std::erase_if(fields_, [&](const auto& f) { return iequals(f.first, name); });
}

std::string_view Request::param(std::string_view name) const {
    auto it = params.find(name);
    return it == params.end() ? std::string_view() : std::string_view(it->second);
}

std::optional<std::string_view> Request::query_param(std::string_view name) const {
    for (const auto& [k, v] : query) {
        if (k == name) return std::string_view(v);
    }
    return std::nullopt;
}

std::vector<std::string_view> Request::segments() const {
    std::string_view p = path;
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    std::vector<std::string_view> out;
    if (p.empty()) return out;
    std::size_t start = 0;
    while (true) {
        std::size_t slash = p.find('/', start);
        out.push_back(p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

Response Response::text(int status, std::string text, std::string content_type) {
    Response r;
    r.status = status;
    r.headers.set("content-type", std::move(content_type));
    r.body = std::move(text);
    return r;
}

Response Response::json_text(int status, std::string json) {
    return text(status, std::move(json), "application/json");
}

Response Response::detail(int status, std::string_view detail) {
    nlohmann::ordered_json body = {{"detail", std::string(detail)}};
    return json_text(status, body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::uint64_t Response::body_size() const {
    if (const auto* s = std::get_if<std::string>(&body)) return s->size();
    return std::get<FileBody>(body).length;
}

std::string Response::body_text() const {
    if (const auto* s = std::get_if<std::string>(&body)) return *s;
    const auto& f = std::get<FileBody>(body);
    int fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + f.path.string());
    std::string out(f.length, '\0');
    std::size_t done = 0;
    while (done < f.length) {
        ssize_t n = ::pread(fd, out.data() + done, f.length - done, static_cast<off_t>(f.offset + done));
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.resize(done);
    return out;
}

std::shared_ptr<BodySource> text_body_source(std::string text) {
    class TextSource final : public BodySource {
    public:
        explicit TextSource(std::string t) : text_(std::move(t)) {}
        Task<std::size_t> read_some(char* data, std::size_t size) override {
            std::size_t n = std::min(size, text_.size() - at_);
            std::memcpy(data, text_.data() + at_, n);
            at_ += n;
            co_return n;
        }

    private:
        std::string text_;
        std::size_t at_ = 0;
    };
    return std::make_shared<TextSource>(std::move(text));
}

std::string percent_decode(std::string_view text, bool plus_as_space) {
    std::string raw;
    raw.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                raw.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        raw.push_back(plus_as_space && c == '+' ? ' ' : c);
    }
    return text::decode_lossy(raw);
}

void parse_target(Request& request) {
    std::string_view target = request.target;
    std::size_t q = target.find('?');
    std::string_view path = target.substr(0, q);
    // An absolute-form target ("http://host/path") names the path after the authority.
    if (auto scheme_end = path.find("://"); !path.starts_with('/') && scheme_end != std::string_view::npos) {
        auto slash = path.find('/', scheme_end + 3);
        path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
    }
    if (auto hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
    request.raw_path = std::string(path);
    request.path = percent_decode(path);
    request.query.clear();
    if (q == std::string_view::npos) return;
    std::string_view query = target.substr(q + 1);
    if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        std::size_t eq = pair.find('=');
        // A name without "=" carries no value and is dropped, as form decoders do by default.
        if (eq == std::string_view::npos) continue;
        request.query.emplace_back(percent_decode(pair.substr(0, eq), true), percent_decode(pair.substr(eq + 1), true));
    }
}

std::string_view reason_phrase(int status) {
    auto sv = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
    if (sv == "<unknown-status>") return {};
    return {sv.data(), sv.size()};
}

}  // namespace kelvo::httpd
