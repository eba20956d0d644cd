/*
 * Checks PortfolioGroup, which joins ticker-keyed Assets that share one calendar with the group's
 * full trade and income lists. From these it builds a daily table in GROUP_DAILY_COLUMNS order and
 * period reports. asset_of gives each asset only the records of its ticker, while the group
 * receives all of them. The tests show that group commitment comes from the cash of every record
 * taken in day order, not from summing the assets' commitments. They also cover how unquoted
 * assets affect group value and twr, the empty layout with no assets, and the refusal of
 * mismatched calendars or null assets.
 */
#include "engine/portfolio_group.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ledger_builders.h"

namespace quillbrook {
namespace {

using testing_support::income;
using testing_support::make_asset;
using testing_support::trade;
using testing_support::ymd;

const Day D1 = ymd(2025, 6, 2);
// day_n(1) is D1 (2 June 2025), and day_n(0) is the day before.
Day day_n(int n) { return D1 + std::chrono::days{n - 1}; }

std::shared_ptr<const Asset> asset_of(const std::string& ticker, const std::vector<TradeRecord>& all_trades,
                                      const std::vector<IncomeRecord>& all_incomes, std::vector<double> closes) {
    std::vector<TradeRecord> trades;
    for (const auto& t : all_trades)
        if (t.ticker == ticker) trades.push_back(t);
    std::vector<IncomeRecord> incomes;
    for (const auto& i : all_incomes)
        if (i.ticker == ticker) incomes.push_back(i);
    return std::make_shared<const Asset>(make_asset(trades, incomes, D1, std::move(closes), ticker));
}

double at(const PortfolioGroup& g, std::string_view column, int day) {
    // The row_of result is dereferenced without a check, so the day must lie inside the table.
    return g.daily_performance_df().column(column)[*g.daily_performance_df().row_of(day_n(day))];
}

TEST(PortfolioGroup, CommitmentIsNotTheSumOfTheAssets) {
    const std::vector<TradeRecord> trades{trade(day_n(1), "BUY", 1, 100, 0, "A"), trade(day_n(2), "SELL", 1, 120, 0, "A"),
                                          trade(day_n(3), "BUY", 1, 100, 0, "B"), trade(day_n(4), "BUY", 1, 20, 0, "B"),
                                          trade(day_n(5), "BUY", 1, 1, 0, "B")};
    const auto a = asset_of("A", trades, {}, std::vector<double>(5, 1.0));
    const auto b = asset_of("B", trades, {}, std::vector<double>(5, 1.0));
    EXPECT_EQ(a->commitment(), 100);
    // Each asset alone commits 100, so summing the assets would give 200 by day 3 instead of the
    // group's 100.
    EXPECT_EQ(b->daily_performance_df().column("commitment")[2], 100);
    const PortfolioGroup g("Total", trades, {}, {{"A.AX", a}, {"B.AX", b}});
    // The sale's 120 pays for B; the 20 left pays for the next purchase; only the last adds.
    const std::vector<double> expected{100, 100, 100, 100, 101};
    EXPECT_EQ(g.daily_performance_df().column("commitment"), expected);
    // The date query agrees with the table's day-3 commitment.
    EXPECT_EQ(g.compute_total_commitment_on_date(day_n(3)), 100);
}

TEST(PortfolioGroup, ZeroQuantityTradeHasNoCashWhateverItsFee) {
    // Both zero-quantity trades carry a fee of 50, yet day 1 still commits 0. Day 2 adds 1 × 10.
    const std::vector<TradeRecord> trades{trade(day_n(1), "BUY", 0, 100, 50), trade(day_n(1), "SELL", 0, 100, 50),
                                          trade(day_n(2), "BUY", 1, 10)};
    const PortfolioGroup g("Total", trades, {}, {{"AAA.AX", asset_of("AAA", trades, {}, {10, 10})}});
    EXPECT_EQ(g.daily_performance_df().column("commitment"), (std::vector<double>{0, 10}));
}

TEST(PortfolioGroup, CommitmentCountsOnlyRecordsUpToEachRow) {
    const std::vector<TradeRecord> trades{trade(day_n(3), "BUY", 1, 10), trade(day_n(9), "BUY", 1, 500)};
    const PortfolioGroup g("Total", trades, {}, {{"AAA.AX", asset_of("AAA", trades, {}, std::vector<double>(5, 10))}});
    // The table covers days 1 to 5 because of the 5 closes, so the day-9 purchase never shows in
    // this column.
    EXPECT_EQ(g.daily_performance_df().column("commitment"), (std::vector<double>{0, 0, 10, 10, 10}));
    // The date query is not bound by the table's days: by day 9 it counts both buys, 10 + 500 =
    // 510. Day 0 comes before every record and gives 0.
    EXPECT_EQ(g.compute_total_commitment_on_date(day_n(9)), 510);
    EXPECT_EQ(g.compute_total_commitment_on_date(day_n(0)), 0);
}

TEST(PortfolioGroup, IncomeWithoutTradesIsSpentByLaterPurchases) {
    const std::vector<TradeRecord> trades{trade(day_n(2), "BUY", 1, 100, 0, "A")};
    const std::vector<IncomeRecord> incomes{income(day_n(1), 31, 5, 1, "ORPHAN")};
    const PortfolioGroup g("Total", trades, incomes, {{"A.AX", asset_of("A", trades, incomes, {100, 100})}});
    // The orphan income reduces the day-2 buy of 100 by 30 (amount 31 less fee 1) to 70. No asset
    // holds ORPHAN, so group dividends stay 0.
    EXPECT_EQ(g.daily_performance_df().column("commitment"), (std::vector<double>{0, 70}));
    EXPECT_EQ(g.daily_performance_df().column("dividends"), (std::vector<double>{0, 0}));
}

TEST(PortfolioGroup, OneAssetGroupShowsTheAssetsFigures) {
    const std::vector<TradeRecord> trades{trade(day_n(1), "BUY", 10, 5, 1), trade(day_n(2), "SELL", 15, 6, 2),
                                          trade(day_n(4), "BUY", 8, 4, 0.5)};
    const std::vector<IncomeRecord> incomes{income(day_n(3), 4, 1, 0.5)};
    // The close on day 3 is missing.
    const auto a = asset_of("AAA", trades, incomes, {5, 6, MISSING, 4.5, 5});
    const PortfolioGroup g("AX", trades, incomes, {{"AAA.AX", a}});

    const DayTable& t = g.daily_performance_df();
    std::vector<std::string> expected_columns(GROUP_DAILY_COLUMNS.begin(), GROUP_DAILY_COLUMNS.end());
    ASSERT_EQ(t.column_names(), expected_columns);
    const DayTable& own = a->daily_performance_df();
    for (const auto& name : t.column_names())
        for (std::size_t r = 0; r < t.rows(); ++r) {
            const double v = own.column(name)[r];
            // With one asset, each group figure equals the asset's own, except that missing values
            // become 0.
            EXPECT_EQ(t.column(name)[r], std::isnan(v) ? 0.0 : v) << name << " row " << r;
        }
    EXPECT_EQ(at(g, "market_value", 3), 0);
}

TEST(PortfolioGroup, LateQuotedInstrumentZeroesTheGroupValueUntilItsFirstQuote) {
    const std::vector<TradeRecord> trades{trade(day_n(1), "BUY", 10, 10, 0, "A"), trade(day_n(1), "BUY", 1, 7, 0, "B")};
    const auto a = asset_of("A", trades, {}, {10, 11, 12, 13});
    const auto b = asset_of("B", trades, {}, {MISSING, MISSING, 7, 7});
    const PortfolioGroup g("Total", trades, {}, {{"A.AX", a}, {"B.AX", b}});
    const DayTable& t = g.daily_performance_df();
    // B is unquoted on days 1 and 2, so the group value is 0 there. Day 3 gives 10 × 12 + 7 = 127,
    // and day 4 gives 130 + 7 = 137.
    EXPECT_EQ(t.column("market_value"), (std::vector<double>{0, 0, 127, 137}));
    EXPECT_EQ(t.column("unrealised_pnl"), (std::vector<double>{0, 0, 20, 30}));
    // Cost basis is 10 × 10 + 1 × 7 = 107 from day 1, so unrealised P&L is 127 − 107 = 20, then
    // 30.
    EXPECT_EQ(t.column("cost_basis"), (std::vector<double>{107, 107, 107, 107}));
    // No return while unpriced; day 3 has no previous value and no purchase; day 4 rises.
    const auto& twr = t.column("twr");
    EXPECT_EQ(twr[0], 0);
    EXPECT_EQ(twr[1], 0);
    EXPECT_EQ(twr[2], 0);
    EXPECT_DOUBLE_EQ(twr[3], 137.0 / 127.0 - 1);
}

TEST(PortfolioGroup, TimeWeightedReturnComesFromTheSummedCash) {
    const std::vector<TradeRecord> trades{trade(day_n(1), "BUY", 10, 10, 0, "A"), trade(day_n(2), "BUY", 5, 20, 0, "B")};
    const auto a = asset_of("A", trades, {}, {10, 11});
    const auto b = asset_of("B", trades, {}, {20, 20});
    const PortfolioGroup g("Total", trades, {}, {{"A.AX", a}, {"B.AX", b}});
    // Day 2: (110 + 100) against (100 + 100); the assets alone have 10 % and 0 %.
    EXPECT_EQ(at(g, "twr", 2), 210.0 / 200.0 - 1);
    // The asset's own twr differs from the group's 0.05, since the group's return comes from the
    // summed values and cash.
    EXPECT_EQ(a->daily_performance_df().column("twr")[1], 110.0 / 100.0 - 1);
}

TEST(PortfolioGroup, WithoutAssetsTheTableIsEmptyAndSoAreItsReports) {
    const PortfolioGroup g("TO", {trade(day_n(1), "BUY", 1, 1)}, {}, {});
    const DayTable& t = g.daily_performance_df();
    // Without assets the table has no rows and EMPTY_GROUP_COLUMNS as its columns. Every report is
    // then empty, whatever the code.
    EXPECT_EQ(t.rows(), 0u);
    const std::vector<std::string> expected(EMPTY_GROUP_COLUMNS.begin(), EMPTY_GROUP_COLUMNS.end());
    EXPECT_EQ(t.column_names(), expected);
    for (const auto& [kind, code] : FREQ_MAP) {
        const PeriodReport r = g.cumulative_performance(code);
        EXPECT_EQ(r.rows(), 0u) << kind;
        EXPECT_FALSE(r.has_column("holdings"));
    }
}

TEST(PortfolioGroup, AssetsOfOtherCalendarsAreRefused) {
    const std::vector<TradeRecord> trades{trade(day_n(1), "BUY", 1, 1)};
    const auto a = asset_of("AAA", trades, {}, {1, 1});
    // Both assets use ticker AAA under different keys, but 2 closes against 3 means different
    // calendars.
    const auto b = asset_of("AAA", trades, {}, {1, 1, 1});
    EXPECT_THROW(PortfolioGroup("Total", trades, {}, (AssetMap{{"A.AX", a}, {"B.AX", b}})), std::invalid_argument);
    // A null asset pointer is also rejected with std::invalid_argument.
    EXPECT_THROW(PortfolioGroup("Total", trades, {}, (AssetMap{{"A.AX", nullptr}})), std::invalid_argument);
}

TEST(PortfolioGroup, KeepsItsRecordsAsGiven) {
    const std::vector<TradeRecord> trades{trade(day_n(2), "BUY", 1, 1), trade(day_n(1), "BUY", 1, 2)};
    const PortfolioGroup g("Total", trades, {}, {{"AAA.AX", asset_of("AAA", trades, {}, {1, 1})}});
    ASSERT_EQ(g.trades().size(), 2u);
    EXPECT_EQ(g.trades()[0].day, day_n(2));
    EXPECT_EQ(g.group_name(), "Total");
    // trades() keeps the given order, with day 2 first, while the commitment column still follows
    // the days: 2 on day 1, then 2 + 1 = 3.
    EXPECT_EQ(g.daily_performance_df().column("commitment"), (std::vector<double>{2, 3}));
}

TEST(PortfolioGroup, ReportHasNoHoldingsColumn) {
    const std::vector<TradeRecord> trades{trade(day_n(1), "BUY", 1, 1)};
    // 40 closes from 2 June reach into July, giving a June row and a "to date" row. The cost basis
    // is 1 × 1 = 1.
    const PortfolioGroup g("Total", trades, {}, {{"AAA.AX", asset_of("AAA", trades, {}, std::vector<double>(40, 1))}});
    const PeriodReport r = g.cumulative_performance("ME");
    EXPECT_EQ(r.period, (std::vector<std::string>{"2025-06", "to date"}));
    EXPECT_FALSE(r.has_column("holdings"));
    EXPECT_EQ(r.column("cost_basis")[0], 1);
}

}  // namespace
}  // namespace quillbrook
