/*
 * Implements the helpers that the trade and income pages share. FormReader reads fields from a
 * Request and checks each one for UTF-8 with utf8_problem. It collects per-field messages, which
 * errors() and invalid_fields() turn into JSON for the template. A failed read still returns a
 * placeholder value, so callers must check ok() before using what they read. keyword_of gives the
 * lower-cased keyword that search_and_sort matches against search_text before ordering records
 * newest first. The display functions format numbers through shortest_fixed, and the holding
 * functions build the income-form choices from the trade view and parse a posted choice back.
 */
#include "web/ledger_pages.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "market/price_refresh.h"
#include "storage/csv.h"
#include "storage/dates.h"
#include "storage/views.h"
#include "web/ledger_upload.h"

namespace quillbrook {

// prepare_upload matches the trade type column against these exactly, so letter case and
// surrounding blanks count.
const std::vector<std::string> TRADE_TYPES = {"BUY", "SELL", "ADJUSTMENT"};

// A function-local static is built once, on the first call, and that start-up is thread-safe in
// C++11. Every caller therefore locks the same mutex.
std::mutex& trades_change_mutex() {
    static std::mutex m;
    return m;
}

std::mutex& incomes_change_mutex() {
    static std::mutex m;
    return m;
}

void start_refresh_after_change() { price_refresh::_async_fetch_and_reload(); }

// Strips only these ASCII blanks, so "  12.5\n" gives "12.5". Text made only of blanks, or empty
// text, gives empty text.
std::string trim_blanks(const std::string& text) {
    const char* BLANKS = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(BLANKS);
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(BLANKS);
    return text.substr(first, last - first + 1);
}

// Only ASCII letters change; bytes of 0x80 and above are kept, so UTF-8 sequences pass through
// intact.
std::string to_upper_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

std::string to_lower_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// ---- Forms ----

bool FormReader::readable(const std::string& field, const std::string& raw) {
    // problem() runs before the field joins unreadable_, so this message is stored. Every later
    // message for the same field is then dropped by problem().
    if (!utf8_problem(raw)) return true;
    problem(field, "The field \"" + field + "\" holds bytes that are not UTF-8 text: type it again.");
    unreadable_.push_back(field);
    return false;
}

std::string FormReader::text(const std::string& field) {
    // The raw text is returned even when it is not UTF-8; only ok() tells the caller whether it
    // may be used.
    std::string raw = request_.form_field(field);
    readable(field, raw);
    return raw;
}

std::string FormReader::trimmed(const std::string& field) {
    // Trimming removes only ASCII blanks, so it cannot change whether the text is valid UTF-8.
    // Checking after the trim is therefore equivalent to checking before it.
    const std::string raw = trim_blanks(request_.form_value(field).value_or(""));
    readable(field, raw);
    return raw;
}

// Every failure returns 0.0 along with a message, so 0.0 alone does not mean the user entered
// zero. The message quotes the trimmed text.
double FormReader::number(const std::string& field, const std::string& label) {
    const std::string raw = request_.form_field(field);
    if (!readable(field, raw)) return 0.0;
    if (trim_blanks(raw).empty()) {
        problem(field, label + " is empty: enter a number.");
        return 0.0;
    }
    if (auto v = parse_decimal(raw)) return *v;
    problem(field, label + " must be a number, such as 12.5 (no thousands separators or currency signs); '" +
                       trim_blanks(raw) + "' is not.");
    return 0.0;
}

std::optional<double> FormReader::optional_number(const std::string& field, const std::string& label) {
    const std::string raw = trim_blanks(request_.form_value(field).value_or(""));
    // Absent or blank input gives nullopt with no message, while unreadable or non-numeric input
    // gives nullopt with a message. A nullopt is therefore only valid when ok() holds.
    if (raw.empty() || !readable(field, raw)) return std::nullopt;
    if (auto v = parse_decimal(raw)) return v;
    problem(field, label + " must be a number, such as 1.35, or left empty; '" + raw + "' is not.");
    return std::nullopt;
}

// On success the day comes back normalised by iso_day; on any failure the posted text comes back
// unchanged, with a message noted.
std::string FormReader::day(const std::string& field, const std::string& label) {
    const std::string raw = request_.form_field(field);
    if (!readable(field, raw)) return raw;
    if (trim_blanks(raw).empty()) {
        problem(field, label + " is empty: choose a day.");
        return raw;
    }
    if (auto d = parse_day(trim_blanks(raw))) return iso_day(*d);
    problem(field, label + " must be a day, such as 2024-01-05; '" + trim_blanks(raw) + "' is not.");
    return raw;
}

std::optional<std::string> FormReader::optional_day(const std::string& field, const std::string& label) {
    const std::string raw = trim_blanks(request_.form_value(field).value_or(""));
    if (raw.empty() || !readable(field, raw)) return std::nullopt;
    if (auto d = parse_day(raw)) return iso_day(*d);
    problem(field, label + " must be a day, such as 2024-01-05, or left empty; '" + raw + "' is not.");
    return std::nullopt;
}

// This is public, so callers can add their own checks; a field may collect several messages unless
// it was found not to be UTF-8.
void FormReader::problem(const std::string& field, const std::string& message) {
    if (std::find(unreadable_.begin(), unreadable_.end(), field) != unreadable_.end()) return;
    problems_.emplace_back(field, message);
}

nlohmann::json FormReader::errors() const {
    nlohmann::json out = nlohmann::json::array();
    // Entries keep the order in which the problems were noted, which is the order the fields were
    // read.
    for (const auto& [field, message] : problems_) out.push_back({{"field", field}, {"message", message}});
    return out;
}

nlohmann::json FormReader::invalid_fields() const {
    nlohmann::json out = nlohmann::json::object();
    // A field with several messages becomes a single key.
    for (const auto& p : problems_) out[p.first] = true;
    return out;
}

nlohmann::json posted_values(const Request& request, const std::vector<std::string>& fields) {
    nlohmann::json out = nlohmann::json::object();
    // Repairing turns non-UTF-8 bytes into U+FFFD, so the JSON holds valid text. An absent field
    // is filled with empty text.
    for (const auto& f : fields) out[f] = utf8_repaired(request.form_value(f).value_or(""));
    return out;
}

// ---- Search ----

namespace {

// Floats go through format_number. Arrays and objects fall back to their JSON dump, and null
// becomes empty text.
std::string value_text(const nlohmann::ordered_json& v) {
    switch (v.type()) {
        case nlohmann::ordered_json::value_t::string: return v.get<std::string>();
        case nlohmann::ordered_json::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
        case nlohmann::ordered_json::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
        case nlohmann::ordered_json::value_t::number_float: return format_number(v.get<double>());
        case nlohmann::ordered_json::value_t::boolean: return v.get<bool>() ? "true" : "false";
        case nlohmann::ordered_json::value_t::null: return "";
        default: return v.dump();
    }
}

}  // namespace

std::string search_text(const nlohmann::ordered_json& record) {
    std::string text;
    // items() of an ordered_json keeps insertion order. For example, {"ticker":"CBA","type":"BUY"}
    // gives "ticker: cba\ntype: buy\n". Field names are part of the text, so the keyword "ticker"
    // matches every record that has that field.
    for (const auto& [name, value] : record.items()) text += name + ": " + value_text(value) + "\n";
    return to_lower_ascii(text);
}

std::vector<nlohmann::ordered_json> search_and_sort(std::vector<nlohmann::ordered_json> records,
                                                    const std::string& keyword) {
    // The keyword must already be lower-case, as keyword_of makes it, because the search text is
    // lowered but the keyword is not.
    if (!keyword.empty()) {
        std::erase_if(records, [&](const nlohmann::ordered_json& r) {
            return search_text(r).find(keyword) == std::string::npos;
        });
    }
    // Each record must hold "date" as a string and "id" as an integer, because get_ref and get
    // throw nlohmann type errors otherwise. ISO day text orders the same way as the days
    // themselves. stable_sort keeps the input order when both date and id are equal.
    std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
        const auto& da = a["date"].template get_ref<const std::string&>();
        const auto& db = b["date"].template get_ref<const std::string&>();
        if (da != db) return da > db;
        return a["id"].template get<std::int64_t>() > b["id"].template get<std::int64_t>();
    });
    return records;
}

std::string keyword_of(const Request& request) {
    return to_lower_ascii(trim_blanks(request.arg("keyword").value_or("")));
}

// ---- Numbers for people ----

namespace {

// Shortest fixed-notation text that reads back to the same value.
std::string shortest_fixed(double value) {
    // to_chars in fixed format without a precision writes the shortest digits that read back
    // exactly. 512 characters hold even the largest double written out in full.
    std::array<char, 512> buf{};
    auto [ptr, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
    if (ec != std::errc()) return format_number(value);
    return std::string(buf.data(), ptr);
}

}  // namespace

// NaN and infinities give empty text. Example: 1234.5 with min_decimals 2 gives whole "1234" and
// fraction "5", which is padded to "50", so the result is "1,234.50". The sign is taken from the
// value and written in front of the grouped absolute value.
std::string display_number(double value, int min_decimals) {
    if (!std::isfinite(value)) return "";
    if (value == 0.0) value = 0.0;  // no "-0"
    std::string text = shortest_fixed(std::fabs(value));
    std::string whole = text, fraction;
    if (auto dot = text.find('.'); dot != std::string::npos) {
        whole = text.substr(0, dot);
        fraction = text.substr(dot + 1);
    }
    while (static_cast<int>(fraction.size()) < min_decimals) fraction += '0';
    std::string grouped;
    for (std::size_t i = 0; i < whole.size(); ++i) {
        // A comma goes before each digit that has a multiple of three digits left, counting
        // itself. For "1234567", that happens at i=1 (6 left) and i=4 (3 left), giving
        // "1,234,567".
        if (i > 0 && (whole.size() - i) % 3 == 0) grouped += ',';
        grouped += whole[i];
    }
    return (value < 0 ? "-" : "") + grouped + (fraction.empty() ? "" : "." + fraction);
}

std::string display_money(double value) {
    if (!std::isfinite(value)) return "";
    std::array<char, 512> buf{};
    // The value is rounded to two decimals first: 2187.7249 becomes "2187.72". Re-reading that
    // text and printing its shortest form gives at most two decimals, and display_number pads them
    // back to two, so the result is "2,187.72".
    auto [ptr, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, 2);
    if (ec != std::errc()) return format_number(value);
    const std::string text(buf.data(), ptr);
    // A small negative amount such as -0.004 rounds to "-0.00" and is shown as plain "0.00".
    if (text == "-0.00") return "0.00";
    return display_number(std::stod(text), 2);
}

std::string input_number(double value) {
    if (!std::isfinite(value)) return "";
    // This step matters here: shortest_fixed(-0.0) would write "-0".
    if (value == 0.0) value = 0.0;
    return shortest_fixed(value);
}

// ---- Reference tables for templates ----

nlohmann::ordered_json code_table_json(const CodeTable& table) {
    // ordered_json keeps the table's order rather than sorting the codes.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [code, value] : table) out[code] = value;
    return out;
}

nlohmann::json currency_options(const std::string& selected) {
    nlohmann::json out = nlohmann::json::array();
    // A selected code that is not supported marks no option.
    for (const auto& code : SUPPORTED_CURRENCIES)
        out.push_back({{"code", code}, {"icon", lookup(CURRENCY_ICONS, code)}, {"selected", code == selected}});
    return out;
}

nlohmann::json exchange_options(const std::string& selected) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& code : SUPPORTED_EXCHANGES)
        out.push_back({{"code", code},
                       {"name", lookup(EXCHANGE_NAMES, code)},
                       {"icon", lookup(EXCHANGE_ICONS, code)},
                       {"currency", lookup(EXCHANGE_CURRENCIES, code)},
                       {"selected", code == selected}});
    return out;
}

nlohmann::json type_options(const std::string& selected) {
    // The codes and their order are the same as in TRADE_TYPES.
    static const std::vector<std::pair<std::string, std::string>> LABELS = {
        {"BUY", "Buy"}, {"SELL", "Sell"}, {"ADJUSTMENT", "Adjustment (split, bonus, correction)"}};
    nlohmann::json out = nlohmann::json::array();
    for (const auto& [code, label] : LABELS)
        out.push_back({{"code", code}, {"label", label}, {"selected", code == selected}});
    return out;
}

// ---- Holdings for incomes ----

std::vector<HoldingChoice> _get_holdings_list() {
    std::vector<HoldingChoice> out;
    // Duplicates are found by a linear search over the list so far. Sorting then compares the
    // arrays in element order: ticker, then exchange, then currency.
    for (const auto& t : _read_trades()) {
        HoldingChoice h{t.ticker, t.exchange, t.currency};
        if (std::find(out.begin(), out.end(), h) == out.end()) out.push_back(std::move(h));
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string holding_value(const HoldingChoice& h) { return h[0] + "|" + h[1] + "|" + h[2]; }

nlohmann::json holding_options(const std::vector<HoldingChoice>& holdings, const std::string& selected) {
    nlohmann::json out = nlohmann::json::array();
    bool found = false;
    auto add = [&](const HoldingChoice& h, const std::string& value) {
        const bool is_selected = value == selected;
        found = found || is_selected;
        // An exchange with no name in EXCHANGE_NAMES is labelled by its code.
        const std::string& name = lookup(EXCHANGE_NAMES, h[1]);
        out.push_back({{"value", value},
                       {"ticker", h[0]},
                       {"exchange", h[1]},
                       {"currency", h[2]},
                       {"label", h[0] + " \u00b7 " + (name.empty() ? h[1] : name) + " \u00b7 " + h[2]},
                       {"icon", lookup(EXCHANGE_ICONS, h[1])},
                       {"selected", is_selected}});
    };
    for (const auto& h : holdings) add(h, holding_value(h));
    // The posted value is split at "|" into at most three parts and keeps its full text as the
    // option value. "CBA|AX" gives ticker CBA, exchange AX and an empty currency. In "A|B|C|D",
    // everything after the third bar is left out of the parts.
    if (!found && !selected.empty()) {
        // The record's own holding stays choosable even when no trade has it any more.
        HoldingChoice h{};
        std::size_t start = 0;
        for (int i = 0; i < 3; ++i) {
            const auto bar = selected.find('|', start);
            h[i] = selected.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
            if (bar == std::string::npos) break;
            start = bar + 1;
        }
        add(h, selected);
    }
    return out;
}

Response csv_download(const Request& request, const std::string& csv, const std::string& filename) {
    // The JSON form lets a page script fetch the text instead of starting a file download.
    if (request.arg("format") == "data") return json_response({{"content", csv}, {"filename", filename}});
    Response r = text_response(csv, "text/csv; charset=utf-8");
    r.set_header("Content-Disposition", "attachment; filename=" + filename);
    return r;
}

}  // namespace quillbrook
