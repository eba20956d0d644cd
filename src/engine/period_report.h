#pragma once
// Period reports: a daily performance table cut into months, quarters, half-years or years.
// One implementation serves assets and groups; an asset's table has a `holdings` column and so
// does its report.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/day_table.h"

namespace quillbrook {

// Period kind to grouping code, in the order in which pages show them.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> FREQ_MAP{{
    {"monthly", "ME"},
    {"quarterly", "QE"},
    {"semi-annual", "6ME"},
    {"annual", "YE"},
}};

// Grouping code to the code of its row labels.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> PERIOD_ALIAS{{
    {"ME", "M"},
    {"QE", "Q"},
    {"6ME", "6M"},
    {"YE", "Y"},
}};

// One row per period, ascending: a text label and named numeric columns. Each row also keeps
// the day of the daily-table row it was taken from.
class PeriodReport {
public:
    std::size_t rows() const { return period.size(); }
    bool empty() const { return period.empty(); }

    const std::vector<std::string>& column_names() const { return names_; }
    bool has_column(std::string_view name) const;
    const std::vector<double>& column(std::string_view name) const;  // throws std::out_of_range
    std::vector<double>& add_column(std::string name, std::vector<double> values);

    std::vector<std::string> period;  // row labels; the last row is "to date"
    std::vector<Day> day;

private:
    std::vector<std::string> names_;
    std::vector<std::vector<double>> columns_;
};

// The period-end rows of a daily table: rows before the first non-zero `cost_basis` dropped,
// then the last row of each period kept, labelled, with every column of the daily table.
// Throws std::invalid_argument for a code not in FREQ_MAP.
PeriodReport _periodic_snapshot(const DayTable& daily, std::string_view code);

// numerator / denominator row by row; 0 where the denominator is missing or 0 or the
// numerator is missing.
std::vector<double> _safe_pct(const std::vector<double>& numerator, const std::vector<double>& denominator);

// Change of a cumulative column since the previous row; the row's own value on the first row
// and wherever the difference is missing.
std::vector<double> _period_change(const std::vector<double>& values);

// Value at the start of each row's period: the previous row's `market_value` when present and
// not 0, else the row's own `cost_basis` (always so on the first row).
std::vector<double> _opening_balance(const PeriodReport& report);

// The report for a grouping code of FREQ_MAP ("ME", "QE", "6ME", "YE").
PeriodReport cumulative_performance(const DayTable& daily, std::string_view code);

}  // namespace quillbrook
