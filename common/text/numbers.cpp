#include "text/numbers.hpp"

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string_view>

namespace kelvo::text {

double py_round(double x) noexcept { return std::nearbyint(x); }

namespace {

double parse_rounded(std::string_view digits, double x) {
    double out = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    if (ec == std::errc::result_out_of_range || std::isinf(out))
        throw std::overflow_error("The rounded value is too large to represent.");
    return std::copysign(out, x);
}

// Rounding to tens, hundreds, ... works on the exact decimal expansion of |x| (a double has finitely many
// decimal digits), so a tie is a tie only when every digit after the cut is zero.
double round_left_of_point(double x, int places) {
    char buf[1500];
    const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::fixed, 1074);
    std::string_view full(buf, static_cast<std::size_t>(res.ptr - buf));
    const auto point = full.find('.');
    std::string whole(full.substr(0, point));
    const std::string_view frac = full.substr(point + 1);
    if (static_cast<std::size_t>(places) > whole.size()) return std::copysign(0.0, x);
    const std::size_t keep = whole.size() - static_cast<std::size_t>(places);
    const std::string_view dropped = std::string_view(whole).substr(keep);
    bool up = false;
    if (dropped[0] > '5') {
        up = true;
    } else if (dropped[0] == '5') {
        const bool rest_zero = dropped.find_first_not_of('0', 1) == std::string_view::npos &&
                               frac.find_first_not_of('0') == std::string_view::npos;
        const bool kept_odd = keep > 0 && (whole[keep - 1] - '0') % 2 == 1;
        up = !rest_zero || kept_odd;
    }
    std::string kept = whole.substr(0, keep);
    if (up) {
        std::size_t k = kept.size();
        while (k > 0 && kept[k - 1] == '9') kept[--k] = '0';
        if (k == 0)
            kept.insert(kept.begin(), '1');
        else
            ++kept[k - 1];
    }
    if (kept.empty()) kept = "0";
    kept.append(static_cast<std::size_t>(places), '0');
    return parse_rounded(kept, x);
}

}  // namespace

double py_round_n(double x, int n) {
    // Beyond these limits the answer is x itself or a zero, as in Python.
    constexpr int max_places = 323, min_places = -308;
    if (!std::isfinite(x) || n > max_places) return x;
    if (n < min_places) return std::copysign(0.0, x);
    if (n < 0) return round_left_of_point(x, -n);
    // The fixed-precision conversion rounds the exact binary value, halves to even.
    char buf[700];
    const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, n);
    return parse_rounded(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)), x);
}

std::string float_repr(double x) {
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out = "-";
        sci.remove_prefix(1);
    }
    const auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    int exp = 0;
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);

    if (exp < -4 || exp >= 16) {
        out += digits[0];
        if (digits.size() > 1) out.append(".").append(digits, 1);
        out += exp < 0 ? "e-" : "e+";
        const int a = std::abs(exp);
        if (a < 10) out += '0';
        out += std::to_string(a);
        return out;
    }
    const int point = exp + 1;  // digits before the decimal point
    if (point <= 0) {
        out.append("0.").append(static_cast<std::size_t>(-point), '0').append(digits);
    } else if (static_cast<std::size_t>(point) < digits.size()) {
        out.append(digits, 0, static_cast<std::size_t>(point)).append(".").append(digits, static_cast<std::size_t>(point));
    } else {
        out.append(digits).append(static_cast<std::size_t>(point) - digits.size(), '0').append(".0");
    }
    return out;
}

}  // namespace kelvo::text
