#pragma once
// A market where every symbol closes at 10 (FX pairs at 0.5) on each of the ten days from the
// start asked for: figures that are easy to work out by hand.

#include <chrono>
#include <string>
#include <vector>

#include "market/market_client.h"

namespace quillbrook::testing {

class FlatMarket : public MarketDataClient {
public:
    DailyCloses daily_closes(const std::vector<std::string>& symbols, Day start) override {
        DailyCloses out;
        for (int i = 0; i < 10; ++i) out.days.push_back(start + std::chrono::days{i});
        out.symbols = symbols;
        for (const auto& s : symbols)
            out.closes.push_back(std::vector<double>(10, s.find("=X") != std::string::npos ? 0.5 : 10.0));
        return out;
    }
    std::vector<SymbolMatch> search(const std::string& query) override { return {{query, "Fake " + query}}; }
};

}  // namespace quillbrook::testing
