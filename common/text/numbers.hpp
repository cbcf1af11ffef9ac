#pragma once
// Number rounding and formatting that give Python's results bit for bit.

#include <string>
#include <string_view>

namespace kelvo::text {

/// Python's round(x): the nearest integer, halves to the even one. NaN and infinities come back unchanged.
double py_round(double x) noexcept;

/// Python's round(x, n): the exact binary value of `x` rounded to `n` decimal places (negative `n` rounds to
/// tens, hundreds, ...), halves to even; so py_round_n(2.675, 2) is 2.67 because 2.675 is stored a little
/// below it. NaN and infinities come back unchanged. Throws std::overflow_error when the result is too large
/// for a double.
double py_round_n(double x, int n);

/// Python's repr(x): the shortest text that reads back as `x`, written positionally when the decimal
/// exponent is in [-4, 16) (with ".0" for whole numbers) and as "1e-05" / "1.5e+16" otherwise; "inf",
/// "-inf" and "nan" for the special values.
std::string float_repr(double x);

/// Python's float(s) for text: surrounding white space allowed, an optional sign, digits with "_" between
/// them, an optional fraction and exponent, or "inf", "infinity" and "nan" in any letter case. Throws
/// std::invalid_argument "could not convert string to float: '<s>'" otherwise.
double py_float(std::string_view s);

/// Python's int(s) for text: surrounding white space allowed, an optional sign, decimal digits with "_"
/// between them. Throws std::invalid_argument "invalid literal for int() with base 10: '<s>'" otherwise, and
/// std::out_of_range when the number does not fit 64 bits.
long long py_int(std::string_view s);

}  // namespace kelvo::text
