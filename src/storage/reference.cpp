/*
 * Defines the fixed currency and exchange tables and the two lookups over them. SUPPORTED_FX_PAIRS
 * is derived from SUPPORTED_CURRENCIES during static initialization.
 */
#include "storage/reference.h"

#include <algorithm>

namespace quillbrook {

const std::vector<std::string> SUPPORTED_CURRENCIES = {"AUD", "CAD", "TWD", "USD"};
const std::vector<std::string> SUPPORTED_EXCHANGES = {"US", "TW", "TWO", "AX", "TO"};

namespace {
// Builds every ordered pair of distinct currencies, so four currencies give 12 symbols: AUDCAD=X,
// AUDTWD=X, AUDUSD=X, then CADAUD=X and so on.
std::vector<std::string> make_fx_pairs() {
    std::vector<std::string> pairs;
    for (const auto& a : SUPPORTED_CURRENCIES)
        for (const auto& b : SUPPORTED_CURRENCIES)
            if (a != b) pairs.push_back(a + b + "=X");
    return pairs;
}
}  // namespace

// Must stay below SUPPORTED_CURRENCIES, because globals in one file initialise from top to bottom
// and make_fx_pairs reads that vector.
const std::vector<std::string> SUPPORTED_FX_PAIRS = make_fx_pairs();

const CodeTable EXCHANGE_CURRENCIES = {
    {"US", "USD"}, {"AX", "AUD"}, {"TW", "TWD"}, {"TWO", "TWD"}, {"TO", "CAD"}};

const CodeTable CURRENCY_ICONS = {{"AUD", "\U0001F1E6\U0001F1FA"},
                                  {"USD", "\U0001F1FA\U0001F1F8"},
                                  {"CAD", "\U0001F1E8\U0001F1E6"},
                                  {"TWD", "\U0001F1F9\U0001F1FC"}};

const CodeTable EXCHANGE_ICONS = {{"US", "\U0001F1FA\U0001F1F8"},
                                  {"AX", "\U0001F1E6\U0001F1FA"},
                                  {"TW", "\U0001F1F9\U0001F1FC"},
                                  {"TWO", "\U0001F1F9\U0001F1FC"},
                                  {"TO", "\U0001F1E8\U0001F1E6"}};

const CodeTable EXCHANGE_NAMES = {{"US", "NYSE / NASDAQ (US)"},
                                  {"AX", "ASX (Australia)"},
                                  {"TW", "TWSE (Taiwan)"},
                                  {"TWO", "OTC Market (Taiwan)"},
                                  {"TO", "TSX (Canada)"}};

// Scans in table order, so the first matching key wins. An absent code returns a static empty
// string, which keeps the returned reference valid after the call.
const std::string& lookup(const CodeTable& table, const std::string& code) {
    static const std::string empty;
    for (const auto& [k, v] : table)
        if (k == code) return v;
    return empty;
}

// The match is exact and case-sensitive, so "usd" is not supported.
bool is_supported_currency(const std::string& code) {
    return std::find(SUPPORTED_CURRENCIES.begin(), SUPPORTED_CURRENCIES.end(), code) !=
           SUPPORTED_CURRENCIES.end();
}

}  // namespace quillbrook
