#pragma once
// Pieces shared by the trade and income pages: the locks that serialise changes of a ledger
// table, reading posted forms with messages for typing mistakes, the keyword search, and the
// display-only values the templates place (formatted numbers, flags, option lists).

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/reference.h"
#include "web/http.h"

namespace quillbrook {

// Held from the read of a table to its rewrite, so that two overlapping changes never lose
// one another. A change of both tables takes both with one std::scoped_lock.
std::mutex& trades_change_mutex();
std::mutex& incomes_change_mutex();

// Starts the one background price refresh that follows every ledger change.
void start_refresh_after_change();

// Reads the fields of a posted form. A missing required field ends the request with the plain
// status 400 (HttpError). A field that is present but unusable is a typing mistake: it is noted
// with a message naming the field and reading goes on, so that the form can be shown again
// with every mistake at once. Text that is not UTF-8 is such a mistake, and the only one noted
// for its field.
class FormReader {
public:
    explicit FormReader(const Request& request) : request_(request) {}

    // Required text exactly as posted.
    std::string text(const std::string& field);
    // Optional text with blanks at both ends removed; absent gives empty text.
    std::string trimmed(const std::string& field);
    // Required number (blanks around it allowed).
    double number(const std::string& field, const std::string& label);
    // Optional number: absent or blank gives nullopt.
    std::optional<double> optional_number(const std::string& field, const std::string& label);
    // Required day in any common written form; returned as ISO day text.
    std::string day(const std::string& field, const std::string& label);
    // Optional day: absent or blank gives nullopt.
    std::optional<std::string> optional_day(const std::string& field, const std::string& label);

    void problem(const std::string& field, const std::string& message);
    bool ok() const { return problems_.empty(); }
    std::size_t problem_count() const { return problems_.size(); }
    // [{"field": ..., "message": ...}] in the order found.
    nlohmann::json errors() const;
    // {"field": true, ...}: which inputs to mark.
    nlohmann::json invalid_fields() const;

private:
    // False (with the mistake noted) when the posted text is not UTF-8.
    bool readable(const std::string& field, const std::string& raw);

    const Request& request_;
    std::vector<std::pair<std::string, std::string>> problems_;
    std::vector<std::string> unreadable_;
};

// Every posted field as text, to fill the form again after a mistake (bytes that are not UTF-8
// shown as U+FFFD).
nlohmann::json posted_values(const Request& request, const std::vector<std::string>& fields);

// Blanks (spaces, tabs, line breaks) removed at both ends.
std::string trim_blanks(const std::string& text);
std::string to_upper_ascii(std::string text);
std::string to_lower_ascii(std::string text);

// The search text of a record: each field as its name, ": " and its value, one per line,
// lower-cased. Numbers in their CSV form (10.0), missing values empty.
std::string search_text(const nlohmann::ordered_json& record);
// Keeps the records whose search text contains the keyword (already trimmed and lower-cased;
// empty keeps all), then orders them newest first (by ISO date text, later entries first
// within one day).
std::vector<nlohmann::ordered_json> search_and_sort(std::vector<nlohmann::ordered_json> records,
                                                    const std::string& keyword);
// The `keyword` query parameter, trimmed and lower-cased.
std::string keyword_of(const Request& request);

// A whole table as a CSV download, or with ?format=data as JSON {content, filename}.
Response csv_download(const Request& request, const std::string& csv, const std::string& filename);

// A number for a table cell: grouped thousands, at least `min_decimals` decimals, otherwise as
// many as the value needs (1,234.5 with 0; 1,234.50 with 2).
std::string display_number(double value, int min_decimals);
// A computed amount of money: grouped, exactly two decimals (2,187.72).
std::string display_money(double value);
// The same for a form input: no grouping, no padding (1234.5).
std::string input_number(double value);

// A code table as a JSON object (code to value), in table order.
nlohmann::ordered_json code_table_json(const CodeTable& table);
// Option lists for the form's select elements.
nlohmann::json currency_options(const std::string& selected);
nlohmann::json exchange_options(const std::string& selected);
nlohmann::json type_options(const std::string& selected);

extern const std::vector<std::string> TRADE_TYPES;

// A holding an income can be entered for: ticker, exchange and currency of some trade.
using HoldingChoice = std::array<std::string, 3>;
// Each distinct triple of the trade view once, sorted by ticker, exchange, currency.
std::vector<HoldingChoice> _get_holdings_list();
// The triple as the income forms post it: "CBA|AX|AUD".
std::string holding_value(const HoldingChoice& holding);
// The holdings for a select element, marking `selected` (added when the list lacks it).
nlohmann::json holding_options(const std::vector<HoldingChoice>& holdings, const std::string& selected);

}  // namespace quillbrook
