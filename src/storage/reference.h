#pragma once
// Fixed tables of currencies and exchanges. Order matters everywhere they are used.

#include <string>
#include <utility>
#include <vector>

namespace quillbrook {

using CodeTable = std::vector<std::pair<std::string, std::string>>;

extern const std::vector<std::string> SUPPORTED_CURRENCIES;
extern const std::vector<std::string> SUPPORTED_EXCHANGES;
extern const std::vector<std::string> SUPPORTED_FX_PAIRS;
extern const CodeTable EXCHANGE_CURRENCIES;
extern const CodeTable CURRENCY_ICONS;
extern const CodeTable EXCHANGE_ICONS;
extern const CodeTable EXCHANGE_NAMES;

// The value for `code` in an ordered code table, or empty text when the code is absent.
const std::string& lookup(const CodeTable& table, const std::string& code);

bool is_supported_currency(const std::string& code);

}  // namespace quillbrook
