/*
 * Reads and writes the ledger CSV files. parse_csv splits text into a header and rows of optional
 * fields, checking quoting, duplicate column names and row width. to_record_table then parses the
 * number columns into doubles and keeps the other columns as text. write_csv writes a table back,
 * formatting numbers with format_number and quoting with csv_field. Problems throw CsvError naming
 * the line, row or column.
 */
#include "storage/csv.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>

namespace quillbrook {

namespace {

// Ledger columns that hold numbers; `imputation` is the other name of `tax_credit` in files.
const std::set<std::string> NUMERIC_COLUMNS = {"fx",   "quantity", "price",     "fees",
                                               "amount", "tax_credit", "imputation"};

std::string trim(const std::string& s) {
    const char* ws = " \t\r\n\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

CsvText parse_csv(const std::string& input) {
    std::string_view text(input);
    // A UTF-8 byte order mark at the start is dropped so that it does not stick to the first
    // column name.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);

    std::vector<std::vector<std::optional<std::string>>> records;
    std::vector<std::optional<std::string>> record;
    std::string field;
    bool quoted = false;       // the current field began with a quote
    bool in_quotes = false;    // inside the quoted part
    bool field_started = false;
    // line counts physical lines, including newlines inside quoted fields, and is used only for
    // error messages; record_line is where the current record began.
    std::size_t line = 1, record_line = 1;

    auto end_field = [&] {
        // Unquoted and quoted empty fields both become nullopt, so a,"",c gives three fields with
        // the middle one unset.
        if (field.empty() && !quoted)
            record.emplace_back(std::nullopt);
        else if (field.empty())
            record.emplace_back(std::nullopt);  // "" is an empty field too
        else
            record.emplace_back(std::move(field));
        field.clear();
        quoted = false;
        field_started = false;
    };
    auto end_record = [&] {
        end_field();
        // A blank line is a record of one empty, unquoted field.
        bool blank = record.size() == 1 && !record[0];
        // A line holding only "" also ends up as one unset field and is dropped as blank.
        if (!blank) records.push_back(std::move(record));
        record.clear();
    };

    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_quotes) {
            if (c == '"') {
                // A doubled quote inside quotes is one literal quote: "a""b" reads as a"b.
                if (i + 1 < text.size() && text[i + 1] == '"') {
                    field.push_back('"');
                    ++i;
                } else {
                    // Characters after the closing quote are appended to the same field: "ab"c
                    // reads as abc.
                    in_quotes = false;
                }
            } else {
                if (c == '\n') ++line;
                field.push_back(c);
            }
            continue;
        }
        // A quote opens quoting only at the start of a field; later in an unquoted field it is a
        // plain character.
        if (c == '"' && !field_started) {
            quoted = in_quotes = field_started = true;
            if (record.empty()) record_line = line;
            continue;
        }
        if (c == ',') {
            end_field();
            continue;
        }
        if (c == '\r' || c == '\n') {
            // CRLF counts as one line break, and a lone CR also ends a record.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            end_record();
            ++line;
            record_line = line;
            continue;
        }
        if (!field_started && record.empty()) record_line = line;
        field_started = true;
        field.push_back(c);
    }
    if (in_quotes)
        throw CsvError("a quoted field that begins on line " + std::to_string(record_line) +
                       " is never closed");
    // Text without a final newline still ends its last record here; text ending in a newline has
    // already ended it.
    if (field_started || !record.empty()) end_record();

    if (records.empty()) throw CsvError("the file is empty: there is no header line");

    CsvText out;
    std::set<std::string> seen;
    for (auto& name : records.front()) {
        std::string n = name.value_or("");
        // Empty header names are not checked for duplicates, so several unnamed columns are
        // allowed.
        if (!n.empty() && !seen.insert(n).second)
            throw CsvError("the column '" + n + "' appears twice in the header");
        out.header.push_back(std::move(n));
    }
    const std::size_t width = out.header.size();
    for (std::size_t r = 1; r < records.size(); ++r) {
        auto& row = records[r];
        // r counts data rows from 1, since records[0] is the header; blank lines that were dropped
        // are not counted.
        if (row.size() > width)
            throw CsvError("row " + std::to_string(r) + " has " + std::to_string(row.size()) +
                           " fields, but the header names " + std::to_string(width) + " columns");
        // Short rows are padded with unset fields up to the header width.
        row.resize(width);
        out.rows.push_back(std::move(row));
    }
    return out;
}

bool is_na_marker(const std::string& field) {
    static const std::set<std::string> markers = {
        "#N/A", "#N/A N/A", "#NA", "-1.#IND", "-1.#QNAN", "-NaN", "-nan", "1.#IND", "1.#QNAN", "<NA>",
        "N/A",  "NA",       "NULL", "NaN",   "None",     "n/a",  "nan",  "null"};
    // Surrounding whitespace is ignored, so " NA " is a marker; otherwise the match is exact and
    // case-sensitive.
    return markers.count(trim(field)) > 0;
}

std::optional<double> parse_decimal(const std::string& raw) {
    const std::string s = trim(raw);
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t digits_from = i;
    std::size_t digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
        std::size_t exp_digits = 0;
        while (j < s.size() && is_digit(s[j])) ++j, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
        i = j;
    }
    if (i != s.size()) return std::nullopt;
    double value = 0.0;
    // Parsing starts after the sign because std::from_chars rejects a leading '+'; the sign is
    // applied at the end.
    const char* first = s.data() + digits_from;
    auto [ptr, ec] = std::from_chars(first, s.data() + s.size(), value);
    // Out-of-range values such as "1e999" fail here instead of becoming infinity.
    if (ec != std::errc() || ptr != s.data() + s.size() || !std::isfinite(value)) return std::nullopt;
    return s[0] == '-' ? -value : value;
}

RecordTable to_record_table(const CsvText& csv) {
    RecordTable table;
    table.columns = csv.header;
    table.rows.reserve(csv.rows.size());
    std::vector<bool> numeric(csv.header.size());
    for (std::size_t c = 0; c < csv.header.size(); ++c) numeric[c] = NUMERIC_COLUMNS.count(csv.header[c]) > 0;
    for (std::size_t r = 0; r < csv.rows.size(); ++r) {
        std::vector<Cell> row(csv.header.size());
        for (std::size_t c = 0; c < csv.header.size(); ++c) {
            const auto& field = csv.rows[r][c];
            if (!field) continue;
            if (!numeric[c]) {
                row[c] = *field;
                continue;
            }
            // Blank or NA-marker fields in number columns are left unset rather than rejected.
            if (trim(*field).empty() || is_na_marker(*field)) continue;
            auto value = parse_decimal(*field);
            if (!value)
                throw CsvError("column '" + csv.header[c] + "', row " + std::to_string(r + 1) + ": '" +
                               *field + "' is not a number");
            row[c] = *value;
        }
        table.rows.push_back(std::move(row));
    }
    return table;
}

RecordTable read_csv_table(const std::string& text) { return to_record_table(parse_csv(text)); }

std::string format_number(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // Shortest round-trip digits, then laid out by the exponent.
    std::array<char, 64> buf{};
    // to_chars without a precision gives the shortest digits that read back as the same double,
    // e.g. 1500 gives "1.5e+03".
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
    std::string sci(buf.data(), end);
    std::string sign;
    if (sci[0] == '-') {
        sign = "-";
        sci.erase(0, 1);
    }
    const auto epos = sci.find('e');
    std::string digits = sci.substr(0, epos);
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    const int exponent = std::stoi(sci.substr(epos + 1));
    // Exponents from -4 to 15 are written positionally; the rest stay scientific with at least two
    // exponent digits, e.g. 1e16 gives "1e+16" and 0.00001 gives "1e-05".
    if (exponent >= 16 || exponent < -4) {
        std::string mantissa = digits.substr(0, 1);
        if (digits.size() > 1) mantissa += "." + digits.substr(1);
        char expbuf[16];
        std::snprintf(expbuf, sizeof expbuf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        return sign + mantissa + expbuf;
    }
    std::string out;
    if (exponent < 0) {
        // E.g. 0.00123 has digits "123" and exponent -3, so two zeros go after the point, giving
        // "0.00123".
        out = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    } else {
        const std::size_t int_len = static_cast<std::size_t>(exponent) + 1;
        if (digits.size() <= int_len) {
            // E.g. 1500 has digits "15" and int_len 4, so it is padded to "1500.0"; whole numbers
            // always end in ".0".
            out = digits + std::string(int_len - digits.size(), '0') + ".0";
        } else {
            out = digits.substr(0, int_len) + "." + digits.substr(int_len);
        }
    }
    return sign + out;
}

std::string csv_field(const std::string& text) {
    // Quoting happens only when the text holds a comma, a quote or a line break; quotes inside are
    // doubled.
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::string write_csv(const RecordTable& table) {
    std::string out;
    for (std::size_t c = 0; c < table.columns.size(); ++c) {
        if (c) out += ',';
        out += csv_field(table.columns[c]);
    }
    out += '\n';
    for (const auto& row : table.rows) {
        for (std::size_t c = 0; c < row.size(); ++c) {
            if (c) out += ',';
            // A cell holding neither text nor a non-NaN number is written as an empty field.
            if (const auto* s = std::get_if<std::string>(&row[c])) out += csv_field(*s);
            else if (const auto* d = std::get_if<double>(&row[c]); d && !std::isnan(*d)) out += format_number(*d);
        }
        out += '\n';
    }
    return out;
}

}  // namespace quillbrook
