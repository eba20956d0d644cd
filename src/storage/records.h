#pragma once
// One ledger row each. Text fields as text, numbers as doubles; `fx` may be missing.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace quillbrook {

using Day = std::chrono::sys_days;

struct TradeRecord {
    std::int64_t id = 0;
    std::string date;  // as stored (ISO day text once written through a view)
    Day day{};         // `date` as a calendar day, filled by whoever parses it
    std::string ticker;
    std::string exchange;
    std::string currency;
    std::optional<double> fx;
    std::string type;  // "BUY", "SELL" or "ADJUSTMENT"
    double quantity = 0.0;
    double price = 0.0;
    double fees = 0.0;
    std::string note;
};

struct IncomeRecord {
    std::int64_t id = 0;
    std::string date;
    Day day{};
    std::string ticker;
    std::string exchange;
    std::string currency;
    std::optional<double> fx;
    double amount = 0.0;
    double tax_credit = 0.0;
    double fees = 0.0;
    std::string note;
};

}  // namespace quillbrook
