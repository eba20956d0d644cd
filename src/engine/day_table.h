#pragma once
// A table of named double columns over consecutive calendar days, one row per day.
// Column-oriented so the engine's loops run over contiguous vectors. A missing value is a
// quiet NaN: arithmetic carries it along, and only `sum` skips it.
//
// Header-only so that modules which only hold day tables (price and FX caches) need not
// link the engine.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/records.h"

namespace quillbrook {

inline constexpr double MISSING = std::numeric_limits<double>::quiet_NaN();

inline bool is_missing(double v) { return std::isnan(v); }

class DayTable {
public:
    DayTable() = default;
    DayTable(Day first_day, std::size_t rows) : first_day_(first_day), rows_(rows) {}

    Day first_day() const { return first_day_; }
    // Last row's day; only meaningful when the table has rows.
    Day last_day() const { return first_day_ + std::chrono::days{static_cast<long>(rows_) - 1}; }
    std::size_t rows() const { return rows_; }
    bool empty() const { return rows_ == 0; }
    Day day(std::size_t row) const { return first_day_ + std::chrono::days{static_cast<long>(row)}; }

    // Row of a day, or nullopt when the day lies outside the table.
    std::optional<std::size_t> row_of(Day d) const {
        const auto offset = (d - first_day_).count();
        if (offset < 0 || static_cast<std::size_t>(offset) >= rows_) return std::nullopt;
        return static_cast<std::size_t>(offset);
    }

    const std::vector<std::string>& column_names() const { return names_; }
    std::size_t column_count() const { return names_.size(); }

    std::optional<std::size_t> column_index(std::string_view name) const {
        for (std::size_t i = 0; i < names_.size(); ++i)
            if (names_[i] == name) return i;
        return std::nullopt;
    }
    bool has_column(std::string_view name) const { return column_index(name).has_value(); }

    const std::vector<double>& column(std::string_view name) const { return columns_[index_or_throw(name)]; }
    std::vector<double>& column(std::string_view name) { return columns_[index_or_throw(name)]; }
    const std::vector<double>& column_at(std::size_t i) const { return columns_.at(i); }
    std::vector<double>& column_at(std::size_t i) { return columns_.at(i); }

    // Appends a column at the end; its length must be the row count and its name new.
    std::vector<double>& add_column(std::string name, std::vector<double> values) {
        if (values.size() != rows_)
            throw std::invalid_argument("column '" + name + "' has " + std::to_string(values.size()) +
                                        " values for " + std::to_string(rows_) + " rows");
        if (has_column(name)) throw std::invalid_argument("duplicate column '" + name + "'");
        names_.push_back(std::move(name));
        columns_.push_back(std::move(values));
        return columns_.back();
    }
    std::vector<double>& add_column(std::string name, double fill) {
        return add_column(std::move(name), std::vector<double>(rows_, fill));
    }

    void remove_column(std::string_view name) {
        const auto i = index_or_throw(name);
        names_.erase(names_.begin() + static_cast<std::ptrdiff_t>(i));
        columns_.erase(columns_.begin() + static_cast<std::ptrdiff_t>(i));
    }

    // Sum of a column over its present values.
    double sum(std::string_view name) const {
        double total = 0.0;
        for (double v : column(name))
            if (!is_missing(v)) total += v;
        return total;
    }

    // Rows [begin, end) as a new table starting on the day of `begin`.
    DayTable slice(std::size_t begin, std::size_t end) const {
        if (begin > end || end > rows_) throw std::out_of_range("row range outside the table");
        DayTable out(day(begin), end - begin);
        for (std::size_t c = 0; c < names_.size(); ++c)
            out.add_column(names_[c], std::vector<double>(columns_[c].begin() + static_cast<std::ptrdiff_t>(begin),
                                                          columns_[c].begin() + static_cast<std::ptrdiff_t>(end)));
        return out;
    }

    // Adds another table cell by cell. Both must cover the same days with the same columns in
    // the same order: summing tables of different calendars would silently misalign rows.
    DayTable& operator+=(const DayTable& other) {
        if (other.rows_ != rows_ || (rows_ > 0 && other.first_day_ != first_day_))
            throw std::invalid_argument("day tables cover different days");
        if (other.names_ != names_) throw std::invalid_argument("day tables have different columns");
        for (std::size_t c = 0; c < columns_.size(); ++c) {
            auto& mine = columns_[c];
            const auto& theirs = other.columns_[c];
            for (std::size_t r = 0; r < rows_; ++r) mine[r] += theirs[r];
        }
        return *this;
    }

private:
    std::size_t index_or_throw(std::string_view name) const {
        if (auto i = column_index(name)) return *i;
        throw std::out_of_range("no column '" + std::string(name) + "'");
    }

    Day first_day_{};
    std::size_t rows_ = 0;
    std::vector<std::string> names_;
    std::vector<std::vector<double>> columns_;
};

}  // namespace quillbrook
