#pragma once
// Rounding of figures for display and summaries.

namespace quillbrook {

// Rounds to `ndigits` decimals, halves to even, judged on the exact binary value of `x`
// (so 2.675, stored as 2.67499..., gives 2.67 and 0.125 gives 0.12). Missing and infinite
// values come back unchanged. `ndigits` from 0 to 17.
double round_half_even(double x, int ndigits);

}  // namespace quillbrook
