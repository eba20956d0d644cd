// The CSV reader, the CSV writer and the upload check of both ledger tables, on any bytes.
//
// Properties besides "no crash":
//   - parse_csv and to_record_table fail only with CsvError;
//   - a parsed header has no repeated name and every row is as wide as the header;
//   - numeric ledger columns hold finite numbers or nothing, other columns text or nothing;
//   - a table that reads is written by write_csv and reads again to the same cells;
//   - _validate_csv answers (never throws) for the trades and incomes columns; text that does
//     not parse gets exactly the one "Could not parse file as CSV" message; accepted text parses
//     and has every required column.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <variant>

#include "storage/csv.h"
#include "storage/views.h"

using namespace quillbrook;

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "csv property broken: %s\n", what.c_str());
    std::abort();
}

void check(bool ok, const std::string& what) {
    if (!ok) fail(what);
}

const std::set<std::string> NUMERIC = {"fx", "quantity", "price", "fees", "amount", "tax_credit", "imputation"};

bool same_cell(const Cell& a, const Cell& b) {
    if (a.index() != b.index()) return false;
    if (const auto* x = std::get_if<double>(&a)) return *x == std::get<double>(b);
    if (const auto* x = std::get_if<std::string>(&a)) return *x == std::get<std::string>(b);
    return true;
}

// Tables that CSV cannot carry, so the round trip does not apply: a first column whose name
// begins with a byte-order mark (the reader drops a leading one), and a one-column table with
// a row whose only cell is missing (its line is blank, and blank lines are skipped).
bool representable(const RecordTable& t) {
    if (!t.columns.empty() && t.columns[0].rfind("\xEF\xBB\xBF", 0) == 0) return false;
    if (t.columns.size() == 1)
        for (const auto& row : t.rows)
            if (is_missing(row[0])) return false;
    return true;
}

void check_table(const RecordTable& t) {
    for (std::size_t r = 0; r < t.rows.size(); ++r) {
        check(t.rows[r].size() == t.columns.size(), "row width differs from the header");
        for (std::size_t c = 0; c < t.columns.size(); ++c) {
            const Cell& cell = t.rows[r][c];
            if (NUMERIC.count(t.columns[c])) {
                check(!std::holds_alternative<std::string>(cell), "text in numeric column " + t.columns[c]);
                if (const auto* d = std::get_if<double>(&cell)) check(std::isfinite(*d), "a number that is not finite");
            } else {
                check(!std::holds_alternative<double>(cell), "a number in text column " + t.columns[c]);
                if (const auto* s = std::get_if<std::string>(&cell)) check(!s->empty(), "an empty text cell");
            }
        }
    }
}

void check_validation(const std::string& text, const std::set<std::string>& required, bool parses) {
    std::vector<std::string> problems = _validate_csv(text, required);
    for (const auto& p : problems) check(!p.empty(), "an empty validation message");
    if (!parses) {
        check(problems.size() == 1 && problems[0].rfind("Could not parse file as CSV: ", 0) == 0,
              "unparsable text without the parse message");
        return;
    }
    if (problems.empty()) {
        CsvText csv = parse_csv(text);
        for (const auto& name : required) {
            bool present = false;
            for (const auto& h : csv.header) present = present || h == name;
            check(present, "accepted without the required column " + name);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    bool parses = true;
    CsvText csv;
    try {
        csv = parse_csv(text);
    } catch (const CsvError&) {
        parses = false;
    }

    check_validation(text, _TRADES_REQUIRED, parses);
    check_validation(text, _INCOMES_REQUIRED, parses);
    if (!parses) return 0;

    std::set<std::string> names;
    for (const auto& h : csv.header) check(h.empty() || names.insert(h).second, "a repeated column name");
    for (const auto& row : csv.rows) check(row.size() == csv.header.size(), "a row of another width");

    RecordTable table;
    try {
        table = to_record_table(csv);
    } catch (const CsvError&) {
        return 0;
    }
    check(table.columns == csv.header, "columns differ from the header");
    check(table.rows.size() == csv.rows.size(), "rows lost on conversion");
    check_table(table);

    if (!representable(table)) return 0;
    const std::string written = write_csv(table);
    RecordTable again;
    try {
        again = read_csv_table(written);
    } catch (const CsvError& e) {
        fail(std::string("written table does not read again: ") + e.what());
    }
    check(again.columns == table.columns, "columns changed on the round trip");
    check(again.rows.size() == table.rows.size(), "row count changed on the round trip");
    for (std::size_t r = 0; r < table.rows.size(); ++r)
        for (std::size_t c = 0; c < table.columns.size(); ++c)
            check(same_cell(table.rows[r][c], again.rows[r][c]),
                  "cell changed on the round trip: row " + std::to_string(r + 1) + ", column " + table.columns[c]);
    return 0;
}
