#pragma once
// Number rounding and formatting that give Python's results bit for bit.

#include <string>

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

}  // namespace kelvo::text
