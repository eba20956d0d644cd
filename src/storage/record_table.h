#pragma once
// A table of named columns whose cells are text, a number or missing. Used only at the
// edges: CSV files and whole-table rewrites of the ledger.

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quillbrook {

using Cell = std::variant<std::monostate, std::string, double>;

inline bool is_missing(const Cell& c) { return std::holds_alternative<std::monostate>(c); }

struct RecordTable {
    std::vector<std::string> columns;
    std::vector<std::vector<Cell>> rows;  // each row has columns.size() cells

    // Index of a column, or nullopt.
    std::optional<std::size_t> column(const std::string& name) const;
};

}  // namespace quillbrook
