/*
 * Converts ledger records to page views and back, and checks uploaded CSV text. Reading moves each
 * record into the base of a view row and rewrites its date as ISO text plus a display form.
 * Writing flattens view rows into RecordTable cells and hands them to write_trades or
 * write_incomes. to_json gives pages the same rows, and _validate_csv only reports problems.
 */
#include "storage/views.h"

#include <stdexcept>

#include "storage/csv.h"
#include "storage/dates.h"
#include "storage/db.h"

namespace quillbrook {

// These are the column names pages use when a view has no rows; each name matches a key that
// to_json writes.
const std::vector<std::string> EMPTY_TRADES_VIEW_COLUMNS = {
    "date", "date_display", "ticker", "exchange", "currency", "fx", "type", "quantity", "price", "fees", "note", "id"};
const std::vector<std::string> EMPTY_INCOMES_VIEW_COLUMNS = {
    "date", "date_display", "ticker", "exchange", "currency", "fx",
    "amount", "tax_credit", "fees", "note", "id", "imputation"};

// Columns an upload must have. note is not among them, and as a std::set the names are reported in
// byte order.
const std::set<std::string> _TRADES_REQUIRED = {"date",   "fees",     "type",     "price",
                                                "ticker", "currency", "exchange", "quantity"};
const std::set<std::string> _INCOMES_REQUIRED = {"date",     "fees",     "amount",    "ticker",
                                                 "currency", "exchange", "tax_credit"};

namespace {

// Normalises the stored date of a row: ISO text plus the display form; empty stays empty.
template <typename Row>
void normalise_date(Row& row, const char* what) {
    // An empty date stays empty and leaves `day` at its default, so rows without a date pass
    // through.
    if (row.date.empty()) return;
    auto day = parse_day(row.date);
    // One unreadable date aborts the whole read. The message carries the id so the row can be
    // found.
    if (!day) throw std::runtime_error("The " + std::string(what) + " dated '" + row.date + "' (id " +
                                       std::to_string(row.id) + ") has a date that cannot be read");
    row.day = *day;
    // Whatever form parse_day accepted becomes ISO text, and a later write stores that ISO form.
    row.date = iso_day(*day);
    row.date_display = display_day(*day);
}

// Empty text becomes a missing cell rather than an empty string, so an empty note is written as
// missing.
Cell text_cell(const std::string& s) { return s.empty() ? Cell{} : Cell{s}; }
Cell number_cell(std::optional<double> v) { return v ? Cell{*v} : Cell{}; }

nlohmann::ordered_json optional_json(std::optional<double> v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// Moves each stored record into the TradeRecord part of a fresh view row, then normalises its
// date. The result keeps the order in which read_trades returned the records.
std::vector<TradeView> _read_trades() {
    std::vector<TradeRecord> records = read_trades();
    std::vector<TradeView> view;
    view.reserve(records.size());
    for (auto& record : records) {
        TradeView row;
        static_cast<TradeRecord&>(row) = std::move(record);
        normalise_date(row, "trade");
        view.push_back(std::move(row));
    }
    return view;
}

std::vector<IncomeView> _read_incomes() {
    std::vector<IncomeRecord> records = read_incomes();
    std::vector<IncomeView> view;
    view.reserve(records.size());
    for (auto& record : records) {
        IncomeView row;
        static_cast<IncomeRecord&>(row) = std::move(record);
        normalise_date(row, "income");
        view.push_back(std::move(row));
    }
    return view;
}

// Writes one row per view row, with cells in the order date, ticker, exchange, currency, fx, type,
// quantity, price, fees, note. That order must match _TRADES_COLS; id and date_display are left
// out. Numbers other than fx are always written, even when zero.
RecordTable trades_table(const std::vector<TradeView>& view) {
    RecordTable t;
    t.columns = _TRADES_COLS;
    for (const auto& r : view)
        t.rows.push_back({text_cell(r.date), text_cell(r.ticker), text_cell(r.exchange), text_cell(r.currency),
                          number_cell(r.fx), text_cell(r.type), Cell{r.quantity}, Cell{r.price}, Cell{r.fees},
                          text_cell(r.note)});
    return t;
}

// Works as trades_table does, with amount, tax_credit and fees in place of type, quantity, price
// and fees. The cells must match _INCOMES_COLS.
RecordTable incomes_table(const std::vector<IncomeView>& view) {
    RecordTable t;
    t.columns = _INCOMES_COLS;
    for (const auto& r : view)
        t.rows.push_back({text_cell(r.date), text_cell(r.ticker), text_cell(r.exchange), text_cell(r.currency),
                          number_cell(r.fx), Cell{r.amount}, Cell{r.tax_credit}, Cell{r.fees},
                          text_cell(r.note)});
    return t;
}

void _write_trades(const std::vector<TradeView>& view) { write_trades(trades_table(view)); }
void _write_incomes(const std::vector<IncomeView>& view) { write_incomes(incomes_table(view)); }

// fx is null when missing; date is whatever the view holds, which is ISO once normalised.
nlohmann::ordered_json to_json(const TradeView& r) {
    return {{"id", r.id},       {"date", r.date},         {"ticker", r.ticker},
            {"exchange", r.exchange}, {"currency", r.currency}, {"fx", optional_json(r.fx)},
            {"type", r.type},   {"quantity", r.quantity}, {"price", r.price},
            {"fees", r.fees},   {"note", r.note},         {"date_display", r.date_display}};
}

nlohmann::ordered_json to_json(const IncomeView& r) {
    return {{"id", r.id},
            {"date", r.date},
            {"ticker", r.ticker},
            {"exchange", r.exchange},
            {"currency", r.currency},
            {"fx", optional_json(r.fx)},
            {"amount", r.amount},
            {"tax_credit", r.tax_credit},
            {"fees", r.fees},
            {"note", r.note},
            {"imputation", r.imputation()},
            {"date_display", r.date_display}};
}

// Returns readable problems, and an empty list when the upload passes. A parse failure or missing
// columns return one message at once. Otherwise the date check and the numeric check each add at
// most one message per column.
std::vector<std::string> _validate_csv(const std::string& content, const std::set<std::string>& required) {
    CsvText csv;
    try {
        csv = parse_csv(content);
    } catch (const std::exception& e) {
        return {"Could not parse file as CSV: " + std::string(e.what())};
    }

    std::vector<std::string> missing;
    for (const auto& name : required)  // a std::set iterates in byte order
        if (std::find(csv.header.begin(), csv.header.end(), name) == csv.header.end()) missing.push_back(name);
    if (!missing.empty()) {
        std::string msg = "Missing required columns: ";
        // For example, missing fees and date give "Missing required columns: date, fees", in set
        // order.
        for (std::size_t i = 0; i < missing.size(); ++i) msg += (i ? ", " : "") + missing[i];
        return {msg};
    }

    std::vector<std::string> problems;
    auto column_index = [&](const std::string& name) {
        return static_cast<std::size_t>(std::find(csv.header.begin(), csv.header.end(), name) - csv.header.begin());
    };

    if (required.count("date")) {
        const std::size_t c = column_index("date");
        std::optional<std::string> form;
        bool ok = true;
        for (const auto& row : csv.rows) {
            // Missing values and values of only spaces or tabs are skipped, not reported.
            if (!row[c] || row[c]->find_first_not_of(" \t") == std::string::npos) continue;
            if (!form) {
                // The first non-blank date fixes the form, and every later date must parse in that
                // same form. A column mixing two forms therefore fails even if each form alone
                // would parse.
                form = date_form(*row[c]);
                if (!form) {
                    ok = false;
                    break;
                }
            } else if (!parse_day_in_form(*row[c], *form)) {
                ok = false;
                break;
            }
        }
        if (!ok) problems.push_back("Column 'date' contains values that cannot be parsed as dates");
    }

    for (const auto& name : required) {
        // Dates were checked above, and the columns is_text_column names hold free text, so
        // neither is tested as a number.
        if (name == "date" || is_text_column(name)) continue;
        const std::size_t c = column_index(name);
        for (const auto& row : csv.rows) {
            const auto& field = row[c];
            // Blank fields and NA markers count as missing numbers, not errors; only the first bad
            // value in a column is reported.
            if (!field || field->find_first_not_of(" \t") == std::string::npos || is_na_marker(*field)) continue;
            if (!parse_decimal(*field)) {
                problems.push_back("Column '" + name + "' contains non-numeric values");
                break;
            }
        }
    }
    return problems;
}

}  // namespace quillbrook
