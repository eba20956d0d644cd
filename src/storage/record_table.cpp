/*
 * Finds a column by exact, case-sensitive name with a linear scan, so the first match wins.
 */
#include "storage/record_table.h"

namespace quillbrook {

std::optional<std::size_t> RecordTable::column(const std::string& name) const {
    for (std::size_t i = 0; i < columns.size(); ++i)
        if (columns[i] == name) return i;
    return std::nullopt;
}

}  // namespace quillbrook
