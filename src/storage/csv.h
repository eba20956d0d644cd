#pragma once
// CSV reading and writing for the ledger files.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "storage/record_table.h"

namespace quillbrook {

struct CsvError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Raw parse: header plus rows of fields; an empty field is nullopt. A byte-order mark is
// skipped, blank lines are skipped, short rows are padded with missing fields.
// Throws CsvError for empty text, an unterminated quote, or a row longer than the header.
struct CsvText {
    std::vector<std::string> header;
    std::vector<std::vector<std::optional<std::string>>> rows;
};
CsvText parse_csv(const std::string& text);

// Text columns (date, note, type, ticker, currency, exchange) and unknown columns stay text;
// the ledger's numeric columns become numbers, with empty fields and not-available markers
// missing. Throws CsvError naming row and column for a numeric field that is not a number.
RecordTable to_record_table(const CsvText& csv);
RecordTable read_csv_table(const std::string& text);

// A decimal number (optional sign, digits, optional fraction, optional exponent)?
std::optional<double> parse_decimal(const std::string& field);
bool is_na_marker(const std::string& field);

// Shortest text that reads back to the same double, "10.0" for whole numbers,
// exponent form at >= 1e16 or < 1e-4.
std::string format_number(double value);
// A field quoted when it holds a comma, a double quote or a line break.
std::string csv_field(const std::string& text);
// Header line plus one line per row, LF line ends, missing cells empty.
std::string write_csv(const RecordTable& table);

}  // namespace quillbrook
