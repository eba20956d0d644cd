#include "market/symbols.h"

namespace quillbrook {

std::string market_symbol(const std::string& full_symbol) {
    static const std::string us = ".US";
    if (full_symbol.size() > us.size() && full_symbol.compare(full_symbol.size() - us.size(), us.size(), us) == 0)
        return full_symbol.substr(0, full_symbol.size() - us.size());
    return full_symbol;
}

std::vector<std::string> market_symbols(const std::vector<std::string>& full_symbols) {
    std::vector<std::string> out;
    out.reserve(full_symbols.size());
    for (const auto& s : full_symbols) out.push_back(market_symbol(s));
    return out;
}

}  // namespace quillbrook
