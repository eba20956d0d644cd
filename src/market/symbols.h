#pragma once
// Symbol forms: the ledger's full symbol (AAPL.US, BHP.AX) and the symbol the market-data
// service knows (AAPL, BHP.AX).

#include <string>
#include <vector>

namespace quillbrook {

// The full symbol without its ".US" suffix. Tickers hold no dot, so only the exchange
// suffix can be ".US"; anything else is left as it is.
std::string market_symbol(const std::string& full_symbol);
std::vector<std::string> market_symbols(const std::vector<std::string>& full_symbols);

}  // namespace quillbrook
