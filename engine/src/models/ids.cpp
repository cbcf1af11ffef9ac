#include "models/ids.hpp"
#include "models/hex_ids.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace kelvo::models {

namespace {

// Identifiers are drawn from the kernel's random source in batches, so that building a large document
// (which makes an identifier for every record before its stored one replaces it) costs no system call per
// record.
class RandomBytes {
public:
    void fill(std::uint8_t* out, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            if (next_ == buffer_.size()) refill();
            out[i] = buffer_[next_++];
        }
    }

private:
    void refill() {
        std::size_t got = 0;
        while (got < buffer_.size()) {
            ssize_t n = getrandom(buffer_.data() + got, buffer_.size() - got, 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw std::runtime_error("The system's random source failed.");
            }
            got += static_cast<std::size_t>(n);
        }
        next_ = 0;
    }

    std::array<std::uint8_t, 4096> buffer_{};
    std::size_t next_ = buffer_.size();
};

}  // namespace

std::string _uid() {
    thread_local RandomBytes random;
    std::array<std::uint8_t, 16> b{};
    random.fill(b.data(), b.size());
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += hex[b[i] >> 4];
        text += hex[b[i] & 0x0F];
    }
    return text;
}

bool is_uid(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string format_timestamp(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto micros = time_point_cast<microseconds>(when);
    const auto day = floor<days>(micros);
    const year_month_day date{day};
    const hh_mm_ss clock{micros - day};
    const auto fraction = clock.subseconds().count();
    char text[48];
    int n = std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                          static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                          static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                          static_cast<int>(clock.seconds().count()));
    if (fraction != 0) {
        n += std::snprintf(text + n, sizeof text - n, ".%06lld", static_cast<long long>(fraction));
    }
    std::snprintf(text + n, sizeof text - n, "+00:00");
    return text;
}

std::string _uid_hex() {
    std::string hex = _uid();
    std::erase(hex, '-');
    return hex;
}

std::string _now() { return format_timestamp(std::chrono::system_clock::now()); }

}  // namespace kelvo::models
