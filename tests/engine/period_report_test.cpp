/*
 * Checks cumulative_performance, which turns a daily table into a PeriodReport: one row dated on
 * each period end, then a final "to date" row dated on the table's last day. It also checks the
 * helpers _safe_pct, _period_change and _opening_balance. Asset tables come from
 * daily_performance_df and carry a holdings column. group_table builds tables shaped like a
 * group's daily table, which has no holdings. The tests cover period codes and labels, the
 * trimming of leading zero cost basis, cumulative and period columns, their ratios, and how
 * missing values and zero denominators are handled.
 */
#include "engine/period_report.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/asset.h"
#include "ledger_builders.h"

namespace quillbrook {
namespace {

using testing_support::income;
using testing_support::make_asset;
using testing_support::trade;
using testing_support::ymd;

// These are the report columns in their expected order. An asset report has holdings in front of
// them, while a group report has exactly these.
const std::vector<std::string> REPORT_COLUMNS{
    "market_value",          "commitment",           "cost_basis",          "realised_pnl",
    "unrealised_pnl",        "dividends",            "tax_credit",          "total_return",
    "twr",                   "total_pnl",            "realised_pnl_pct",    "unrealised_pnl_pct",
    "total_pnl_pct",         "total_dividends",      "total_dividends_pct", "total_return_pct",
    "period_realised_pnl",   "period_unrealised_pnl", "period_total_pnl",   "period_total_dividends",
    "period_total_return",   "period_realised_pnl_pct", "period_unrealised_pnl_pct", "period_total_pnl_pct",
    "period_total_dividends_pct", "period_total_return_pct"};

// Puts "holdings" first, matching the column order of an asset's report.
std::vector<std::string> with_holdings(std::vector<std::string> names) {
    names.insert(names.begin(), "holdings");
    return names;
}

// A daily table of the group form between two days, all zero but a cost basis of 1, so
// nothing is trimmed.
DayTable group_table(Day first, Day last) {
    // The +1 makes the day count inclusive of both ends.
    const auto n = static_cast<std::size_t>((last - first).count() + 1);
    DayTable t(first, n);
    for (const char* name : {"commitment", "cost_basis", "realised_pnl", "dividends", "tax_credit", "market_value",
                             "unrealised_pnl", "total_return", "twr"})
        t.add_column(name, 0.0);
    // column returns a writable reference, so assign replaces the zeros in place.
    t.column("cost_basis").assign(n, 1.0);
    return t;
}

// Collects the codes in FREQ_MAP order. The result is used both as an expected list and as the
// parameters for EveryCode.
std::vector<std::string> codes() {
    std::vector<std::string> out;
    for (const auto& [kind, code] : FREQ_MAP) out.emplace_back(code);
    return out;
}

TEST(PeriodTables, KindsAndAliasesInPageOrder) {
    EXPECT_EQ(codes(), (std::vector<std::string>{"ME", "QE", "6ME", "YE"}));
    EXPECT_EQ(FREQ_MAP[2].first, "semi-annual");
    // PERIOD_ALIAS is keyed by the same codes as FREQ_MAP and in the same order, so index i lines
    // up in both tables.
    for (std::size_t i = 0; i < FREQ_MAP.size(); ++i) EXPECT_EQ(PERIOD_ALIAS[i].first, FREQ_MAP[i].second);
    EXPECT_EQ(PERIOD_ALIAS[2].second, "6M");
}

class EveryCode : public ::testing::TestWithParam<std::string> {};

TEST_P(EveryCode, EmptyTableGivesEmptyReport) {
    const Asset no_days_left = make_asset({}, {}, ymd(2026, 1, 1), {1});
    // One close gives a one-row daily table. slice(0, 0) empties it but keeps the asset's columns,
    // holdings among them.
    const DayTable empty_asset_form = no_days_left.daily_performance_df().slice(0, 0);
    const PeriodReport asset_report = cumulative_performance(empty_asset_form, GetParam());
    EXPECT_EQ(asset_report.rows(), 0u);
    EXPECT_EQ(asset_report.column_names(), with_holdings(REPORT_COLUMNS));

    // A default table has no rows, so each column is added as an empty vector. It has no twr
    // column, yet the report still lists every report column.
    DayTable empty_group;
    for (const char* name : {"market_value", "commitment", "cost_basis", "realised_pnl", "unrealised_pnl", "dividends",
                             "tax_credit", "total_return"})
        empty_group.add_column(name, {});
    const PeriodReport group_report = cumulative_performance(empty_group, GetParam());
    EXPECT_EQ(group_report.rows(), 0u);
    EXPECT_EQ(group_report.column_names(), REPORT_COLUMNS);
}

TEST_P(EveryCode, RowsOfOnePeriodGiveOneRowToDate) {
    // Every row from 5 to 20 Jan 2026 falls in one period whatever the code, so the report has
    // only the "to date" row. That row takes the last day's realised_pnl of 7.
    DayTable t = group_table(ymd(2026, 1, 5), ymd(2026, 1, 20));
    t.column("realised_pnl").back() = 7;
    const PeriodReport r = cumulative_performance(t, GetParam());
    ASSERT_EQ(r.rows(), 1u);
    EXPECT_EQ(r.period[0], "to date");
    EXPECT_EQ(r.day[0], ymd(2026, 1, 20));
    EXPECT_EQ(r.column("realised_pnl")[0], 7);
    EXPECT_FALSE(r.has_column("holdings"));
}

TEST_P(EveryCode, UnknownCodeIsRefused) {
    // Any valid code with "X" appended, such as "MEX", is rejected.
    EXPECT_THROW(cumulative_performance(group_table(ymd(2026, 1, 1), ymd(2026, 1, 2)), GetParam() + "X"),
                 std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(Codes, EveryCode, ::testing::ValuesIn(codes()));

struct LabelCase {
    std::string code;
    std::vector<std::string> labels;
    std::vector<Day> days;
};

class Labels : public ::testing::TestWithParam<LabelCase> {};

// 15 Dec 2025 to 10 Jan 2027: half-years end in December and June.
TEST_P(Labels, ComeFromEachRowsOwnDayAndTheLastIsToDate) {
    // The table runs past the last period end, so a "to date" row dated 10 Jan 2027 follows the
    // row for the period ending 31 Dec 2026.
    const PeriodReport r = cumulative_performance(group_table(ymd(2025, 12, 15), ymd(2027, 1, 10)), GetParam().code);
    EXPECT_EQ(r.period, GetParam().labels);
    EXPECT_EQ(r.day, GetParam().days);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, Labels,
    ::testing::Values(
        LabelCase{"QE",
                  {"2025Q4", "2026Q1", "2026Q2", "2026Q3", "2026Q4", "to date"},
                  {ymd(2025, 12, 31), ymd(2026, 3, 31), ymd(2026, 6, 30), ymd(2026, 9, 30), ymd(2026, 12, 31),
                   ymd(2027, 1, 10)}},
        LabelCase{"6ME",
                  {"2025-12", "2026-06", "2026-12", "to date"},
                  {ymd(2025, 12, 31), ymd(2026, 6, 30), ymd(2026, 12, 31), ymd(2027, 1, 10)}},
        LabelCase{"YE", {"2025", "2026", "to date"}, {ymd(2025, 12, 31), ymd(2026, 12, 31), ymd(2027, 1, 10)}}),
    [](const auto& info) { return info.param.code == "6ME" ? std::string("SixME") : info.param.code; });

TEST(Labels, MonthlyRowsAreLabelledByYearAndMonth) {
    // Month ends from December 2025 to December 2026 give 13 rows, and "to date" makes 14. Row 6
    // is June 2026.
    const PeriodReport r = cumulative_performance(group_table(ymd(2025, 12, 15), ymd(2027, 1, 10)), "ME");
    ASSERT_EQ(r.rows(), 14u);
    EXPECT_EQ(r.period[0], "2025-12");
    EXPECT_EQ(r.period[6], "2026-06");
    EXPECT_EQ(r.day[6], ymd(2026, 6, 30));
    EXPECT_EQ(r.period[12], "2026-12");
    EXPECT_EQ(r.period[13], "to date");
}

TEST(SemiAnnual, SpansFollowTheFirstKeptDay) {
    DayTable t = group_table(ymd(2026, 1, 1), ymd(2027, 4, 10));
    auto& cost = t.column("cost_basis");
    // 15 Mar minus 1 Jan is 73 days, so rows 0 to 72 (1 Jan to 14 Mar) get a zero cost basis and
    // trimming keeps 15 Mar onward.
    std::fill(cost.begin(), cost.begin() + (ymd(2026, 3, 15) - ymd(2026, 1, 1)).count(), 0.0);
    const PeriodReport r = cumulative_performance(t, "6ME");
    // The half-years are counted from the first kept month, March. Their ends fall in March and
    // September, not June and December.
    EXPECT_EQ(r.period, (std::vector<std::string>{"2026-03", "2026-09", "2027-03", "to date"}));
    EXPECT_EQ(r.day, (std::vector<Day>{ymd(2026, 3, 31), ymd(2026, 9, 30), ymd(2027, 3, 31), ymd(2027, 4, 10)}));
}

TEST(Trimming, StartsAtTheFirstNonZeroCostBasisAndKeepsLaterZeros) {
    DayTable t = group_table(ymd(2026, 1, 1), ymd(2026, 4, 30));
    auto& cost = t.column("cost_basis");
    std::fill(cost.begin(), cost.end(), 0.0);
    cost[(ymd(2026, 2, 3) - ymd(2026, 1, 1)).count()] = MISSING;  // missing counts as not zero
    PeriodReport r = cumulative_performance(t, "ME");
    // Trimming starts at 3 Feb, so January has no row.
    EXPECT_EQ(r.period, (std::vector<std::string>{"2026-02", "2026-03", "to date"}));

    // Once every cost basis is zero again, nothing is trimmed and the report starts in January.
    std::fill(cost.begin(), cost.end(), 0.0);
    r = cumulative_performance(t, "ME");
    EXPECT_EQ(r.period, (std::vector<std::string>{"2026-01", "2026-02", "2026-03", "to date"}));
}

TEST(Report, FirstPeriodStartsWithTheFirstPurchase) {
    const Day first = ymd(2026, 2, 1);
    // Closes rise by 0.05 each day from 5.0. The buy of 10 at 5 with a fee of 1 is the first
    // record, so trimming drops February.
    std::vector<double> closes(74);  // 1 Feb to 15 Apr 2026
    for (std::size_t i = 0; i < closes.size(); ++i) closes[i] = 5.0 + 0.05 * static_cast<double>(i);
    const Asset a = make_asset({trade(ymd(2026, 3, 10), "BUY", 10, 5, 1), trade(ymd(2026, 3, 20), "SELL", 2, 7)},
                               {income(ymd(2026, 3, 25), 3, 1)}, first, closes);
    const PeriodReport r = a.cumulative_performance("ME");
    ASSERT_EQ(r.period, (std::vector<std::string>{"2026-03", "to date"}));
    ASSERT_EQ(r.day[0], ymd(2026, 3, 31));
    ASSERT_EQ(r.day[1], ymd(2026, 4, 15));
    EXPECT_EQ(r.column_names(), with_holdings(REPORT_COLUMNS));

    const DayTable& daily = a.daily_performance_df();
    // Each report row takes the daily figures of its period's end day, here row 0 against 31 Mar.
    const std::size_t mar31 = *daily.row_of(ymd(2026, 3, 31));
    for (const char* name : {"holdings", "market_value", "commitment", "cost_basis", "realised_pnl", "unrealised_pnl",
                             "dividends", "tax_credit", "total_return", "twr"})
        EXPECT_EQ(r.column(name)[0], daily.column(name)[mar31]) << name;

    EXPECT_EQ(r.column("total_pnl")[0], r.column("realised_pnl")[0] + r.column("unrealised_pnl")[0]);
    // total_dividends adds the tax credit to the amount: 3 + 1 = 4.
    EXPECT_EQ(r.column("total_dividends")[0], 3 + 1);
    for (const char* cumulative : {"realised_pnl", "unrealised_pnl", "total_pnl", "total_dividends", "total_return"})
        EXPECT_EQ(r.column(std::string("period_") + cumulative)[0], r.column(cumulative)[0]) << cumulative;
    const double cost = r.column("cost_basis")[0];
    // The first row's opening balance is its own cost basis, so the period ratio divides by
    // cost_basis.
    EXPECT_EQ(r.column("period_total_pnl_pct")[0], r.column("total_pnl")[0] / cost);
    EXPECT_EQ(r.column("total_return_pct")[0], r.column("total_return")[0] / r.column("commitment")[0]);
    EXPECT_EQ(r.column("period_total_return_pct")[0], r.column("twr")[0]);

    // A later row measures its change against the previous period's closing value.
    EXPECT_EQ(r.column("period_total_pnl")[1], r.column("total_pnl")[1] - r.column("total_pnl")[0]);
    // Later rows divide by the previous row's market value.
    EXPECT_EQ(r.column("period_total_pnl_pct")[1], r.column("period_total_pnl")[1] / r.column("market_value")[0]);
    // Period returns chain twr: (1 + twr now) / (1 + twr before) - 1.
    EXPECT_EQ(r.column("period_total_return_pct")[1], (1 + r.column("twr")[1]) / (1 + r.column("twr")[0]) - 1);
}

TEST(Report, FullySoldPositionMeasuresLaterPeriodsAgainstTheirOwnCostBasis) {
    std::vector<double> closes(120, 10.0);  // from 1 Jan 2026
    // Buying 10 at 8 costs 80, and a close of 10 makes January's market value 100. Selling all 10
    // at 12 realises 10 × (12 − 8) = 40.
    const Asset a = make_asset({trade(ymd(2026, 1, 5), "BUY", 10, 8), trade(ymd(2026, 2, 10), "SELL", 10, 12)}, {},
                               ymd(2026, 1, 1), closes);
    const PeriodReport r = a.cumulative_performance("ME");
    ASSERT_EQ(r.period, (std::vector<std::string>{"2026-01", "2026-02", "2026-03", "to date"}));
    const auto opening = _opening_balance(r);
    EXPECT_EQ(opening[0], 80);   // its own cost basis
    EXPECT_EQ(opening[1], 100);  // January's market value
    EXPECT_EQ(opening[2], r.column("cost_basis")[2]);
    EXPECT_EQ(r.column("period_realised_pnl")[1], 40);
    // 40 / 100 = 0.4, measured against January's closing market value, not against the cost basis
    // of 80.
    EXPECT_EQ(r.column("period_realised_pnl_pct")[1], 0.4);
    // Unrealised P&L falls from 10 × (10 − 8) = 20 to 0 after the sale.
    EXPECT_EQ(r.column("period_unrealised_pnl")[1], -20);
    // March has no further sale, so its realised change and ratio are zero.
    EXPECT_EQ(r.column("period_realised_pnl")[2], 0);
    EXPECT_EQ(r.column("period_realised_pnl_pct")[2], 0);
}

TEST(Report, NoCommitmentMeansEveryRatioAgainstItIsZero) {
    // A short position opened by a sale brings cash in and commits nothing.
    const Asset a = make_asset({trade(ymd(2026, 1, 5), "SELL", 10, 8)}, {income(ymd(2026, 1, 6), 1, 1)},
                               ymd(2026, 1, 1), std::vector<double>(40, 9.0));
    // Closes run from 1 Jan to 9 Feb, giving a January row and a "to date" row.
    const PeriodReport r = a.cumulative_performance("ME");
    ASSERT_EQ(r.rows(), 2u);
    EXPECT_EQ(r.column("commitment")[0], 0);
    // Selling 10 at 8 while the close is 9 gives 10 × (8 − 9) = −10.
    EXPECT_EQ(r.column("unrealised_pnl")[0], -10);
    for (const char* ratio :
         {"realised_pnl_pct", "unrealised_pnl_pct", "total_pnl_pct", "total_dividends_pct", "total_return_pct"})
        for (double v : r.column(ratio)) EXPECT_EQ(v, 0.0) << ratio;
    // The opening is the negative cost basis of the short: ratios against it are not guarded.
    EXPECT_EQ(r.column("period_unrealised_pnl_pct")[0], -10.0 / -80.0);
}

TEST(Report, MissingCloseOnAPeriodEnd) {
    std::vector<double> closes(90, 10.0);  // 1 Jan to 31 Mar 2026
    // 28 Feb is the February period end, so that row takes the missing close.
    closes[(ymd(2026, 2, 28) - ymd(2026, 1, 1)).count()] = MISSING;
    const Asset a =
        make_asset({trade(ymd(2026, 1, 2), "BUY", 10, 8)}, {income(ymd(2026, 2, 5), 2)}, ymd(2026, 1, 1), closes);
    const PeriodReport r = a.cumulative_performance("ME");
    ASSERT_EQ(r.period, (std::vector<std::string>{"2026-01", "2026-02", "to date"}));
    // Every column that depends on market value is missing in February, including the period
    // changes.
    for (const char* name : {"market_value", "unrealised_pnl", "total_return", "total_pnl", "period_unrealised_pnl",
                             "period_total_pnl", "period_total_return"})
        EXPECT_TRUE(std::isnan(r.column(name)[1])) << name;
    // Ratios with a missing numerator come out as 0 through the guard in _safe_pct.
    for (const char* name : {"unrealised_pnl_pct", "total_pnl_pct", "total_return_pct", "period_unrealised_pnl_pct",
                             "period_total_pnl_pct"})
        EXPECT_EQ(r.column(name)[1], 0.0) << name;
    // Dividends and realised P&L do not depend on the close, so February still shows the income of
    // 2 and no sale.
    EXPECT_EQ(r.column("period_total_dividends")[1], 2);
    EXPECT_EQ(r.column("period_realised_pnl")[1], 0);
    // The row after the gap shows its cumulative values as its changes, against its cost basis.
    EXPECT_EQ(r.column("period_unrealised_pnl")[2], 20);
    EXPECT_EQ(r.column("period_total_return")[2], 22);
    // With the previous market value missing, the opening falls back to the cost basis, 10 × 8 =
    // 80.
    EXPECT_EQ(_opening_balance(r)[2], 80);
    EXPECT_EQ(r.column("period_total_return_pct")[2], 0.0);  // no price move after the purchase
}

TEST(Report, TotalLossPinsTheTimeWeightedReturn) {
    DayTable t = group_table(ymd(2026, 1, 1), ymd(2026, 5, 31));
    auto& twr = t.column("twr");
    const auto month_of = [&](std::size_t row) { return static_cast<unsigned>(std::chrono::year_month_day{t.day(row)}.month()); };
    for (std::size_t i = 0; i < t.rows(); ++i) {
        const unsigned m = month_of(i);
        // twr is 0.25 through January and February and −1 from March onward.
        twr[i] = m == 1 ? 0.25 : (m == 2 ? 0.25 : -1.0);
    }
    const PeriodReport r = cumulative_performance(t, "ME");
    const auto& p = r.column("period_total_return_pct");
    ASSERT_EQ(p.size(), 5u);
    // The first row's period return is its own twr.
    EXPECT_EQ(p[0], 0.25);
    EXPECT_EQ(p[1], 0.0);  // same twr as the row before
    // (1 − 1) / (1 + 0.25) − 1 = −1.
    EXPECT_EQ(p[2], -1.0);
    // From April both factors are 1 + (−1) = 0, and 0 / 0 gives NaN.
    EXPECT_TRUE(std::isnan(p[3]));
    EXPECT_TRUE(std::isnan(p[4]));
}

struct PctCase {
    double numerator;
    double denominator;
    double expected;
};

TEST(Helpers, SafePctGuardsMissingAndZero) {
    // A zero denominator, including −0.0, or a missing value on either side gives 0. Otherwise the
    // result is the plain ratio: 1 / 4 = 0.25 and −3 / 2 = −1.5.
    const std::vector<PctCase> cases{{1, 4, 0.25}, {-3, 2, -1.5}, {1, 0, 0}, {1, -0.0, 0},
                                     {MISSING, 2, 0}, {2, MISSING, 0}, {0, 5, 0}};
    std::vector<double> num, den;
    for (const auto& c : cases) {
        num.push_back(c.numerator);
        den.push_back(c.denominator);
    }
    const auto out = _safe_pct(num, den);
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(out[i], cases[i].expected) << i;
}

TEST(Helpers, PeriodChangeFallsBackToTheOwnValue) {
    // Each entry is the difference from the previous value. The first entry, and any entry right
    // after a missing value, keeps its own value, and a missing entry stays missing: 8 − 5 = 3, 4
    // after NaN stays 4, and 10 − 4 = 6.
    const auto out = _period_change({5, 8, MISSING, 4, 10});
    EXPECT_EQ(out[0], 5);
    EXPECT_EQ(out[1], 3);
    EXPECT_TRUE(std::isnan(out[2]));
    EXPECT_EQ(out[3], 4);
    EXPECT_EQ(out[4], 6);
}

}  // namespace
}  // namespace quillbrook
