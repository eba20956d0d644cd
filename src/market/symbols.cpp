/*
 * Maps each ledger full symbol to its market-data form, keeping order, duplicates and count.
 */
#include "market/symbols.h"

namespace quillbrook {

std::vector<std::string> market_symbols(const std::vector<std::string>& full_symbols) {
    std::vector<std::string> out;
    out.reserve(full_symbols.size());
    for (const auto& s : full_symbols) out.push_back(market_symbol(s));
    return out;
}

}  // namespace quillbrook
