#include "engine/rounding.h"

#include <charconv>
#include <cmath>
#include <stdexcept>

namespace quillbrook {

double round_half_even(double x, int ndigits) {
    if (ndigits < 0 || ndigits > 17) throw std::invalid_argument("round_half_even: ndigits out of range");
    if (!std::isfinite(x)) return x;
    // Fixed-point formatting with a precision is exact and breaks exact ties to even; reading
    // the digits back gives the nearest double to the rounded decimal. The largest double
    // has 309 integer digits.
    char buf[352];
    const auto written = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, ndigits);
    if (written.ec != std::errc{}) throw std::runtime_error("round_half_even: formatting failed");
    double out = 0.0;
    const auto read = std::from_chars(buf, written.ptr, out);
    if (read.ec != std::errc{}) throw std::runtime_error("round_half_even: reading back failed");
    return out;
}

}  // namespace quillbrook
