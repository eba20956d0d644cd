/*
 * Checks Asset's daily performance table and its summary members, using assets built by make_asset
 * from trades, incomes, a first day and one close per day. The at helper reads a single cell by
 * column and by day number counted from D1, while expect_same_tables compares whole tables. Cases
 * trace fee-adjusted lot prices, cash balances and commitment, same-day ordering, short lots, odd
 * trade types, records outside the table, missing closes, time-weighted return and half-to-even
 * rounding. The parameterised suites run one check over ledger pairs that must give identical
 * tables.
 */
#include "engine/asset.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "ledger_builders.h"

namespace quillbrook {
namespace {

using testing_support::income;
using testing_support::make_asset;
using testing_support::same;
using testing_support::trade;
using testing_support::ymd;

const Day D1 = ymd(2024, 3, 1);
// Days are numbered from 1, so day_n(3) is two days after D1.
Day day_n(int n) { return D1 + std::chrono::days{n - 1}; }  // day_n(1) == D1

// Throws when the day has no row, so a test fails loudly instead of reading a wrong row.
double at(const Asset& a, std::string_view column, int day) {
    const auto row = a.daily_performance_df().row_of(day_n(day));
    if (!row) throw std::out_of_range("day outside the table");
    return a.daily_performance_df().column(column)[*row];
}

// Names and row counts are asserted first, so the cell loop never indexes past either table. Cells
// are compared with same, and a mismatch prints its column and row.
void expect_same_tables(const DayTable& a, const DayTable& b) {
    ASSERT_EQ(a.column_names(), b.column_names());
    ASSERT_EQ(a.rows(), b.rows());
    for (std::size_t c = 0; c < a.column_count(); ++c)
        for (std::size_t r = 0; r < a.rows(); ++r)
            EXPECT_TRUE(same(a.column_at(c)[r], b.column_at(c)[r]))
                << a.column_names()[c] << " row " << r << ": " << a.column_at(c)[r] << " vs " << b.column_at(c)[r];
}

TEST(Asset, ConstructionFailsWithoutCloses) {
    // An empty close list is rejected with invalid_argument.
    EXPECT_THROW(make_asset({trade(D1, "BUY", 1, 1)}, {}, D1, {}), std::invalid_argument);
}

TEST(Asset, DailyTableHasTheThirteenColumnsInOrder) {
    // Two closes give a two-row table starting at D1.
    const Asset a = make_asset({trade(D1, "BUY", 1, 1)}, {}, D1, {1, 1});
    std::vector<std::string> expected(ASSET_DAILY_COLUMNS.begin(), ASSET_DAILY_COLUMNS.end());
    EXPECT_EQ(a.daily_performance_df().column_names(), expected);
    EXPECT_EQ(a.daily_performance_df().first_day(), D1);
    EXPECT_EQ(a.historical_prices().column_names(), std::vector<std::string>{"close"});
}

// Buy 10 at 5 with fee 1 on day 1; sell 4 at 7 with fee 2 on day 3; buy 1 at 29 (fee 1) on day 5.
TEST(Asset, FeesFoldIntoLotPricesAndSaleProceedsAreSpentBeforeNewCommitment) {
    // The buy's lot price is (10 x 5 + 1) / 10 = 5.1, so cost basis is 51. The sale nets (4 x 7 -
    // 2) / 4 = 6.5 per unit. Day 5's purchase costs 30, and 26 of it comes from the balance.
    const Asset a = make_asset({trade(day_n(1), "BUY", 10, 5, 1), trade(day_n(3), "SELL", 4, 7, 2),
                                trade(day_n(5), "BUY", 1, 29, 1)},
                               {}, D1, {5, 5, 5, 5, 5, 5});
    EXPECT_DOUBLE_EQ(at(a, "cost_basis", 1), 51);
    EXPECT_DOUBLE_EQ(at(a, "buy_cost", 1), 51);
    EXPECT_DOUBLE_EQ(at(a, "commitment", 1), 51);

    // Realised profit uses the net unit proceeds minus the lot price, which already includes the
    // fee.
    EXPECT_DOUBLE_EQ(at(a, "realised_pnl", 3), 4 * (6.5 - 5.1));
    EXPECT_NEAR(at(a, "realised_pnl", 3), 5.6, 1e-12);
    EXPECT_DOUBLE_EQ(at(a, "cost_basis", 3), 51 - 4 * 5.1);
    EXPECT_NEAR(at(a, "cost_basis", 3), 30.6, 1e-12);
    // eod_returns is the day's cash in, here 28 - 2. It is 0 on day 2, when nothing happens.
    EXPECT_EQ(at(a, "eod_returns", 3), 26);
    EXPECT_EQ(at(a, "buy_cost", 3), 0);
    EXPECT_EQ(at(a, "holdings", 3), 6);
    EXPECT_EQ(at(a, "commitment", 3), 51);
    EXPECT_EQ(at(a, "eod_returns", 2), 0);

    // The balance of 26 pays for the purchase of 30 but for 4 of it.
    EXPECT_EQ(at(a, "commitment", 5), 55);
    EXPECT_EQ(a.commitment(), 55);
    EXPECT_EQ(a.holdings(), 7);
}

TEST(Asset, CommitmentIsThePeakNetOutlay) {
    // Commitment is 100 after day 1. The sale leaves a balance of 120, the day-3 buy spends 50 of
    // it, and the day-4 buy spends the remaining 70 plus 20 new, reaching 120.
    const Asset a = make_asset({trade(day_n(1), "BUY", 1, 100), trade(day_n(2), "SELL", 1, 120),
                                trade(day_n(3), "BUY", 1, 50), trade(day_n(4), "BUY", 1, 90)},
                               {}, D1, {1, 1, 1, 1, 1});
    const std::vector<double> expected{100, 100, 100, 120, 120};
    EXPECT_EQ(a.daily_performance_df().column("commitment"), expected);
}

struct SameDayCase {
    bool sell_first;
    double commitment;
};

class SameDayOrder : public ::testing::TestWithParam<SameDayCase> {};

// On one day the income comes first, then the trades in the order passed, whatever the order
// of the records given to the asset.
TEST_P(SameDayOrder, IncomeFirstThenTradesInLedgerOrder) {
    const TradeRecord buy = trade(day_n(2), "BUY", 10, 8);    // costs 80
    const TradeRecord sell = trade(day_n(2), "SELL", 5, 10);  // brings 50
    std::vector<TradeRecord> trades = GetParam().sell_first ? std::vector{sell, buy} : std::vector{buy, sell};
    // The income of 20 arrives before either trade. Realised is 5 x (10 - 8) and eod_returns is 20
    // + 50, whatever the order.
    const Asset a = make_asset(trades, {income(day_n(2), 20)}, D1, {9, 9, 9});
    EXPECT_EQ(at(a, "commitment", 2), GetParam().commitment);
    EXPECT_EQ(at(a, "realised_pnl", 2), 10);
    EXPECT_EQ(at(a, "holdings", 2), 5);
    EXPECT_EQ(at(a, "cost_basis", 2), 40);
    EXPECT_EQ(at(a, "buy_cost", 2), 80);
    EXPECT_EQ(at(a, "eod_returns", 2), 70);
}

INSTANTIATE_TEST_SUITE_P(Orders, SameDayOrder,
                         ::testing::Values(SameDayCase{false, 60},  // 20 in, 80 out: 60 committed
                                           SameDayCase{true, 10}));  // 20 + 50 in, 80 out

TEST(Asset, RecordsAreSortedStablyByDay) {
    // Records on the same day keep their given order: S1 stays before B2. Incomes are sorted by
    // day too.
    const Asset a = make_asset({trade(day_n(2), "SELL", 1, 3, 0, "S1"), trade(day_n(1), "BUY", 2, 2),
                                trade(day_n(2), "BUY", 1, 4, 0, "B2")},
                               {income(day_n(3), 1), income(day_n(1), 2)}, D1, {1, 1, 1});
    ASSERT_EQ(a.trades().size(), 3u);
    EXPECT_EQ(a.trades()[0].day, day_n(1));
    EXPECT_EQ(a.trades()[1].ticker, "S1");
    EXPECT_EQ(a.trades()[2].ticker, "B2");
    EXPECT_EQ(a.dividends()[0].amount, 2);
    EXPECT_EQ(a.dividends()[1].amount, 1);
}

TEST(Asset, OversellOpensAShortLotThatTheNextPurchaseClosesFirst) {
    // The sale closes all 10 long units, realising 10 x (6 - 5), and opens a short lot of 5 at 6,
    // for a cost basis of -30.
    const Asset a = make_asset({trade(day_n(1), "BUY", 10, 5), trade(day_n(2), "SELL", 15, 6),
                                trade(day_n(3), "BUY", 8, 4)},
                               {}, D1, {6, 6, 6});
    EXPECT_EQ(at(a, "holdings", 2), -5);
    EXPECT_EQ(at(a, "cost_basis", 2), -30);
    EXPECT_EQ(at(a, "realised_pnl", 2), 10);
    // Closing the short at 4 realises 5 x (6 - 4); the other 3 units open a long lot at 4.
    EXPECT_EQ(at(a, "realised_pnl", 3), 20);
    EXPECT_EQ(at(a, "holdings", 3), 3);
    EXPECT_EQ(at(a, "cost_basis", 3), 12);
}

TEST(Asset, SaleWhoseFeeExceedsItsProceedsCostsMoney) {
    // The sale nets 2 - 5 = -3, so it counts as a purchase cost of 3, brings no cash in and raises
    // commitment from 50 to 53.
    const Asset a = make_asset({trade(day_n(1), "BUY", 10, 5), trade(day_n(2), "SELL", 1, 2, 5)}, {}, D1, {5, 5});
    EXPECT_EQ(at(a, "buy_cost", 2), 3);
    EXPECT_EQ(at(a, "eod_returns", 2), 0);
    EXPECT_EQ(at(a, "commitment", 2), 53);
    EXPECT_EQ(at(a, "realised_pnl", 2), -8);  // 1 x (-3 - 5)
}

// Ledgers that must give exactly the same daily table.
struct EquivalentLedgers {
    const char* name;
    std::vector<TradeRecord> a;
    std::vector<TradeRecord> b;
};

class EquivalentTrades : public ::testing::TestWithParam<EquivalentLedgers> {};

TEST_P(EquivalentTrades, GiveTheSameDailyTable) {
    // The missing close on day 3 falls on the income's day, so the equivalence also covers a gap.
    const std::vector<double> closes{5, 6, MISSING, 7};
    const std::vector<IncomeRecord> incomes{income(day_n(3), 4, 1, 0.5)};
    const Asset a = make_asset(GetParam().a, incomes, D1, closes);
    const Asset b = make_asset(GetParam().b, incomes, D1, closes);
    expect_same_tables(a.daily_performance_df(), b.daily_performance_df());
}

// The zero-quantity trades carry a fee of 7 that must leave no trace. "SPLIT" has no special
// meaning and acts like a sale through its negative quantity.
INSTANTIATE_TEST_SUITE_P(
    Cases, EquivalentTrades,
    ::testing::Values(
        EquivalentLedgers{"ZeroQuantityTradeChangesNothing",
                          {trade(day_n(1), "BUY", 10, 5, 1), trade(day_n(2), "BUY", 0, 9, 7),
                           trade(day_n(2), "SELL", 0, 9, 7), trade(day_n(3), "SELL", 2, 6, 1)},
                          {trade(day_n(1), "BUY", 10, 5, 1), trade(day_n(3), "SELL", 2, 6, 1)}},
        EquivalentLedgers{"PositiveAdjustmentIsAPurchase",
                          {trade(day_n(1), "ADJUSTMENT", 10, 5, 1), trade(day_n(2), "SELL", 3, 6, 1)},
                          {trade(day_n(1), "BUY", 10, 5, 1), trade(day_n(2), "SELL", 3, 6, 1)}},
        EquivalentLedgers{"NegativeAdjustmentIsASale",
                          {trade(day_n(1), "BUY", 10, 5, 1), trade(day_n(2), "ADJUSTMENT", -3, 6, 1)},
                          {trade(day_n(1), "BUY", 10, 5, 1), trade(day_n(2), "SELL", 3, 6, 1)}},
        EquivalentLedgers{"UnknownTypeMovesLotsWithItsQuantity",
                          {trade(day_n(1), "BUY", 10, 5, 1), trade(day_n(2), "SPLIT", -3, 6, 1)},
                          {trade(day_n(1), "BUY", 10, 5, 1), trade(day_n(2), "SELL", 3, 6, 1)}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Asset, FreeAdjustmentAddsUnitsWithoutCostOrCash) {
    // At a close of 2.5, 20 units are worth 50, equal to the unchanged cost basis, so unrealised
    // profit is 0.
    const Asset a = make_asset({trade(day_n(1), "BUY", 10, 5), trade(day_n(2), "ADJUSTMENT", 10, 0, 0)}, {}, D1,
                               {5, 2.5});
    EXPECT_EQ(at(a, "holdings", 2), 20);
    EXPECT_EQ(at(a, "cost_basis", 2), 50);
    EXPECT_EQ(at(a, "buy_cost", 2), 0);
    EXPECT_EQ(at(a, "commitment", 2), 50);
    EXPECT_EQ(at(a, "unrealised_pnl", 2), 0);
    EXPECT_EQ(a.holdings(), 20);
}

TEST(Asset, MemberHoldingsCountsOnlyTheThreeKnownTypes) {
    // Lowercase "buy" still moves lots, giving 107 units and a cost basis of 135 in the table.
    // holdings() counts only 10 - 2 - 1 = 7.
    const Asset a = make_asset({trade(day_n(1), "BUY", 10, 5), trade(day_n(1), "SELL", 2, 5),
                                trade(day_n(1), "ADJUSTMENT", -1, 0), trade(day_n(1), "buy", 100, 1)},
                               {}, D1, {5});
    EXPECT_EQ(a.holdings(), 7);
    EXPECT_EQ(at(a, "holdings", 1), 107);
    EXPECT_EQ(at(a, "cost_basis", 1), 35 + 100);
}

TEST(Asset, RecordsOutsideTheTableCountOnlyWhereTheyReach) {
    // Income before the first row reaches its state but not its cash; a trade after the last
    // row reaches only the member holdings.
    const Asset a = make_asset({trade(day_n(2), "BUY", 10, 5), trade(day_n(9), "BUY", 4, 5)},
                               {income(D1 - std::chrono::days{5}, 10, 3, 1)}, day_n(1), {5, 5, 5});
    EXPECT_EQ(at(a, "dividends", 1), 9);
    EXPECT_EQ(at(a, "tax_credit", 1), 3);
    EXPECT_EQ(at(a, "eod_returns", 1), 0);
    EXPECT_EQ(a.holdings(), 14);
    EXPECT_EQ(at(a, "holdings", 3), 10);
    // The income's 9 was spent on the first purchase.
    EXPECT_EQ(at(a, "commitment", 2), 41);
}

TEST(Asset, IncomeAddsNetAmountToDividendsAndItsCashToTheBalance) {
    // Net income is 10 - 1 = 9, and eod_returns adds the tax credit: 9 + 3 = 12. Only the net 9
    // offsets the day-2 purchase of 15.
    const Asset a = make_asset({trade(day_n(2), "BUY", 1, 15)}, {income(day_n(1), 10, 3, 1)}, D1, {15, 15});
    EXPECT_EQ(at(a, "dividends", 1), 9);
    EXPECT_EQ(at(a, "tax_credit", 1), 3);
    EXPECT_EQ(at(a, "eod_returns", 1), 12);
    EXPECT_EQ(at(a, "commitment", 1), 0);
    EXPECT_EQ(at(a, "commitment", 2), 6);  // 15 less the balance of 9
    EXPECT_EQ(at(a, "total_return", 2), 12);
}

TEST(Asset, TimeWeightedReturnCountsPurchasesAtTheStartOfTheDay) {
    // The day-1 denominator is the 51 paid, fee included, against a value of 50. Day 2 then chains
    // 6 / 5 = 1.2.
    const Asset a = make_asset({trade(day_n(1), "BUY", 10, 5, 1)}, {}, D1, {5, 6});
    EXPECT_EQ(at(a, "market_value", 1), 50);
    EXPECT_DOUBLE_EQ(at(a, "twr", 1), 50.0 / 51.0 - 1);
    EXPECT_DOUBLE_EQ(at(a, "twr", 2), (50.0 / 51.0) * 1.2 - 1);
}

TEST(Asset, DaysWithoutAPositiveDenominatorHaveNoReturn) {
    // Before any trade there is nothing invested; a short position has a negative value.
    const Asset a = make_asset({trade(day_n(2), "SELL", 10, 5)}, {}, D1, {4, 5, 6, 3});
    const std::vector<double> expected{0, 0, 0, 0};
    EXPECT_EQ(a.daily_performance_df().column("twr"), expected);
    EXPECT_EQ(at(a, "market_value", 3), -60);
    EXPECT_EQ(at(a, "commitment", 3), 0);
}

TEST(Asset, MissingClosesLeaveStateButNoValueAndNoReturn) {
    // On day 3 the position and income carry on, but every value that needs the close is NaN.
    const Asset a = make_asset({trade(day_n(1), "BUY", 10, 5)}, {income(day_n(3), 2)}, D1, {5, 5.5, MISSING, 6, 6.6});
    EXPECT_TRUE(std::isnan(at(a, "close", 3)));
    EXPECT_EQ(at(a, "holdings", 3), 10);
    EXPECT_EQ(at(a, "dividends", 3), 2);
    EXPECT_EQ(at(a, "eod_returns", 3), 2);
    EXPECT_TRUE(std::isnan(at(a, "market_value", 3)));
    EXPECT_TRUE(std::isnan(at(a, "unrealised_pnl", 3)));
    EXPECT_TRUE(std::isnan(at(a, "total_return", 3)));
    EXPECT_EQ(at(a, "twr", 3), at(a, "twr", 2));
    // The move across the gap (5.5 to 6) never enters; the day after it does (6 to 6.6).
    EXPECT_EQ(at(a, "twr", 4), at(a, "twr", 2));
    EXPECT_DOUBLE_EQ(at(a, "twr", 5), (1 + at(a, "twr", 2)) * 1.1 - 1);
}

TEST(Asset, MissingCloseGivesMissingValueEvenWithoutHoldings) {
    // A missing close gives NaN value even with 0 units, while day 2 with a close gives 0.
    const Asset a = make_asset({trade(day_n(3), "BUY", 1, 5)}, {}, D1, {MISSING, 4, 5});
    EXPECT_TRUE(std::isnan(at(a, "market_value", 1)));
    EXPECT_EQ(at(a, "market_value", 2), 0);
    EXPECT_EQ(at(a, "holdings", 1), 0);
}

TEST(Asset, WithoutRecordsEveryColumnButCloseIsZero) {
    // close is column 0, so the check loop starts at column 1.
    const Asset a = make_asset({}, {}, D1, {MISSING, 4, 5});
    const DayTable& t = a.daily_performance_df();
    ASSERT_EQ(t.column_count(), 13u);
    EXPECT_TRUE(std::isnan(t.column("close")[0]));
    for (std::size_t c = 1; c < t.column_count(); ++c)
        EXPECT_EQ(t.column_at(c), std::vector<double>(3, 0.0)) << t.column_names()[c];
    EXPECT_EQ(a.current_market_value(), 0);
    EXPECT_EQ(a.holdings(), 0);
}

TEST(Asset, LastMissingCloseLeavesValueMembersMissing) {
    // The value members read the last row, whose close is missing. Cost basis 5, realised 6 - 5
    // and commitment 10 do not need a close.
    const Asset a = make_asset({trade(day_n(1), "BUY", 2, 5), trade(day_n(2), "SELL", 1, 6)}, {income(day_n(2), 1)},
                               D1, {5, MISSING});
    EXPECT_TRUE(std::isnan(a.current_market_value()));
    EXPECT_TRUE(std::isnan(a.current_unrealised_pnl()));
    EXPECT_TRUE(std::isnan(a.total_pnl()));
    EXPECT_TRUE(std::isnan(a.cumulative_total_return()));
    EXPECT_EQ(a.current_cost_basis(), 5);
    EXPECT_EQ(a.total_realised_pnl(), 1);
    EXPECT_EQ(a.total_dividends(), 1);
    EXPECT_EQ(a.commitment(), 10);
}

TEST(Asset, SummaryRoundsHalvesToEvenFromTheRightValues) {
    // realised 1.125 and unrealised 1.125 round to 1.12 each: total_pnl is 2.24, not 2.25.
    // dividends 0.125 and tax credit 0.125 are added before rounding: 0.25, not 0.24.
    const Asset a = make_asset({trade(day_n(1), "BUY", 2, 1), trade(day_n(2), "SELL", 1, 2.125)},
                               {income(day_n(2), 0.125, 0.125)}, D1, {1, 2.125});
    EXPECT_EQ(a.total_realised_pnl(), 1.12);
    EXPECT_EQ(a.current_unrealised_pnl(), 1.12);
    EXPECT_EQ(a.total_pnl(), 2.24);
    EXPECT_EQ(a.total_dividends(), 0.25);
    EXPECT_EQ(a.cumulative_total_return(), 2.5);
    EXPECT_EQ(a.current_market_value(), 2.12);
    EXPECT_EQ(a.current_cost_basis(), 1);
}

TEST(Asset, CostBasisKeepsTheResidueOfClosedLots) {
    // Three sales of 0.1 from a lot of 0.3 leave a tiny floating residue. The table keeps it, and
    // the member reports it as 0.
    const Asset a = make_asset({trade(day_n(1), "BUY", 3, 0.1), trade(day_n(2), "SELL", 1, 0.1),
                                trade(day_n(2), "SELL", 1, 0.1), trade(day_n(2), "SELL", 1, 0.1)},
                               {}, D1, {0.1, 0.1});
    const double residue = ((3 * 0.1 - 0.1) - 0.1) - 0.1;
    ASSERT_NE(residue, 0.0);
    EXPECT_EQ(at(a, "holdings", 2), 0);
    EXPECT_EQ(at(a, "cost_basis", 2), residue);
    EXPECT_EQ(a.current_cost_basis(), 0);
}

TEST(Asset, CumulativePerformanceReadsItsOwnTable) {
    // Sixty closes from 2024-01-01 run through 2024-02-29. The "ME" report on them has two rows,
    // labelled "2024-01" and "to date".
    const Asset a = make_asset({trade(ymd(2024, 1, 10), "BUY", 1, 5)}, {}, ymd(2024, 1, 1), std::vector<double>(60, 5));
    const PeriodReport r = a.cumulative_performance("ME");
    ASSERT_EQ(r.rows(), 2u);
    EXPECT_EQ(r.period, (std::vector<std::string>{"2024-01", "to date"}));
    EXPECT_TRUE(r.has_column("holdings"));
}

}  // namespace
}  // namespace quillbrook
