#include "store/detail/files.hpp"
#include "sys/files.hpp"
#include "sys/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <utility>
#include <vector>

namespace kelvo::store::detail {

namespace fs = std::filesystem;

namespace {

using Fd = sys::UniqueFd;

void check_finite(const Json& v) {
    switch (v.type()) {
        case Json::value_t::object:
        case Json::value_t::array:
            for (const auto& child : v) check_finite(child);
            break;
        case Json::value_t::number_float:
            if (!std::isfinite(v.get<double>())) throw std::runtime_error("it holds a number that is not finite");
            break;
        default:
            break;
    }
}

std::string utc_stamp() {
    auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

}  // namespace

std::string dump_text(const Json& value, unsigned indent) {
    check_finite(value);
    std::string out;
    try {
        nlohmann::detail::serializer<Json> s(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                             nlohmann::detail::error_handler_t::strict);
        s.dump(value, true, false, 2, indent);
    } catch (const Json::type_error&) {
        throw std::runtime_error("it holds text that is not valid UTF-8");
    }
    return out;
}

fs::path temporary_of(const fs::path& target) {
    fs::path tmp = target;
    tmp += ".tmp";
    return tmp;
}

void write_atomic(const fs::path& target, std::span<const std::string_view> pieces) {
    sys::replace_file(target, [&](int fd, const fs::path&) { sys::write_all(fd, pieces, target); },
                      {.name = temporary_of(target).filename().string(), .mode = 0600});
}

ReadResult read_json(const fs::path& file) {
    ReadResult r;
    // Not blocking: a FIFO in a document's place must not hold the engine at its first read.
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        if (errno == ENOENT) return r;
        r.status = ReadResult::Status::unreadable;
        r.reason = std::strerror(errno);
        return r;
    }
    std::string text;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        r.status = ReadResult::Status::unreadable;
        r.reason = "it is not a regular file";
        return r;
    }
    if (st.st_size > 0) text.reserve(static_cast<size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            r.status = ReadResult::Status::unreadable;
            r.reason = std::strerror(errno);
            return r;
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    std::string_view body = text;
    if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
    try {
        r.value = Json::parse(body);
        r.status = ReadResult::Status::ok;
    } catch (const Json::parse_error& e) {
        // The parser's own message quotes the text it read, which may be a secret: name the place only.
        const bool encoding = std::string_view(e.what()).find("UTF-8") != std::string_view::npos;
        r.status = ReadResult::Status::unreadable;
        r.reason = std::string(encoding ? "it is not UTF-8 text" : "it is not valid JSON") + " (byte " +
                   std::to_string(e.byte) + ")";
    } catch (const Json::exception&) {
        r.status = ReadResult::Status::unreadable;
        r.reason = "it is not valid JSON";
    }
    return r;
}

fs::path move_aside(const fs::path& file) { return sys::set_aside(file, ".unreadable-" + utc_stamp()); }

}  // namespace kelvo::store::detail
