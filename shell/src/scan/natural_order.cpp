#include "scan/natural_order.hpp"

namespace kelvo::scan {

namespace {

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

std::size_t digit_run_end(std::string_view text, std::size_t from) {
    while (from < text.size() && is_digit(static_cast<unsigned char>(text[from]))) ++from;
    return from;
}

// Compares the digit runs a[ai, ae) and b[bi, be): <0, 0 or >0.
int compare_runs(std::string_view a, std::size_t ai, std::size_t ae, std::string_view b, std::size_t bi,
                 std::size_t be) {
    std::size_t as = ai, bs = bi;
    while (as + 1 < ae && a[as] == '0') ++as;
    while (bs + 1 < be && b[bs] == '0') ++bs;
    std::size_t a_significant = ae - as, b_significant = be - bs;
    if (a_significant != b_significant) return a_significant < b_significant ? -1 : 1;
    for (std::size_t k = 0; k < a_significant; ++k) {
        if (a[as + k] != b[bs + k]) return static_cast<unsigned char>(a[as + k]) < static_cast<unsigned char>(b[bs + k]) ? -1 : 1;
    }
    std::size_t a_length = ae - ai, b_length = be - bi;
    if (a_length != b_length) return a_length < b_length ? -1 : 1;
    return 0;
}

}  // namespace

bool natural_less(std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        auto ca = static_cast<unsigned char>(a[i]);
        auto cb = static_cast<unsigned char>(b[j]);
        if (is_digit(ca) && is_digit(cb)) {
            std::size_t ae = digit_run_end(a, i), be = digit_run_end(b, j);
            if (int c = compare_runs(a, i, ae, b, j, be); c != 0) return c < 0;
            i = ae;
            j = be;
            continue;
        }
        if (fold(ca) != fold(cb)) return fold(ca) < fold(cb);
        ++i;
        ++j;
    }
    if (a.size() == b.size()) return a < b;
    return a.size() < b.size();
}

}  // namespace kelvo::scan
