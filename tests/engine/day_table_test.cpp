/*
 * Checks DayTable, a table of named double columns over consecutive days counted from a first day.
 * The tests cover turning rows into days and days back into rows, column order and lookup by name,
 * refusal of wrong lengths and repeated names, element-wise addition, sums and row slices. Missing
 * entries are written as MISSING and checked with std::isnan.
 */
#include "engine/day_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "ledger_builders.h"

namespace quillbrook {
namespace {

using testing_support::ymd;

// The row count comes from a, so b must have the same length or add_column throws.
DayTable two_columns(Day first, std::vector<double> a, std::vector<double> b) {
    DayTable t(first, a.size());
    t.add_column("a", std::move(a));
    t.add_column("b", std::move(b));
    return t;
}

TEST(DayTable, DaysRunConsecutivelyFromTheFirstDay) {
    DayTable t(ymd(2024, 2, 28), 3);
    EXPECT_EQ(t.day(2), ymd(2024, 3, 1));  // leap day in between
    EXPECT_EQ(t.last_day(), ymd(2024, 3, 1));
    // row_of returns an optional row index, which is empty for days before the first day or after
    // the last day.
    EXPECT_EQ(t.row_of(ymd(2024, 2, 29)), 1u);
    EXPECT_FALSE(t.row_of(ymd(2024, 2, 27)).has_value());
    EXPECT_FALSE(t.row_of(ymd(2024, 3, 2)).has_value());
}

TEST(DayTable, ColumnsKeepTheirOrderAndAreFoundByName) {
    DayTable t = two_columns(ymd(2024, 1, 1), {1, 2}, {3, 4});
    // A scalar fills every row, so 0.5 in a two-row table gives {0.5, 0.5}.
    t.add_column("c", 0.5);
    EXPECT_EQ(t.column_names(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(t.column("b"), (std::vector<double>{3, 4}));
    EXPECT_EQ(t.column("c"), (std::vector<double>{0.5, 0.5}));
    t.remove_column("a");
    EXPECT_EQ(t.column_names(), (std::vector<std::string>{"b", "c"}));
    EXPECT_THROW(t.column("a"), std::out_of_range);
}

TEST(DayTable, RefusesColumnsOfTheWrongLengthOrTwiceTheSameName) {
    DayTable t(ymd(2024, 1, 1), 2);
    EXPECT_THROW(t.add_column("a", std::vector<double>{1.0}), std::invalid_argument);
    t.add_column("a", 0.0);
    EXPECT_THROW(t.add_column("a", 1.0), std::invalid_argument);
}

TEST(DayTable, AdditionPropagatesMissingValues) {
    DayTable t = two_columns(ymd(2024, 1, 1), {1, MISSING}, {3, 4});
    // A missing value on either side gives a missing result: MISSING + 20 and 3 + MISSING are both
    // NaN.
    t += two_columns(ymd(2024, 1, 1), {10, 20}, {MISSING, 40});
    EXPECT_EQ(t.column("a")[0], 11);
    EXPECT_TRUE(std::isnan(t.column("a")[1]));
    EXPECT_TRUE(std::isnan(t.column("b")[0]));
    EXPECT_EQ(t.column("b")[1], 44);
}

TEST(DayTable, AdditionRefusesTablesOfOtherDaysOrColumns) {
    DayTable t = two_columns(ymd(2024, 1, 1), {1, 2}, {3, 4});
    EXPECT_THROW(t += two_columns(ymd(2024, 1, 2), {1, 2}, {3, 4}), std::invalid_argument);
    EXPECT_THROW(t += two_columns(ymd(2024, 1, 1), {1, 2, 3}, {3, 4, 5}), std::invalid_argument);
    // The names match as a set but not in order (b, a against a, b), and addition still refuses
    // them.
    DayTable swapped(ymd(2024, 1, 1), 2);
    swapped.add_column("b", 0.0);
    swapped.add_column("a", 0.0);
    EXPECT_THROW(t += swapped, std::invalid_argument);
}

TEST(DayTable, SumSkipsMissingValues) {
    DayTable t = two_columns(ymd(2024, 1, 1), {1.5, MISSING, 2.5}, {MISSING, MISSING, MISSING});
    // Only the present values are added, so 1.5 + 2.5 = 4. A column with every value missing sums
    // to 0, not NaN.
    EXPECT_EQ(t.sum("a"), 4.0);
    EXPECT_EQ(t.sum("b"), 0.0);
}

TEST(DayTable, SliceKeepsColumnsAndShiftsTheFirstDay) {
    DayTable t = two_columns(ymd(2024, 1, 1), {1, 2, 3, 4}, {5, 6, 7, 8});
    // The row range is half-open, so rows 1 and 2 are kept, and the first day moves on by one day
    // to 2 Jan. The range 3 to 5 goes past the 4 rows and throws.
    DayTable s = t.slice(1, 3);
    EXPECT_EQ(s.first_day(), ymd(2024, 1, 2));
    EXPECT_EQ(s.rows(), 2u);
    EXPECT_EQ(s.column("a"), (std::vector<double>{2, 3}));
    EXPECT_EQ(s.column("b"), (std::vector<double>{6, 7}));
    EXPECT_THROW(t.slice(3, 5), std::out_of_range);
}

}  // namespace
}  // namespace quillbrook
