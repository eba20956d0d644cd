/*
 * Compounds one daily return per row into a running time-weighted return, after checking that the
 * three columns have the same length.
 */
#include "engine/twr.h"

#include <cmath>
#include <stdexcept>

namespace quillbrook {

std::vector<double> chain_twr(const std::vector<double>& market_value, const std::vector<double>& buy_cost,
                              const std::vector<double>& eod_returns) {
    const auto n = market_value.size();
    if (buy_cost.size() != n || eod_returns.size() != n) throw std::invalid_argument("chain_twr: column lengths differ");
    std::vector<double> twr(n);
    double growth = 1.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double previous = (i == 0 || std::isnan(market_value[i - 1])) ? 0.0 : market_value[i - 1];
        const double denominator = previous + buy_cost[i];
        const double numerator = market_value[i] + eod_returns[i];
        // Example: a previous market value of 100, buy_cost 50, market value 160 and eod_returns 0
        // give 160 / 150 - 1 ≈ 0.0667, and growth is multiplied by 1.0667.
        const double daily = (denominator > 0.0 && !std::isnan(numerator)) ? numerator / denominator - 1.0 : 0.0;
        growth *= 1.0 + daily;
        twr[i] = growth - 1.0;
    }
    return twr;
}

}  // namespace quillbrook
