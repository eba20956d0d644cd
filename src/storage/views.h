#pragma once
// Display views of the ledger, written back through the ledger, and the upload check.

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/record_table.h"
#include "storage/records.h"

namespace quillbrook {

// A trade as pages see it: `date` in ISO form and `date_display` ("5 Jan 2024");
// both empty when the stored date is empty. A new row has id 0.
struct TradeView : TradeRecord {
    std::string date_display;
};
struct IncomeView : IncomeRecord {
    std::string date_display;
    double imputation() const { return tax_credit; }
};

std::vector<TradeView> _read_trades();
std::vector<IncomeView> _read_incomes();
void _write_trades(const std::vector<TradeView>& view);
void _write_incomes(const std::vector<IncomeView>& view);

// View rows as tables of the ledger's columns (what CSV downloads write).
RecordTable trades_table(const std::vector<TradeView>& view);
RecordTable incomes_table(const std::vector<IncomeView>& view);

// Page values of a view row (every column, in view order; fx null when missing).
nlohmann::ordered_json to_json(const TradeView& row);
nlohmann::ordered_json to_json(const IncomeView& row);
// Column lists of an empty view.
extern const std::vector<std::string> EMPTY_TRADES_VIEW_COLUMNS;
extern const std::vector<std::string> EMPTY_INCOMES_VIEW_COLUMNS;

extern const std::set<std::string> _TRADES_REQUIRED;
extern const std::set<std::string> _INCOMES_REQUIRED;

std::vector<std::string> _validate_csv(const std::string& content, const std::set<std::string>& required);

}  // namespace quillbrook
