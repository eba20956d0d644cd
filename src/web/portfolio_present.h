#pragma once
// Display forms of the overview and holdings figures: the page values stay as they are, and
// these add the formatted texts and per-panel groupings the templates place. Charts and period
// tables are drawn in the browser from the page values, embedded as JSON.

#include <string>

#include <nlohmann/json.hpp>

namespace quillbrook {

// "1,234.56" and "-1,234.56"; a missing figure (null or NaN) is a dash.
std::string format_money(const nlohmann::json& value);
// A ratio as a signed percentage: 0.1234 -> "+12.34%", -0.031 -> "-3.10%", 0 -> "0.00%".
std::string format_pct(const nlohmann::json& ratio);
// Quantities: thousands separators, up to six decimals, trailing zeros dropped.
std::string format_quantity(const nlohmann::json& value);
// "positive" for a gain, "negative" for a loss, empty otherwise (CSS classes).
std::string tone(const nlohmann::json& value);

// The Mustache data of each page, from its named values.
nlohmann::json present_portfolio(const nlohmann::json& values);
nlohmann::json present_holdings(const nlohmann::json& values);
nlohmann::json present_holding_detail(const nlohmann::json& values);

}  // namespace quillbrook
