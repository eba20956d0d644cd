#pragma once
// The figures of the overview and holdings pages, computed from a built portfolio. Each page's
// values are one JSON object holding exactly its named values; the same object (less the fixed
// icon and name tables) is what the JSON API answers. Display-only additions live in
// portfolio_present.h.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/asset.h"
#include "engine/day_table.h"
#include "engine/period_report.h"
#include "engine/portfolio.h"
#include "engine/portfolio_group.h"
#include "engine/rounding.h"
#include "storage/views.h"

namespace quillbrook {

// a / b, or 0.0 when b is 0.
double _safe_div(double a, double b);

// The rows from the first one with a non-zero `cost_basis` to the end; the whole table when
// the cost basis is 0 throughout (an empty table stays empty).
DayTable _trim_active(const DayTable& table);

// The chart lists of one period kind, one element per report row, oldest first.
struct HistorySeries {
    std::vector<std::string> labels;
    std::vector<double> capital_gains;      // money, 2 decimals
    std::vector<double> income;             // money, 2 decimals
    std::vector<double> total_return;       // money, 2 decimals
    std::vector<double> capital_gains_pct;  // ratio, 4 decimals
    std::vector<double> income_pct;         // ratio, 4 decimals
    std::vector<double> total_return_pct;   // ratio, 4 decimals
};

// Period kind ("monthly", ...) to its series, always all four kinds in FREQ_MAP order.
struct HistoryData {
    std::vector<std::pair<std::string, HistorySeries>> kinds;
    const HistorySeries& at(std::string_view kind) const;
};

HistorySeries _history_series(const PeriodReport& report);

// Works for anything with cumulative_performance(code): an Asset or a PortfolioGroup.
template <typename Source>
HistoryData _build_history_data(const Source& source) {
    HistoryData out;
    for (const auto& [kind, code] : FREQ_MAP)
        out.kinds.emplace_back(std::string(kind), _history_series(source.cumulative_performance(code)));
    return out;
}

// The flat record of one asset's figures on the holdings pages.
struct AssetView {
    std::string ticker;
    std::string exchange;
    std::string currency;
    std::string name;
    double current_holdings = 0.0;
    double current_share_price = 0.0;  // NaN when the latest close is missing
    double current_value_base_currency = 0.0;
    double cost_basis_base_currency = 0.0;
    double total_return_dollar_base_currency = 0.0;
    double total_return_pct_base_currency = 0.0;
    double total_capital_gains_dollar_base_currency = 0.0;
    double total_capital_gains_pct_base_currency = 0.0;
    double total_income_dollar_base_currency = 0.0;
    double total_income_pct_base_currency = 0.0;
    double current_value_asset_currency = 0.0;
    double cost_basis_asset_currency = 0.0;
    double total_return_dollar_asset_currency = 0.0;
    double total_return_pct_asset_currency = 0.0;
    double total_capital_gains_dollar_asset_currency = 0.0;
    double total_capital_gains_pct_asset_currency = 0.0;
    double total_income_dollar_asset_currency = 0.0;
    double total_income_pct_asset_currency = 0.0;
};

// Base-currency asset first, then the same instrument in its own currency.
AssetView _make_asset_dto(const Asset& base_asset, const Asset& orig_asset);

// What the pages read of a portfolio. Built from a Portfolio, or by hand in tests (an
// exchange group without rows cannot come out of a real build).
struct PortfolioParts {
    const PortfolioGroup& total_group;
    const ExchangeGroups& exchange_groups;
    const AssetMap& assets_base;
    const AssetMap& assets_original;
};
PortfolioParts parts_of(const Portfolio& portfolio);

// JSON forms: numbers as numbers, a missing figure as null.
nlohmann::json json_number(double value);
nlohmann::json to_json(const HistorySeries& series);
nlohmann::json to_json(const HistoryData& history);
nlohmann::json to_json(const AssetView& view);

// The values of "portfolio.html".
nlohmann::json portfolio_page_values(const PortfolioParts& parts, const std::string& base_currency);

// The values of "holdings.html".
nlohmann::json holdings_page_values(const PortfolioParts& parts, const std::string& base_currency);

// The values of "holding_details.html", or nullopt when no asset has that ticker. `trades` and
// `incomes` are the whole ledger views; the ticker's rows are picked from them.
std::optional<nlohmann::json> holding_detail_values(const PortfolioParts& parts, const std::string& base_currency,
                                                    const std::string& ticker, const std::vector<TradeView>& trades,
                                                    const std::vector<IncomeView>& incomes);

// The ticker's rows of a ledger view, on any exchange, newest first, as page values.
nlohmann::json _ticker_trades(const std::vector<TradeView>& trades, const std::string& ticker);
nlohmann::json _ticker_incomes(const std::vector<IncomeView>& incomes, const std::string& ticker);

// The first full symbol, in map order, made of `ticker`, a dot and an exchange code.
std::optional<std::string> _find_full_symbol(const AssetMap& assets, const std::string& ticker);

// The page values without the fixed tables of icons and exchange names: the JSON API's body.
nlohmann::json api_values(nlohmann::json values);

}  // namespace quillbrook
