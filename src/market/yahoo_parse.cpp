#include "market/yahoo_parse.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include <date/tz.h>
#include <nlohmann/json.hpp>

namespace quillbrook {

using nlohmann::json;

namespace {

const json* member(const json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
}

std::string trim_blanks(const std::string& s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

// The seconds of a bar's time stamp, when it lies in years 1 to 9999 (the range the calendar
// arithmetic is sound for; real answers are far inside it).
std::optional<std::int64_t> stamp_seconds(const json& ts) {
    constexpr std::int64_t FIRST = -62135596800;  // 0001-01-01T00:00:00Z
    constexpr std::int64_t LAST = 253402300799;   // 9999-12-31T23:59:59Z
    if (ts.is_number_unsigned()) {
        const auto v = ts.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(LAST)) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (ts.is_number_integer()) {
        const auto v = ts.get<std::int64_t>();
        if (v < FIRST || v > LAST) return std::nullopt;
        return v;
    }
    const double v = ts.get<double>();
    if (!(v >= static_cast<double>(FIRST) && v <= static_cast<double>(LAST))) return std::nullopt;
    return static_cast<std::int64_t>(v);
}

[[noreturn]] void unreadable(const std::string& symbol, const std::string& why) {
    throw MarketDataError("the market-data service sent an answer for " + symbol + " that could not be read (" +
                          why + ")");
}

}  // namespace

const std::vector<double>* DailyCloses::column(const std::string& symbol) const {
    for (std::size_t i = 0; i < symbols.size(); ++i)
        if (symbols[i] == symbol) return &closes[i];
    return nullptr;
}

double round_to(double value, int decimals) {
    if (!std::isfinite(value)) return value;
    const double scale = std::pow(10.0, decimals);
    const double scaled = value * scale;
    // So large that it has no decimals left to round (and scaling it overflows).
    if (!std::isfinite(scaled)) return value;
    return std::round(scaled) / scale;
}

std::string chart_error_description(const std::string& body) {
    const json j = json::parse(body, nullptr, false);
    if (j.is_discarded()) return {};
    const json* chart = member(j, "chart");
    if (!chart) chart = member(j, "finance");
    if (!chart) return {};
    const json* error = member(*chart, "error");
    if (!error) return {};
    if (const json* d = member(*error, "description"); d && d->is_string()) return d->get<std::string>();
    if (const json* c = member(*error, "code"); c && c->is_string()) return c->get<std::string>();
    return {};
}

ChartSeries parse_chart(const std::string& body, const std::string& symbol, Day start) {
    const json j = json::parse(body, nullptr, false);
    if (j.is_discarded()) unreadable(symbol, "not JSON");
    const json* chart = member(j, "chart");
    if (!chart || !chart->is_object()) unreadable(symbol, "no chart object");

    ChartSeries out;
    if (const json* error = member(*chart, "error")) {
        out.reason = chart_error_description(body);
        if (out.reason.empty()) out.reason = error->dump();
        return out;
    }
    const json* results = member(*chart, "result");
    if (!results || !results->is_array()) unreadable(symbol, "no result");
    if (results->empty()) {
        out.reason = "empty result";
        return out;
    }
    const json& result = (*results)[0];
    const json* meta = member(result, "meta");
    if (!meta) unreadable(symbol, "no metadata");

    const json* stamps = member(result, "timestamp");
    const json* quotes = member(result, "indicators") ? member(*member(result, "indicators"), "quote") : nullptr;
    const json* closes = (quotes && quotes->is_array() && !quotes->empty()) ? member((*quotes)[0], "close") : nullptr;
    if (!stamps || !closes) {
        out.reason = "no daily bars in the answer";
        return out;
    }
    if (!stamps->is_array() || !closes->is_array()) unreadable(symbol, "bars are not lists");

    const json* zone_name = member(*meta, "exchangeTimezoneName");
    if (!zone_name || !zone_name->is_string()) unreadable(symbol, "no exchange time zone");
    const date::time_zone* zone = nullptr;
    try {
        zone = date::locate_zone(zone_name->get<std::string>());
    } catch (const std::exception&) {
        unreadable(symbol, "unknown time zone " + zone_name->get<std::string>());
    }

    int decimals = -1;
    if (const json* hint = member(*meta, "priceHint"); hint && hint->is_number_integer())
        decimals = std::clamp(hint->get<int>(), 0, 12);

    out.has_data = true;
    const std::size_t n = std::min(stamps->size(), closes->size());
    for (std::size_t i = 0; i < n; ++i) {
        const json& ts = (*stamps)[i];
        const json& close = (*closes)[i];
        if (!ts.is_number()) unreadable(symbol, "a time stamp is not a number");
        if (!close.is_number()) continue;  // null: no close that day
        const auto seconds = stamp_seconds(ts);
        if (!seconds) unreadable(symbol, "a time stamp is out of range");
        const auto instant = std::chrono::sys_seconds{std::chrono::seconds{*seconds}};
        const auto local = zone->to_local(instant);
        const Day day{std::chrono::floor<std::chrono::days>(local.time_since_epoch())};
        if (day < start) continue;
        double value = close.get<double>();
        if (decimals >= 0) value = round_to(value, decimals);
        out.closes.emplace_back(day, value);
    }
    // Bars arrive in time order; a later bar of the same day (the live one) wins.
    std::stable_sort(out.closes.begin(), out.closes.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<Day, double>> unique;
    unique.reserve(out.closes.size());
    for (const auto& bar : out.closes) {
        if (!unique.empty() && unique.back().first == bar.first)
            unique.back().second = bar.second;
        else
            unique.push_back(bar);
    }
    out.closes = std::move(unique);
    return out;
}

std::vector<SymbolMatch> parse_search(const std::string& body) {
    const json j = json::parse(body, nullptr, false);
    if (j.is_discarded()) throw MarketDataError("the market-data service sent a search answer that is not JSON");
    const json* quotes = member(j, "quotes");
    if (!quotes || !quotes->is_array())
        throw MarketDataError("the market-data service sent a search answer without quotes");
    std::vector<SymbolMatch> out;
    for (const json& q : *quotes) {
        const json* symbol = member(q, "symbol");
        if (!symbol || !symbol->is_string()) continue;
        const json* name = member(q, "shortname");
        if (!name) name = member(q, "shortName");
        SymbolMatch m;
        m.symbol = symbol->get<std::string>();
        if (name && name->is_string()) m.short_name = trim_blanks(name->get<std::string>());
        out.push_back(std::move(m));
    }
    return out;
}

DailyCloses combine_series(const std::vector<std::string>& symbols, const std::vector<ChartSeries>& series) {
    DailyCloses out;
    out.symbols = symbols;
    for (const auto& s : series)
        for (const auto& bar : s.closes) out.days.push_back(bar.first);
    std::sort(out.days.begin(), out.days.end());
    out.days.erase(std::unique(out.days.begin(), out.days.end()), out.days.end());

    const double nan = std::numeric_limits<double>::quiet_NaN();
    out.closes.assign(symbols.size(), std::vector<double>(out.days.size(), nan));
    for (std::size_t c = 0; c < series.size() && c < symbols.size(); ++c) {
        std::size_t row = 0;
        for (const auto& [day, value] : series[c].closes) {
            while (out.days[row] < day) ++row;
            out.closes[c][row] = value;
        }
    }
    return out;
}

std::string MarketDataClient::short_name(const std::string& symbol) {
    for (const auto& m : search(symbol))
        if (m.symbol == symbol) return m.short_name.empty() ? symbol : m.short_name;
    return symbol;
}

}  // namespace quillbrook
