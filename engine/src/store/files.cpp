#include "store/detail/files.hpp"
#include "sys/files.hpp"
#include "sys/unique_fd.hpp"
#include "errors/errors.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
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

[[noreturn]] void fail(const char* what, const fs::path& file, int err) {
    throw_if_disk_full(err);
    throw std::runtime_error(std::string("Could not ") + what + " " + file.string() + ": " + std::strerror(err) +
                             ".");
}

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

void sync_folder(const fs::path& dir) {
    Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) fail("open the folder", dir, errno);
    if (::fsync(fd.get()) != 0 && errno != EINVAL) fail("flush the folder", dir, errno);
}

void write_all(int fd, std::span<const std::string_view> pieces, const fs::path& file) {
    std::vector<iovec> iov;
    iov.reserve(pieces.size());
    for (auto p : pieces) {
        if (!p.empty()) iov.push_back({const_cast<char*>(p.data()), p.size()});
    }
    size_t first = 0;
    while (first < iov.size()) {
        int count = static_cast<int>(std::min<size_t>(iov.size() - first, IOV_MAX));
        ssize_t n = ::writev(fd, iov.data() + first, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("write", file, errno);
        }
        auto left = static_cast<size_t>(n);
        while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
        if (left > 0) {
            iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
            iov[first].iov_len -= left;
        }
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

void write_atomic(const fs::path& target, std::span<const std::string_view> pieces) {
    fs::path tmp = target;
    tmp += ".tmp";
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) fail("create", tmp, errno);
    // A temporary file left by an earlier attempt keeps its old mode when reopened.
    if (::fchmod(fd.get(), 0600) != 0) fail("protect", tmp, errno);
    write_all(fd.get(), pieces, tmp);
    // The new text must be on disk before the name points at it, or a crash could leave an empty document.
    if (::fsync(fd.get()) != 0) fail("flush", tmp, errno);
    if (::close(fd.release()) != 0) fail("write", tmp, errno);
    if (::rename(tmp.c_str(), target.c_str()) != 0) fail("replace", target, errno);
    sync_folder(target.parent_path());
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
