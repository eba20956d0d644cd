/*
 * Turns uploaded bytes into ledger rows or messages, in a fixed order. First comes the UTF-8
 * check: sequence_length decodes one sequence at a time and is shared by utf8_problem and
 * utf8_repaired. Next the CSV is parsed, and an incomes column named imputation is renamed by
 * rewriting and re-parsing the text. Then the views' _validate_csv runs, followed by per-row
 * checks whose messages are capped at MAX_ROW_MESSAGES. Finally to_record_table builds the rows
 * and dates are normalised to ISO text. The renaming must come before the file check so that a
 * required tax_credit column is found.
 */
#include "web/ledger_upload.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "storage/csv.h"
#include "storage/dates.h"
#include "storage/db.h"
#include "storage/views.h"
#include "web/ledger_pages.h"

namespace quillbrook {

namespace {

// A file with thousands of bad rows would make an unreadable page; the first problems are
// enough to see what to fix.
constexpr std::size_t MAX_ROW_MESSAGES = 100;

std::string join_fields(const std::vector<std::string>& fields) {
    std::string line;
    // Each field goes through csv_field; the line always ends in "\n", so an empty list gives a
    // blank line.
    for (std::size_t i = 0; i < fields.size(); ++i) line += (i ? "," : "") + csv_field(fields[i]);
    return line + "\n";
}

// The file again, as CSV text, after its header was changed.
std::string write_again(const CsvText& csv) {
    // Missing values are written as empty fields, so after re-parsing they may read back as empty
    // text rather than as missing.
    std::string text = join_fields(csv.header);
    // A first name that itself begins with a byte-order mark keeps it: reading drops one.
    if (!csv.header.empty() && csv.header[0].rfind("\xEF\xBB\xBF", 0) == 0) text = "\xEF\xBB\xBF" + text;
    for (const auto& row : csv.rows) {
        std::vector<std::string> fields;
        for (const auto& f : row) fields.push_back(f.value_or(""));
        text += join_fields(fields);
    }
    return text;
}

}  // namespace

// The check is case-sensitive: "data.CSV" is refused, while the bare name ".csv" is accepted.
bool is_csv_file_name(const std::string& name) {
    static const std::string SUFFIX = ".csv";
    return !name.empty() && name.size() >= SUFFIX.size() &&
           name.compare(name.size() - SUFFIX.size(), SUFFIX.size(), SUFFIX) == 0;
}

namespace {

// The length of the UTF-8 sequence that starts at `i`, or 0 when there is none; `why` then
// says what is wrong with it.
std::size_t sequence_length(const std::string& bytes, std::size_t i, const char*& why) {
    // Start bytes 0x80 to 0xC1 and 0xF5 to 0xFF are refused outright. 0xC0 and 0xC1 could only
    // begin overlong two-byte forms, which is why no two-byte overlong check follows.
    const auto b = static_cast<unsigned char>(bytes[i]);
    std::size_t len = 0;
    std::uint32_t code = 0;
    if (b < 0x80) {
        return 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
        len = 2, code = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3, code = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4, code = b & 0x07;
    } else {
        why = "invalid start byte";
        return 0;
    }
    // A sequence cut short by the end of the data is reported as such, before its continuation
    // bytes are examined.
    if (i + len > bytes.size()) {
        why = "unexpected end of data";
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        const auto c = static_cast<unsigned char>(bytes[i + k]);
        if ((c & 0xC0) != 0x80) {
            why = "invalid continuation byte";
            return 0;
        }
        code = (code << 6) | (c & 0x3F);
    }
    // Example: E0 80 80 decodes to 0 (below 0x800, so overlong), ED A0 80 decodes to the surrogate
    // D800, and F4 90 80 80 decodes to 0x110000 (above 0x10FFFF). All three are refused as invalid
    // sequences.
    const bool overlong = (len == 3 && code < 0x800) || (len == 4 && code < 0x10000);
    if (overlong || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        why = "invalid sequence";
        return 0;
    }
    return len;
}

}  // namespace

// Positions are zero-based byte offsets. "a\xFF" gives "the byte 0xff at position 1 is not valid
// UTF-8 (invalid start byte)". Only the first problem is described.
std::optional<std::string> utf8_problem(const std::string& bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const char* why = "";
        const std::size_t len = sequence_length(bytes, i, why);
        if (len == 0) {
            char buf[160];
            std::snprintf(buf, sizeof buf, "the byte 0x%02x at position %zu is not valid UTF-8 (%s)",
                          static_cast<unsigned char>(bytes[i]), i, why);
            return std::string(buf);
        }
        i += len;
    }
    return std::nullopt;
}

std::string utf8_repaired(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const char* why = "";
        const std::size_t len = sequence_length(bytes, i, why);
        // Only one byte is skipped, so the next byte is tried as a new start. A trailing E2 82
        // gives two U+FFFD: the E2 fails with "unexpected end of data", and the 82 fails as an
        // invalid start byte.
        if (len == 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD REPLACEMENT CHARACTER
            ++i;
        } else {
            out.append(bytes, i, len);
            i += len;
        }
    }
    return out;
}

PreparedUpload prepare_upload(const std::string& bytes, LedgerFile kind) {
    PreparedUpload out;
    // Text that is not UTF-8 ends preparation with this single message, and no further checks run.
    if (auto problem = utf8_problem(bytes)) {
        out.errors.push_back("Could not read file: " + *problem);
        return out;
    }

    const bool trades = kind == LedgerFile::trades;
    const std::set<std::string>& required = trades ? _TRADES_REQUIRED : _INCOMES_REQUIRED;
    // This is a copy, because the renaming below may rewrite it.
    std::string text = bytes;

    CsvText csv;
    bool parsed = true;
    try {
        csv = parse_csv(text);
    } catch (const CsvError&) {
        // A parse failure only blocks the use of csv; the message comes from _validate_csv, which
        // reads the same text.
        parsed = false;  // the check below reports it in its own words
    }
    if (parsed && !trades) {
        auto& h = csv.header;
        auto imputation = std::find(h.begin(), h.end(), "imputation");
        // The rename happens only when tax_credit is absent, so a file holding both columns keeps
        // imputation as an extra column.
        if (imputation != h.end() && std::find(h.begin(), h.end(), "tax_credit") == h.end()) {
            *imputation = "tax_credit";
            text = write_again(csv);
            // The rows checked and stored below must be those of the text the check reads.
            try {
                csv = parse_csv(text);
            } catch (const CsvError&) {
                parsed = false;
            }
        }
    }

    // The function returns before the row checks when the file check found problems or when
    // parsing failed.
    out.errors = _validate_csv(text, required);
    if (!out.errors.empty() || !parsed) return out;

    // Each row as the ledger will need it, columns in ledger order.
    const std::vector<std::string>& ledger_cols = trades ? _TRADES_COLS : _INCOMES_COLS;
    std::size_t hidden = 0;
    // errors is empty at this point, so at most 100 row messages are kept, plus one summary line.
    auto report = [&](std::size_t row, const std::string& message) {
        if (out.errors.size() < MAX_ROW_MESSAGES)
            out.errors.push_back("Row " + std::to_string(row + 1) + ": " + message);
        else
            ++hidden;
    };
    // Reported row numbers are r + 1, so the first line after the header is "Row 1".
    for (std::size_t r = 0; r < csv.rows.size(); ++r) {
        for (const auto& name : ledger_cols) {
            const auto at = std::find(csv.header.begin(), csv.header.end(), name);
            if (at == csv.header.end()) continue;
            const auto& raw = csv.rows[r][static_cast<std::size_t>(at - csv.header.begin())];
            const bool needed = required.count(name) > 0;
            // Both a missing value and a blank one count as empty; either draws a message only in
            // a required column.
            if (!raw || trim_blanks(*raw).empty()) {
                if (needed) report(r, "column '" + name + "' is empty");
                continue;
            }
            if (name == "date") {
                // Dates are checked after trimming. Types are compared untrimmed and with letter
                // case, so " BUY" and "buy" are both refused.
                if (!parse_day(trim_blanks(*raw))) report(r, "column 'date' holds '" + *raw + "', which is not a day");
            } else if (name == "type") {
                if (std::find(TRADE_TYPES.begin(), TRADE_TYPES.end(), *raw) == TRADE_TYPES.end())
                    report(r, "column 'type' holds '" + *raw + "'; it must be BUY, SELL or ADJUSTMENT");
            } else if (!is_text_column(name)) {
                // A not-available marker is a missing value: fine for fx, refused where a number is needed.
                const bool number = !is_na_marker(*raw) && parse_decimal(*raw).has_value();
                // A not-available marker in a required number column is refused, while in an
                // optional one it passes. Any other non-number is refused in either kind of
                // column.
                if (!number && (needed || !is_na_marker(*raw)))
                    report(r, "column '" + name + "' holds '" + *raw + "', which is not a number");
            }
        }
    }
    // With 130 row problems, for example, 100 are listed, followed by "... and 30 more problems of
    // the same kind."
    if (hidden > 0)
        out.errors.push_back("... and " + std::to_string(hidden) + " more problem" + (hidden == 1 ? "" : "s") +
                             " of the same kind.");
    if (!out.errors.empty()) return out;

    try {
        // to_record_table can still throw CsvError, which is turned into a single message.
        out.rows = to_record_table(csv);
    } catch (const CsvError& e) {
        out.errors.push_back("Could not read file: " + std::string(e.what()));
        return out;
    }
    // Only string cells that parse as a day are rewritten as ISO day text; every other cell is
    // kept as it is.
    if (auto c = out.rows.column("date")) {
        for (auto& row : out.rows.rows)
            if (const auto* text = std::get_if<std::string>(&row[*c]))
                if (auto day = parse_day(trim_blanks(*text))) row[*c] = iso_day(*day);
    }
    return out;
}

}  // namespace quillbrook
