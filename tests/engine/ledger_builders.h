/*
 * ymd turns a calendar date into a Day. trade and income fill records on exchange AX in AUD with
 * ticker AAA unless another is given, and make_asset builds an Asset from those records and one
 * close per day starting at first_day. same compares doubles, treating two missing values as
 * equal.
 */
#pragma once
// Small builders for ledger records and close series used across the engine tests.

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "engine/asset.h"
#include "engine/day_table.h"
#include "storage/records.h"

namespace quillbrook::testing_support {

inline Day ymd(int y, unsigned m, unsigned d) {
    // The date is built as a chrono sys_days, so tests can add std::chrono::days to it or subtract
    // two days to get a row offset.
    return std::chrono::sys_days{std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d}};
}

// The type is passed through as text, as in "BUY" or "SELL", and fees are zero unless given.
inline TradeRecord trade(Day day, std::string type, double quantity, double price, double fees = 0.0,
                         std::string ticker = "AAA") {
    TradeRecord t;
    t.day = day;
    t.ticker = std::move(ticker);
    t.exchange = "AX";
    t.currency = "AUD";
    t.type = std::move(type);
    t.quantity = quantity;
    t.price = price;
    t.fees = fees;
    return t;
}

inline IncomeRecord income(Day day, double amount, double tax_credit = 0.0, double fees = 0.0,
                           std::string ticker = "AAA") {
    IncomeRecord i;
    i.day = day;
    i.ticker = std::move(ticker);
    i.exchange = "AX";
    i.currency = "AUD";
    i.amount = amount;
    i.tax_credit = tax_credit;
    i.fees = fees;
    return i;
}

// The number of closes sets how many days the asset covers from first_day. In the tests, two
// assets with different lengths do not share a calendar.
inline Asset make_asset(std::vector<TradeRecord> trades, std::vector<IncomeRecord> incomes, Day first_day,
                        std::vector<double> closes, std::string ticker = "AAA") {
    return Asset(std::move(ticker), "AX", "Test Co", "AUD", std::move(trades), std::move(incomes),
                 CloseSeries{first_day, std::move(closes)});
}

// Same value, where two missing values count as the same.
inline bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

}  // namespace quillbrook::testing_support
