#pragma once
// What the rest of the system asks of a market-data source: daily closes of many symbols
// from a start day, and the matches of a symbol search. Tests and the portfolio build
// substitute their own implementation.

#include <stdexcept>
#include <string>
#include <vector>

#include "storage/records.h"

namespace quillbrook {

// Any failure to get market data. The message is meant for the user ("no network", ...).
struct MarketDataError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Closes on trading days: `days` unique and ascending, each labelled by its calendar day on
// the exchange; one column per requested symbol, in the order and with the names requested,
// `closes[column][row]`, NaN where that symbol has no close on that day.
struct DailyCloses {
    std::vector<Day> days;
    std::vector<std::string> symbols;
    std::vector<std::vector<double>> closes;

    const std::vector<double>* column(const std::string& symbol) const;
};

struct SymbolMatch {
    std::string symbol;
    std::string short_name;
};

class MarketDataClient {
public:
    virtual ~MarketDataClient() = default;

    // Plain (unadjusted) daily closes from `start` (inclusive) to the latest day the source
    // has, rounded to each instrument's quoted precision. A symbol the source does not know
    // gives an all-missing column. Throws MarketDataError when the request fails as a whole.
    virtual DailyCloses daily_closes(const std::vector<std::string>& symbols, Day start) = 0;

    // Matches of a symbol search, best first. Throws MarketDataError on failure.
    virtual std::vector<SymbolMatch> search(const std::string& query) = 0;

    // The display name of `symbol`: the short name of the match whose symbol is exactly
    // `symbol`, or `symbol` itself when there is none. Throws when the search fails.
    std::string short_name(const std::string& symbol);
};

}  // namespace quillbrook
