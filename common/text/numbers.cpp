#include "text/numbers.hpp"

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "text/text.hpp"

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
    if (kept.empty()) kept.push_back('0');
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

namespace {

// Digits with single "_" between them (Python's literal grammar); returns them without the separators.
std::optional<std::string> digits_of(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c >= '0' && c <= '9') {
            out += c;
        } else if (c == '_' && i > 0 && i + 1 < s.size() && s[i - 1] != '_' && s[i + 1] >= '0' &&
                   s[i + 1] <= '9') {
            continue;
        } else {
            return std::nullopt;
        }
    }
    if (out.empty()) return std::nullopt;
    return out;
}

bool equals_folded(std::string_view a, std::string_view lower_b) {
    if (a.size() != lower_b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const char c = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        if (c != lower_b[i]) return false;
    }
    return true;
}

std::optional<double> parse_py_float(std::string_view s) {
    std::string_view body = s;
    bool negative = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    if (equals_folded(body, "inf") || equals_folded(body, "infinity"))
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (equals_folded(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
    // mantissa [. fraction] [e|E [sign] exponent], each digit run with optional "_" separators
    std::string plain;
    std::size_t exp_at = body.find_first_of("eE");
    std::string_view mantissa = body.substr(0, exp_at);
    const std::size_t point = mantissa.find('.');
    const std::string_view whole = mantissa.substr(0, point);
    const std::string_view frac = point == std::string_view::npos ? std::string_view{} : mantissa.substr(point + 1);
    if (whole.empty() && frac.empty()) return std::nullopt;
    if (!whole.empty()) {
        auto d = digits_of(whole);
        if (!d) return std::nullopt;
        plain += *d;
    } else {
        plain += '0';
    }
    if (!frac.empty()) {
        auto d = digits_of(frac);
        if (!d) return std::nullopt;
        plain += '.' + *d;
    }
    if (exp_at != std::string_view::npos) {
        std::string_view exp = body.substr(exp_at + 1);
        std::string sign;
        if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) {
            sign = exp[0] == '-' ? "-" : "";
            exp.remove_prefix(1);
        }
        auto d = digits_of(exp);
        if (!d) return std::nullopt;
        plain += 'e' + sign + *d;
    }
    double out = 0;
    const auto res = std::from_chars(plain.data(), plain.data() + plain.size(), out);
    if (res.ptr != plain.data() + plain.size()) return std::nullopt;
    if (res.ec == std::errc::result_out_of_range) {
        // Python gives inf for too large and 0 for too small; from_chars leaves `out` unset then.
        const auto e = plain.find('e');
        out = (e != std::string::npos && plain[e + 1] == '-') ? 0.0 : std::numeric_limits<double>::infinity();
    }
    return negative ? -out : out;
}

}  // namespace

double py_float(std::string_view s) {
    if (auto v = parse_py_float(strip(s))) return *v;
    throw std::invalid_argument("could not convert string to float: '" + std::string(s) + "'");
}

long long py_int(std::string_view s) {
    std::string_view body = strip(s);
    bool negative = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    auto digits = digits_of(body);
    if (!digits) throw std::invalid_argument("invalid literal for int() with base 10: '" + std::string(s) + "'");
    if (negative) digits->insert(0, 1, '-');
    long long out = 0;
    const auto res = std::from_chars(digits->data(), digits->data() + digits->size(), out);
    if (res.ec == std::errc::result_out_of_range) throw std::out_of_range("The number " + std::string(s) + " is too large.");
    return out;
}

}  // namespace kelvo::text
