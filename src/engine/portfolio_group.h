#pragma once
// Several assets of one currency combined into one daily table. Most figures are sums over
// the assets; the commitment and the time-weighted return are the group's own, because cash
// taken out of one asset pays for purchases of another without new money.

#include <array>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/asset.h"
#include "engine/day_table.h"
#include "engine/period_report.h"
#include "storage/records.h"

namespace quillbrook {

// Assets by full symbol. Sorted, so the assets' tables are always added in the same order.
using AssetMap = std::map<std::string, std::shared_ptr<const Asset>>;

// Columns of a group's daily table, in order.
inline constexpr std::array<std::string_view, 9> GROUP_DAILY_COLUMNS{
    "commitment", "cost_basis",     "realised_pnl", "dividends", "tax_credit",
    "market_value", "unrealised_pnl", "total_return", "twr"};

// Columns of the table of a group without assets (which has no rows).
inline constexpr std::array<std::string_view, 8> EMPTY_GROUP_COLUMNS{
    "market_value", "commitment", "cost_basis", "realised_pnl", "unrealised_pnl", "dividends", "tax_credit",
    "total_return"};

class PortfolioGroup {
public:
    // `trades` and `dividends`: every record of the group, in ledger order and in the same
    // currency as `assets`, which must all cover the same days. The records are shared, not
    // copied: a whole portfolio's ledger can be large. Throws std::invalid_argument when the
    // assets' tables differ in days or an asset is missing.
    PortfolioGroup(std::string group_name, std::shared_ptr<const std::vector<TradeRecord>> trades,
                   std::shared_ptr<const std::vector<IncomeRecord>> dividends, AssetMap assets);
    // The same, taking the records over.
    PortfolioGroup(std::string group_name, std::vector<TradeRecord> trades, std::vector<IncomeRecord> dividends,
                   AssetMap assets);

    const std::string& group_name() const { return group_name_; }
    const std::vector<TradeRecord>& trades() const { return *trades_; }
    const std::vector<IncomeRecord>& dividends() const { return *dividends_; }
    const AssetMap& assets() const { return assets_; }
    const DayTable& daily_performance_df() const { return daily_performance_df_; }

    // The group's commitment at the end of `day`: the peak of its net outlay over all records
    // dated on or before it.
    double compute_total_commitment_on_date(Day day) const;

    DayTable compute_historical_daily_performance() const;

    // Period report for a grouping code of FREQ_MAP.
    PeriodReport cumulative_performance(std::string_view code) const;

private:
    std::string group_name_;
    std::shared_ptr<const std::vector<TradeRecord>> trades_;
    std::shared_ptr<const std::vector<IncomeRecord>> dividends_;
    AssetMap assets_;
    DayTable daily_performance_df_;
};

}  // namespace quillbrook
