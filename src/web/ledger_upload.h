#pragma once
// Turning an uploaded CSV file into the rows that replace a ledger table, or into the list of
// problems that the upload-error page shows. Nothing here touches the ledger.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "storage/record_table.h"

namespace quillbrook {

enum class LedgerFile { trades, incomes };

struct PreparedUpload {
    std::vector<std::string> errors;  // empty when `rows` may replace the table
    RecordTable rows;                 // dates as ISO day text, in file order
};

// Whether an uploaded file's name is acceptable: not empty, ending in ".csv" (exactly).
bool is_csv_file_name(const std::string& name);

// The first place where `bytes` is not UTF-8, described; nullopt when it is.
std::optional<std::string> utf8_problem(const std::string& bytes);
// The text with every byte that does not belong to a valid UTF-8 sequence written as U+FFFD, so
// that text received from outside can be shown on a page as it was typed, as far as it is text.
std::string utf8_repaired(const std::string& bytes);

// Reads, checks and normalises an upload:
//   - text that is not UTF-8: one message "Could not read file: ...";
//   - an incomes file whose tax-credit column is named `imputation` (and has no `tax_credit`)
//     is read as if it were named `tax_credit`;
//   - the file check of the views (_validate_csv) against the required columns;
//   - then every row: an empty or unavailable value in a required column, a date that is no
//     day, or a trade type other than BUY, SELL or ADJUSTMENT gives one message naming the
//     row (counted from the first line after the header) and the column.
PreparedUpload prepare_upload(const std::string& bytes, LedgerFile kind);

}  // namespace quillbrook
