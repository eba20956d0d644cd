#pragma once
// What the crash writer writes in generation g of each kind of stored object, and how a reader
// tells which whole generation it holds. Every value is derived from g (and the row number), so a
// torn, truncated or mixed object fails the check instead of passing for some generation.
// Generation 0 is "nothing written yet".

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storage/record_table.h"
#include "storage/records.h"
#include "storage/reference.h"

namespace quillbrook::crash {

using Gen = std::uint64_t;

// The kinds of object, one child mode each. "ledger" rewrites both ledger tables in one
// transaction (an income with the purchase it paid for).
inline const std::vector<std::string> KINDS = {"trades", "incomes", "ledger", "prices", "names", "config"};

inline std::string day_text(Day d) {
    const std::chrono::year_month_day ymd{d};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
    return buf;
}

inline const Day LEDGER_FIRST_DAY = Day{std::chrono::year{2000} / 1 / 1};

// ---- ledger --------------------------------------------------------------------------------
// Row counts change from one generation to the next, so a cut-short table is seen.
inline std::size_t trade_rows(Gen g) { return 2000 + static_cast<std::size_t>((g * 7919) % 1000); }
inline std::size_t income_rows(Gen g) { return 2000 + static_cast<std::size_t>((g * 104729) % 1000); }

inline std::string row_note(Gen g, std::size_t i) { return "gen " + std::to_string(g) + " row " + std::to_string(i); }
// Dates rise with the row, so the readers' order (date, id) is the written order.
inline std::string row_date(std::size_t i) { return day_text(LEDGER_FIRST_DAY + std::chrono::days{static_cast<long>(i)}); }
inline std::string row_ticker(std::size_t i) { return "T" + std::to_string(i % 40); }
inline std::optional<double> row_fx(Gen g, std::size_t i) {
    if (i % 3 == 0) return std::nullopt;
    return 1.0 + static_cast<double>(g % 97) / 100.0 + static_cast<double>(i) / 1e6;
}
inline double trade_quantity(std::size_t i) { return 1.0 + static_cast<double>(i % 100); }
inline double trade_price(Gen g, std::size_t i) { return static_cast<double>(g) + static_cast<double>(i) / 1000.0; }
inline double trade_fees(Gen g, std::size_t i) { return static_cast<double>((g + i) % 10); }
inline double income_amount(Gen g, std::size_t i) { return static_cast<double>(g) + static_cast<double>(i) / 100.0; }
inline double income_tax_credit(std::size_t i) { return static_cast<double>(i % 5); }
inline double income_fees(Gen g, std::size_t i) { return 0.5 * static_cast<double>((g + i) % 3); }

inline Cell fx_cell(Gen g, std::size_t i) {
    if (auto fx = row_fx(g, i)) return *fx;
    return std::monostate{};
}

inline RecordTable trades_table(Gen g) {
    RecordTable t;
    t.columns = {"date", "ticker", "exchange", "currency", "fx", "type", "quantity", "price", "fees", "note"};
    const std::size_t n = trade_rows(g);
    t.rows.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        t.rows.push_back({row_date(i), row_ticker(i), std::string("US"), std::string("USD"), fx_cell(g, i),
                          std::string("BUY"), trade_quantity(i), trade_price(g, i), trade_fees(g, i), row_note(g, i)});
    return t;
}

inline RecordTable incomes_table(Gen g) {
    RecordTable t;
    t.columns = {"date", "ticker", "exchange", "currency", "fx", "amount", "tax_credit", "fees", "note"};
    const std::size_t n = income_rows(g);
    t.rows.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        t.rows.push_back({row_date(i), row_ticker(i), std::string("US"), std::string("USD"), fx_cell(g, i),
                          income_amount(g, i), income_tax_credit(i), income_fees(g, i), row_note(g, i)});
    return t;
}

// ---- price cache ---------------------------------------------------------------------------
inline const std::vector<std::string> CACHE_SYMBOLS = {"2330.TW", "AAPL.US", "BHP.AX", "MSFT.US", "RY.TO"};
inline const Day CACHE_TODAY = Day{std::chrono::year{2024} / 12 / 31};
// The first day moves with the generation, so the row count does too.
inline Day cache_inception(Gen g) { return Day{std::chrono::year{2022} / 1 / 1} + std::chrono::days{static_cast<long>(g % 40)}; }
inline std::size_t cache_rows(Gen g) { return static_cast<std::size_t>((CACHE_TODAY - cache_inception(g)).count() + 1); }
// `column`: the instrument's place in CACHE_SYMBOLS, or 100 + the pair's place in SUPPORTED_FX_PAIRS.
inline double cache_close(Gen g, std::size_t column, std::size_t row) {
    return static_cast<double>(g) + static_cast<double>(column) * 0.5 + static_cast<double>(row) / 10000.0;
}
// The refresh's "last_updated" stamp.
inline double cache_stamp(Gen g) { return 1.7e9 + static_cast<double>(g) + 0.25; }
inline std::optional<std::size_t> fx_column(const std::string& pair) {
    for (std::size_t i = 0; i < SUPPORTED_FX_PAIRS.size(); ++i)
        if (SUPPORTED_FX_PAIRS[i] == pair) return 100 + i;
    return std::nullopt;
}

// ---- asset_names.json ----------------------------------------------------------------------
inline std::size_t name_count(Gen g) { return 1500 + static_cast<std::size_t>((g * 31) % 1000); }
inline std::string name_key(std::size_t i) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "N%05zu.AX", i);
    return buf;
}
// Not ASCII, so the writer's \u escapes are exercised too.
inline std::string name_value(Gen g, std::size_t i) {
    return "gen " + std::to_string(g) + " name " + std::to_string(i) + " Soci\xc3\xa9t\xc3\xa9";
}

// ---- config.json ---------------------------------------------------------------------------
inline const std::vector<std::string> CONFIG_CURRENCIES = {"AUD", "CAD", "TWD", "USD"};
inline std::string config_currency(Gen g) { return CONFIG_CURRENCIES[g % CONFIG_CURRENCIES.size()]; }
inline std::size_t config_entries(Gen g) { return 50 + static_cast<std::size_t>(g % 50); }
inline std::string config_entry(Gen g, std::size_t i) { return "gen " + std::to_string(g) + " entry " + std::to_string(i); }

}  // namespace quillbrook::crash
