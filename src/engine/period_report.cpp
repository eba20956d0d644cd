/*
 * Cuts a daily performance table into period-end rows and derives the report columns from them.
 * _periodic_snapshot keeps the last row of each month, quarter, half-year or year, starting from
 * the first day with a cost basis. cumulative_performance copies the cumulative columns from that
 * snapshot. It then adds totals, ratios against commitment, per-period changes, ratios against
 * each period's opening balance and the per-period time-weighted return. A PeriodReport's row
 * count is the length of `period`, so the labels must be filled before any column is added.
 */
#include "engine/period_report.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace quillbrook {

bool PeriodReport::has_column(std::string_view name) const {
    for (const auto& n : names_)
        if (n == name) return true;
    return false;
}

// Linear search over the names. add_column rejects duplicates, so at most one column can match.
const std::vector<double>& PeriodReport::column(std::string_view name) const {
    for (std::size_t i = 0; i < names_.size(); ++i)
        if (names_[i] == name) return columns_[i];
    throw std::out_of_range("no report column '" + std::string(name) + "'");
}

std::vector<double>& PeriodReport::add_column(std::string name, std::vector<double> values) {
    // rows() counts the labels in `period`, so a column fits only once the labels are in place. On
    // a report without labels only an empty vector is accepted.
    if (values.size() != rows()) throw std::invalid_argument("report column '" + name + "' has the wrong length");
    if (has_column(name)) throw std::invalid_argument("duplicate report column '" + name + "'");
    names_.push_back(std::move(name));
    columns_.push_back(std::move(values));
    return columns_.back();
}

namespace {

enum class Grouping { month, quarter, half_year, year };

Grouping grouping_of(std::string_view code) {
    if (code == "ME") return Grouping::month;
    if (code == "QE") return Grouping::quarter;
    if (code == "6ME") return Grouping::half_year;
    if (code == "YE") return Grouping::year;
    throw std::invalid_argument("unknown period code '" + std::string(code) + "'");
}

struct YearMonth {
    int year;
    int month;  // 1..12
};

YearMonth year_month(Day d) {
    const std::chrono::year_month_day ymd{d};
    return {static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month()))};
}

long month_number(YearMonth ym) { return static_cast<long>(ym.year) * 12 + (ym.month - 1); }

// Identifies the period holding a day. Half-years run in six-month spans whose first one ends
// with `anchor_month` (the month of the first kept day), so that span may be short.
long period_key(Grouping g, YearMonth ym, long anchor_month) {
    switch (g) {
        case Grouping::month: return month_number(ym);
        // Quarters follow the calendar: months 1..3 are quarter 0 of their year. For example,
        // 2024-05 gives 2024*4 + 1.
        case Grouping::quarter: return static_cast<long>(ym.year) * 4 + (ym.month - 1) / 3;
        // Rows ascend, so a month number never falls below the anchor and the division stays
        // non-negative. Example with the anchor in March: March gives 5/6 = 0, April to September
        // give 6/6..11/6 = 1, and October to the next March give 2.
        case Grouping::half_year: return (month_number(ym) - anchor_month + 5) / 6;
        case Grouping::year: return ym.year;
    }
    return 0;
}

// The label names the month, quarter or year of the period's last kept row. A row in 2024-05 gives
// "2024-05" monthly and half-yearly, "2024Q2" quarterly and "2024" yearly.
std::string label(Grouping g, YearMonth ym) {
    char buf[32];
    switch (g) {
        case Grouping::month:
        case Grouping::half_year: std::snprintf(buf, sizeof buf, "%04d-%02d", ym.year, ym.month); break;
        case Grouping::quarter: std::snprintf(buf, sizeof buf, "%04dQ%d", ym.year, (ym.month - 1) / 3 + 1); break;
        case Grouping::year: std::snprintf(buf, sizeof buf, "%04d", ym.year); break;
    }
    return buf;
}

}  // namespace

PeriodReport _periodic_snapshot(const DayTable& daily, std::string_view code) {
    const Grouping g = grouping_of(code);
    PeriodReport out;
    // An empty table still yields its column names, each with no values. Returning here also means
    // an empty table need not have a cost_basis column.
    if (daily.empty()) {
        for (const auto& name : daily.column_names()) out.add_column(name, {});
        return out;
    }

    // Nothing before the first day with a cost basis; a missing value counts as one. When the
    // cost basis is 0 throughout, every row stays.
    const auto& cost_basis = daily.column("cost_basis");
    std::size_t first = 0;
    while (first < daily.rows() && cost_basis[first] == 0.0) ++first;
    if (first == daily.rows()) first = 0;

    // The half-year spans are counted from the month of the first kept day, not from January.
    const long anchor = month_number(year_month(daily.day(first)));
    std::vector<std::size_t> kept;
    YearMonth ym = year_month(daily.day(first));
    long key = period_key(g, ym, anchor);
    // A row is kept when it is the table's last row or when the next row falls in another period.
    // `ym` and `key` always describe row r; they take the look-ahead values at the end of each
    // pass.
    for (std::size_t r = first; r < daily.rows(); ++r) {
        bool last_of_period = r + 1 == daily.rows();
        YearMonth next_ym{};
        long next_key = 0;
        if (!last_of_period) {
            next_ym = year_month(daily.day(r + 1));
            next_key = period_key(g, next_ym, anchor);
            last_of_period = next_key != key;
        }
        if (last_of_period) {
            kept.push_back(r);
            out.day.push_back(daily.day(r));
            out.period.push_back(label(g, ym));
        }
        ym = next_ym;
        key = next_key;
    }
    // The table's last row is always kept, so this renames the final, possibly unfinished period.
    out.period.back() = "to date";

    // Each daily column is copied only at the kept rows, in ascending order, so every report
    // column has one value per label.
    for (std::size_t c = 0; c < daily.column_count(); ++c) {
        const auto& source = daily.column_at(c);
        std::vector<double> values;
        values.reserve(kept.size());
        for (auto r : kept) values.push_back(source[r]);
        out.add_column(daily.column_names()[c], std::move(values));
    }
    return out;
}

std::vector<double> _safe_pct(const std::vector<double>& numerator, const std::vector<double>& denominator) {
    if (numerator.size() != denominator.size()) throw std::invalid_argument("_safe_pct: column lengths differ");
    std::vector<double> out(numerator.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double n = numerator[i];
        const double d = denominator[i];
        // Example: 50 over 1000 gives 0.05, a fraction rather than a percentage. 50 over 0 gives
        // 0.
        out[i] = (!std::isnan(d) && d != 0.0 && !std::isnan(n)) ? n / d : 0.0;
    }
    return out;
}

// Example: [100, 150, NaN, 170] gives [100, 50, NaN, 170]. After a missing row, the next row
// reports its full cumulative value again.
std::vector<double> _period_change(const std::vector<double>& values) {
    std::vector<double> out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i == 0) {
            out[i] = values[i];
            continue;
        }
        const double change = values[i] - values[i - 1];
        out[i] = std::isnan(change) ? values[i] : change;
    }
    return out;
}

// Example: market values [1000, 0, 1200] and cost bases [900, 950, 1100] give [900, 1000, 1100].
// The zero market value on the second row sends the third row back to its own cost basis.
std::vector<double> _opening_balance(const PeriodReport& report) {
    const auto& market_value = report.column("market_value");
    const auto& cost_basis = report.column("cost_basis");
    std::vector<double> out(report.rows());
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double previous = i == 0 ? 0.0 : market_value[i - 1];
        out[i] = (i > 0 && !std::isnan(previous) && previous != 0.0) ? previous : cost_basis[i];
    }
    return out;
}

PeriodReport cumulative_performance(const DayTable& daily, std::string_view code) {
    const PeriodReport snapshot = _periodic_snapshot(daily, code);

    PeriodReport report;
    report.period = snapshot.period;
    report.day = snapshot.day;
    // An empty table (a group without assets) need not carry every column; its report is
    // empty all the same.
    const auto pick = [&](const char* name) {
        return snapshot.empty() ? std::vector<double>{} : snapshot.column(name);
    };
    // Holdings is optional. Every other listed column must exist in a non-empty daily table, or
    // snapshot.column throws std::out_of_range.
    if (daily.has_column("holdings")) report.add_column("holdings", pick("holdings"));
    for (const char* name : {"market_value", "commitment", "cost_basis", "realised_pnl", "unrealised_pnl", "dividends",
                             "tax_credit", "total_return", "twr"})
        report.add_column(name, pick(name));

    const std::size_t n = report.rows();
    const auto col = [&](std::string_view name) -> const std::vector<double>& { return report.column(name); };
    // Plain addition, so a missing value on either side makes the total missing, unlike
    // DayTable::sum, which skips missing values.
    const auto sum = [n](const std::vector<double>& a, const std::vector<double>& b) {
        std::vector<double> out(n);
        for (std::size_t i = 0; i < n; ++i) out[i] = a[i] + b[i];
        return out;
    };

    // The order of these additions matters. Each derived column is read back by name, so total_pnl
    // and total_dividends must be added before the columns built from them.
    report.add_column("total_pnl", sum(col("realised_pnl"), col("unrealised_pnl")));
    report.add_column("realised_pnl_pct", _safe_pct(col("realised_pnl"), col("commitment")));
    report.add_column("unrealised_pnl_pct", _safe_pct(col("unrealised_pnl"), col("commitment")));
    report.add_column("total_pnl_pct", _safe_pct(col("total_pnl"), col("commitment")));
    report.add_column("total_dividends", sum(col("dividends"), col("tax_credit")));
    report.add_column("total_dividends_pct", _safe_pct(col("total_dividends"), col("commitment")));
    report.add_column("total_return_pct", _safe_pct(col("total_return"), col("commitment")));
    report.add_column("period_realised_pnl", _period_change(col("realised_pnl")));
    report.add_column("period_unrealised_pnl", _period_change(col("unrealised_pnl")));
    report.add_column("period_total_pnl", _period_change(col("total_pnl")));
    report.add_column("period_total_dividends", _period_change(col("total_dividends")));
    report.add_column("period_total_return", _period_change(col("total_return")));

    // The opening balance reads market_value and cost_basis from the report rows, so it follows
    // the same kept period-end days as the changes it divides.
    const auto opening = _opening_balance(report);
    report.add_column("period_realised_pnl_pct", _safe_pct(col("period_realised_pnl"), opening));
    report.add_column("period_unrealised_pnl_pct", _safe_pct(col("period_unrealised_pnl"), opening));
    report.add_column("period_total_pnl_pct", _safe_pct(col("period_total_pnl"), opening));
    report.add_column("period_total_dividends_pct", _safe_pct(col("period_total_dividends"), opening));

    // The period's own time-weighted return, unchained from the cumulative one. After a total
    // loss (twr = -1) the ratio is 0/0 and stays missing.
    const auto& twr = col("twr");
    std::vector<double> period_return(n);
    // Example: a cumulative twr of 0.10 then 0.21 gives 1.21 / 1.10 - 1 = 0.10 on the second row.
    // The first row divides by 1 and keeps its own twr.
    for (std::size_t i = 0; i < n; ++i) period_return[i] = (1.0 + twr[i]) / (1.0 + (i == 0 ? 0.0 : twr[i - 1])) - 1.0;
    report.add_column("period_total_return_pct", std::move(period_return));
    return report;
}

}  // namespace quillbrook
