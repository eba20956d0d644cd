#pragma once
// Symbol forms: the ledger's full symbol (AAPL.US, BHP.AX) and the symbol the market-data
// service knows (AAPL, BHP.AX).

#include <string>

namespace quillbrook {

inline std::string full_symbol(const std::string& ticker, const std::string& exchange) {
    return ticker + "." + exchange;
}

// The full symbol without its ".US" suffix. Tickers hold no dot, so only the exchange
// suffix can be ".US"; anything else is left as it is.
inline std::string market_symbol(const std::string& full_symbol) {
    static const std::string us = ".US";
    if (full_symbol.size() > us.size() && full_symbol.compare(full_symbol.size() - us.size(), us.size(), us) == 0)
        return full_symbol.substr(0, full_symbol.size() - us.size());
    return full_symbol;
}

}  // namespace quillbrook
