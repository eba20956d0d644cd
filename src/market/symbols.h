#pragma once
// Symbol forms: the ledger's full symbol (AAPL.US, BHP.AX) and the symbol the market-data
// service knows (AAPL, BHP.AX).

#include <string>
#include <vector>

#include "storage/symbols.h"

namespace quillbrook {

std::vector<std::string> market_symbols(const std::vector<std::string>& full_symbols);

}  // namespace quillbrook
