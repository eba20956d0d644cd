#pragma once
// Reading the answers of Yahoo Finance's v8 chart and v1 search endpoints.

#include <string>
#include <utility>
#include <vector>

#include "market/market_client.h"

namespace quillbrook {

// The closes of one symbol read from a chart answer.
struct ChartSeries {
    // False when the answer says the service has no data for the symbol (metadata only,
    // no result, or an error object such as "No data found, symbol may be delisted").
    bool has_data = false;
    std::string reason;                       // why there is no data, for the log
    std::vector<std::pair<Day, double>> closes;  // present closes, days unique and ascending
};

// Reads a chart body. Each bar is labelled by its calendar day in the exchange's own time
// zone (meta.exchangeTimezoneName); bars before `start` are dropped; several bars of one day
// (the provisional current-session bar) collapse to the last present close of that day;
// null closes are skipped; closes are rounded to meta.priceHint decimals.
// Throws MarketDataError when the body is not a chart answer at all.
ChartSeries parse_chart(const std::string& body, const std::string& symbol, Day start);

// The error description of a chart answer ("No data found, symbol may be delisted"), or
// empty text when the body has none or is not JSON.
std::string chart_error_description(const std::string& body);

// The quotes of a search answer; entries without a symbol are left out, short names are
// trimmed of padding blanks. Throws MarketDataError when the body is not a search answer.
std::vector<SymbolMatch> parse_search(const std::string& body);

// Several series as one table over the union of their trading days.
DailyCloses combine_series(const std::vector<std::string>& symbols, const std::vector<ChartSeries>& series);

// `value` rounded half away from zero to `decimals` places.
double round_to(double value, int decimals);

}  // namespace quillbrook
