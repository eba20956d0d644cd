#pragma once
// One instrument with its trades, incomes and daily closes, all in one currency, and the
// daily figures computed from them. Everything is computed in the constructor; an Asset is
// immutable afterwards and may be read from several threads.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "engine/day_table.h"
#include "engine/period_report.h"
#include "storage/records.h"

namespace quillbrook {

// Daily closes over consecutive calendar days from `first_day`; a missing close is NaN.
struct CloseSeries {
    Day first_day{};
    std::vector<double> close;
};

// The columns of the daily table that carry the running state of the position.
inline constexpr std::array<std::string_view, 6> STATE_COLUMNS{
    "holdings", "commitment", "cost_basis", "realised_pnl", "dividends", "tax_credit"};

// Columns of an asset's daily table, in order.
inline constexpr std::array<std::string_view, 13> ASSET_DAILY_COLUMNS{
    "close",          "holdings",     "commitment",   "cost_basis", "realised_pnl", "dividends", "tax_credit",
    "market_value",   "unrealised_pnl", "total_return", "buy_cost",   "eod_returns",  "twr"};

class Asset {
public:
    // Throws std::invalid_argument when the close series has no days: the summary figures
    // are read from the last day.
    Asset(std::string ticker, std::string exchange, std::string name, std::string currency,
          std::vector<TradeRecord> trades, std::vector<IncomeRecord> dividends, CloseSeries historical_prices);

    const std::string& ticker() const { return ticker_; }
    const std::string& exchange() const { return exchange_; }
    const std::string& name() const { return name_; }
    const std::string& currency() const { return currency_; }
    std::string full_symbol() const { return ticker_ + "." + exchange_; }

    // Own copies, sorted stably by day.
    const std::vector<TradeRecord>& trades() const { return trades_; }
    const std::vector<IncomeRecord>& dividends() const { return dividends_; }
    // The close series as a one-column table `close`.
    const DayTable& historical_prices() const { return historical_prices_; }

    // Units held after all trades: BUY minus SELL plus ADJUSTMENT; other types do not count.
    double holdings() const { return holdings_; }
    const DayTable& daily_performance_df() const { return daily_performance_df_; }

    // Last-day figures rounded to 2 decimals, halves to even; missing stays missing.
    double current_cost_basis() const { return current_cost_basis_; }
    double current_market_value() const { return current_market_value_; }
    double current_unrealised_pnl() const { return current_unrealised_pnl_; }
    double total_realised_pnl() const { return total_realised_pnl_; }
    double total_pnl() const { return total_pnl_; }
    double total_dividends() const { return total_dividends_; }
    double cumulative_total_return() const { return cumulative_total_return_; }
    double commitment() const { return commitment_; }

    // The daily table from the stored trades, incomes and closes (the constructor keeps it
    // as daily_performance_df).
    DayTable compute_historical_daily_performance() const;

    // Period report for a grouping code of FREQ_MAP.
    PeriodReport cumulative_performance(std::string_view code) const;

private:
    std::string ticker_;
    std::string exchange_;
    std::string name_;
    std::string currency_;
    std::vector<TradeRecord> trades_;
    std::vector<IncomeRecord> dividends_;
    DayTable historical_prices_;
    double holdings_ = 0.0;
    DayTable daily_performance_df_;
    double current_cost_basis_ = 0.0;
    double current_market_value_ = 0.0;
    double current_unrealised_pnl_ = 0.0;
    double total_realised_pnl_ = 0.0;
    double total_pnl_ = 0.0;
    double total_dividends_ = 0.0;
    double cumulative_total_return_ = 0.0;
    double commitment_ = 0.0;
};

}  // namespace quillbrook
