#pragma once
// The daily time-weighted return shared by assets and groups.

#include <vector>

namespace quillbrook {

// Running time-weighted return, one value per row. Money paid in on a day counts as arriving
// at its start (it joins the previous day's market value in the denominator); money received
// counts as leaving at its end (it joins the day's market value in the numerator). A day with
// no positive denominator or no market value has a return of 0, and a missing market value
// gives the next day a previous market value of 0, so a price gap never enters the chain.
std::vector<double> chain_twr(const std::vector<double>& market_value, const std::vector<double>& buy_cost,
                              const std::vector<double>& eod_returns);

}  // namespace quillbrook
