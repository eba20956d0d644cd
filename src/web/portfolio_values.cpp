/*
 * Builds the named page values of the overview, holdings list and holding detail pages as JSON of
 * rounded figures. It reads them from a portfolio's total group, its exchange groups and its
 * assets in base and original currency. Group and asset figures come from the last row of a daily
 * table or from asset totals. Ratios divide by the commitment, and a zero commitment is replaced
 * by 1 or yields 0. Money is rounded half-even to 2 places, ratios to 4, and non-finite numbers
 * become JSON null through json_number. Exchange groups are visited in code order and assets in
 * their map order, so output order is stable.
 */
#include "web/portfolio_values.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "storage/dates.h"
#include "storage/reference.h"

namespace quillbrook {

// A zero divisor gives 0 rather than infinity or NaN; e.g. a weight with a total of 0 is 0.
double _safe_div(double a, double b) { return b == 0.0 ? 0.0 : a / b; }

// Drops the leading rows whose cost basis is exactly zero so a chart starts on the first day with
// a position; e.g. cost basis 0, 0, 500 keeps rows from index 2. If no row has a cost basis, the
// whole table is returned.
DayTable _trim_active(const DayTable& table) {
    const auto& cost_basis = table.column("cost_basis");
    for (std::size_t r = 0; r < table.rows(); ++r)
        if (cost_basis[r] != 0.0) return r == 0 ? table : table.slice(r, table.rows());
    return table;
}

const HistorySeries& HistoryData::at(std::string_view kind) const {
    // Linear search over kinds; an unknown kind throws out_of_range naming it.
    for (const auto& [k, series] : kinds)
        if (k == kind) return series;
    throw std::out_of_range("no period kind '" + std::string(kind) + "'");
}

namespace {

std::vector<double> rounded(const PeriodReport& report, std::string_view column, int digits) {
    const auto& source = report.column(column);
    std::vector<double> out;
    out.reserve(source.size());
    // Rounds half to even, so ties go to the even digit.
    for (double v : source) out.push_back(round_half_even(v, digits));
    return out;
}

nlohmann::json code_table(const CodeTable& table) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [k, v] : table) out[k] = v;
    return out;
}

// The eight summary figures of a group, from the last row of its daily table.
struct Summary {
    double value, contribution, return_dollar, return_pct, capital_gains_dollar, capital_gains_pct, income_dollar,
        income_pct;
};

// The table must not be empty: rows() - 1 would wrap around, so callers check empty() first.
Summary summarise(const DayTable& daily) {
    const std::size_t last = daily.rows() - 1;
    auto at = [&](std::string_view column) { return daily.column(column)[last]; };
    const double commitment = at("commitment");
    // A zero commitment divides by 1, so each ratio then equals its amount; e.g. a total return of
    // 20 with commitment 0 gives a return ratio of 20.
    const double divisor = commitment == 0.0 ? 1.0 : commitment;
    const double total_return = at("total_return");
    // Capital gains are realised plus unrealised profit and loss, and income is dividends plus tax
    // credit; each ratio divides its amount by the commitment, e.g. 150 over 1000 gives 0.15.
    const double capital_gains = at("realised_pnl") + at("unrealised_pnl");
    const double income = at("dividends") + at("tax_credit");
    return {round_half_even(at("market_value"), 2),
            round_half_even(commitment, 2),
            round_half_even(total_return, 2),
            round_half_even(total_return / divisor, 4),
            round_half_even(capital_gains, 2),
            round_half_even(capital_gains / divisor, 4),
            round_half_even(income, 2),
            round_half_even(income / divisor, 4)};
}

// Names of the eight figures, in the order of Summary, for the whole portfolio and per exchange.
constexpr std::array<std::string_view, 8> SUMMARY_STEMS{
    "portfolio_total_value",          "portfolio_total_contribution",        "portfolio_total_return_dollar",
    "portfolio_total_return_pct",     "portfolio_total_capital_gains_dollar", "portfolio_total_capital_gains_pct",
    "portfolio_total_income_dollar",  "portfolio_total_income_pct"};

// The order must match SUMMARY_STEMS, since the two are paired by index.
std::array<double, 8> figures(const Summary& s) {
    return {s.value, s.contribution, s.return_dollar, s.return_pct, s.capital_gains_dollar, s.capital_gains_pct,
            s.income_dollar, s.income_pct};
}

// Parallel arrays: values[i] belongs to dates[i].
struct TwrSeries {
    nlohmann::json dates = nlohmann::json::array();
    nlohmann::json values = nlohmann::json::array();
};

// Uses the trimmed table, so the chart starts at the first day with a cost basis.
TwrSeries twr_series(const DayTable& daily) {
    const DayTable active = _trim_active(daily);
    TwrSeries out;
    const auto& twr = active.column("twr");
    for (std::size_t r = 0; r < active.rows(); ++r) {
        out.dates.push_back(iso_day(active.day(r)));
        // The twr ratio becomes a percentage rounded to 4 places, e.g. 0.123456 becomes 12.3456.
        out.values.push_back(json_number(round_half_even(twr[r] * 100.0, 4)));
    }
    return out;
}

// Open positions (holdings > 0), largest market value first, with their weights.
struct Weights {
    nlohmann::json tickers = nlohmann::json::array();
    nlohmann::json weights = nlohmann::json::array();
};

// Each weight is the asset's market value over the sum of all the given assets' values, rounded to
// 4 places; e.g. 600 and 400 give 0.6 and 0.4.
Weights weights_of(std::vector<const Asset*> open) {
    double total = 0.0;
    for (const Asset* a : open) total += a->current_market_value();
    // A missing market value sorts last; ties keep full-symbol order.
    std::stable_sort(open.begin(), open.end(), [](const Asset* a, const Asset* b) {
        const double x = a->current_market_value(), y = b->current_market_value();
        // When both values are missing, neither sorts first, so the stable sort keeps their order.
        if (is_missing(x)) return false;
        if (is_missing(y)) return true;
        return x > y;
    });
    Weights out;
    for (const Asset* a : open) {
        out.tickers.push_back(a->ticker());
        out.weights.push_back(json_number(round_half_even(_safe_div(a->current_market_value(), total), 4)));
    }
    return out;
}

// Copies the group pointers with their codes and sorts them by code; the groups must outlive the
// result.
std::vector<std::pair<std::string, const PortfolioGroup*>> sorted_groups(const ExchangeGroups& groups) {
    std::vector<std::pair<std::string, const PortfolioGroup*>> out;
    for (const auto& [code, group] : groups) out.emplace_back(code, group.get());
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

nlohmann::json currency_codes(const ExchangeGroups& groups) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& [code, group] : sorted_groups(groups)) out.push_back(code);
    return out;
}

template <typename Row>
nlohmann::json rows_of_ticker(const std::vector<Row>& rows, const std::string& ticker) {
    std::vector<const Row*> picked;
    for (const auto& r : rows)
        if (r.ticker == ticker) picked.push_back(&r);
    // Newest first; of one date, the later ledger entry first.
    std::stable_sort(picked.begin(), picked.end(), [](const Row* a, const Row* b) {
        if (a->date != b->date) return a->date > b->date;
        return a->id > b->id;
    });
    nlohmann::json out = nlohmann::json::array();
    for (const Row* r : picked) {
        // The view's ordered form, as a page value (same members and values).
        out.push_back(nlohmann::json::parse(to_json(*r).dump()));
    }
    return out;
}

}  // namespace

HistorySeries _history_series(const PeriodReport& report) {
    HistorySeries s;
    // An empty report yields a series with every vector empty.
    if (report.empty()) return s;
    // Money columns are rounded to 2 places and percentage columns to 4.
    s.labels = report.period;
    s.capital_gains = rounded(report, "period_total_pnl", 2);
    s.income = rounded(report, "period_total_dividends", 2);
    s.total_return = rounded(report, "period_total_return", 2);
    s.capital_gains_pct = rounded(report, "period_total_pnl_pct", 4);
    s.income_pct = rounded(report, "period_total_dividends_pct", 4);
    s.total_return_pct = rounded(report, "period_total_return_pct", 4);
    return s;
}

// Base-currency figures come from base_asset and asset-currency figures from orig_asset; holdings,
// ticker, exchange and name are taken from base_asset.
AssetView _make_asset_dto(const Asset& base_asset, const Asset& orig_asset) {
    // A zero commitment is replaced by 1, so each return ratio of that currency equals its amount.
    const double base_divisor = base_asset.commitment() == 0.0 ? 1.0 : base_asset.commitment();
    const double own_divisor = orig_asset.commitment() == 0.0 ? 1.0 : orig_asset.commitment();
    const DayTable& own_daily = orig_asset.daily_performance_df();
    // The share price is the last close of the asset's own daily table, or MISSING when that table
    // is empty.
    const double last_close = own_daily.empty() ? MISSING : own_daily.column("close")[own_daily.rows() - 1];
    const double holdings = base_asset.holdings();

    AssetView v;
    v.ticker = base_asset.ticker();
    v.exchange = base_asset.exchange();
    v.currency = orig_asset.currency();
    // An asset with an empty name shows its ticker.
    v.name = base_asset.name().empty() ? base_asset.ticker() : base_asset.name();
    // Holdings within 1e-09 of zero are stored as exactly 0.0, e.g. 1e-12 becomes 0, so the pages
    // treat the position as closed.
    v.current_holdings = std::fabs(holdings) < 1e-09 ? 0.0 : holdings;
    v.current_share_price = round_half_even(last_close, 2);
    v.current_value_base_currency = round_half_even(base_asset.current_market_value(), 2);
    v.cost_basis_base_currency = round_half_even(base_asset.current_cost_basis(), 2);
    v.total_return_dollar_base_currency = round_half_even(base_asset.cumulative_total_return(), 2);
    v.total_return_pct_base_currency = round_half_even(_safe_div(base_asset.cumulative_total_return(), base_divisor), 4);
    v.total_capital_gains_dollar_base_currency = round_half_even(base_asset.total_pnl(), 2);
    v.total_capital_gains_pct_base_currency = round_half_even(_safe_div(base_asset.total_pnl(), base_divisor), 4);
    v.total_income_dollar_base_currency = round_half_even(base_asset.total_dividends(), 2);
    v.total_income_pct_base_currency = round_half_even(_safe_div(base_asset.total_dividends(), base_divisor), 4);
    v.current_value_asset_currency = round_half_even(orig_asset.current_market_value(), 2);
    v.cost_basis_asset_currency = round_half_even(orig_asset.current_cost_basis(), 2);
    v.total_return_dollar_asset_currency = round_half_even(orig_asset.cumulative_total_return(), 2);
    v.total_return_pct_asset_currency = round_half_even(_safe_div(orig_asset.cumulative_total_return(), own_divisor), 4);
    v.total_capital_gains_dollar_asset_currency = round_half_even(orig_asset.total_pnl(), 2);
    v.total_capital_gains_pct_asset_currency = round_half_even(_safe_div(orig_asset.total_pnl(), own_divisor), 4);
    v.total_income_dollar_asset_currency = round_half_even(orig_asset.total_dividends(), 2);
    v.total_income_pct_asset_currency = round_half_even(_safe_div(orig_asset.total_dividends(), own_divisor), 4);
    return v;
}

PortfolioParts parts_of(const Portfolio& portfolio) {
    // Dereferences the total group, so the portfolio must have one.
    return {*portfolio.total_group_base_currency(), portfolio.group_by_exchanges(), portfolio.assets_base_currency(),
            portfolio.assets_original_currency()};
}

nlohmann::json json_number(double value) {
    // NaN and infinity become null, since JSON cannot hold them.
    if (!std::isfinite(value)) return nullptr;
    return value;
}

nlohmann::json to_json(const HistorySeries& s) {
    auto list = [](const std::vector<double>& values) {
        nlohmann::json out = nlohmann::json::array();
        for (double v : values) out.push_back(json_number(v));
        return out;
    };
    return {{"labels", s.labels},
            {"capital_gains", list(s.capital_gains)},
            {"income", list(s.income)},
            {"total_return", list(s.total_return)},
            {"capital_gains_pct", list(s.capital_gains_pct)},
            {"income_pct", list(s.income_pct)},
            {"total_return_pct", list(s.total_return_pct)}};
}

nlohmann::json to_json(const HistoryData& history) {
    nlohmann::json out = nlohmann::json::object();
    // One entry per period kind, keyed by the kind's name.
    for (const auto& [kind, series] : history.kinds) out[kind] = to_json(series);
    return out;
}

nlohmann::json to_json(const AssetView& v) {
    return {{"ticker", v.ticker},
            {"exchange", v.exchange},
            {"currency", v.currency},
            {"name", v.name},
            {"current_holdings", json_number(v.current_holdings)},
            {"current_share_price", json_number(v.current_share_price)},
            {"current_value_base_currency", json_number(v.current_value_base_currency)},
            {"cost_basis_base_currency", json_number(v.cost_basis_base_currency)},
            {"total_return_dollar_base_currency", json_number(v.total_return_dollar_base_currency)},
            {"total_return_pct_base_currency", json_number(v.total_return_pct_base_currency)},
            {"total_capital_gains_dollar_base_currency", json_number(v.total_capital_gains_dollar_base_currency)},
            {"total_capital_gains_pct_base_currency", json_number(v.total_capital_gains_pct_base_currency)},
            {"total_income_dollar_base_currency", json_number(v.total_income_dollar_base_currency)},
            {"total_income_pct_base_currency", json_number(v.total_income_pct_base_currency)},
            {"current_value_asset_currency", json_number(v.current_value_asset_currency)},
            {"cost_basis_asset_currency", json_number(v.cost_basis_asset_currency)},
            {"total_return_dollar_asset_currency", json_number(v.total_return_dollar_asset_currency)},
            {"total_return_pct_asset_currency", json_number(v.total_return_pct_asset_currency)},
            {"total_capital_gains_dollar_asset_currency", json_number(v.total_capital_gains_dollar_asset_currency)},
            {"total_capital_gains_pct_asset_currency", json_number(v.total_capital_gains_pct_asset_currency)},
            {"total_income_dollar_asset_currency", json_number(v.total_income_dollar_asset_currency)},
            {"total_income_pct_asset_currency", json_number(v.total_income_pct_asset_currency)}};
}

nlohmann::json portfolio_page_values(const PortfolioParts& parts, const std::string& base_currency) {
    nlohmann::json v = nlohmann::json::object();
    v["base_currency"] = base_currency;

    const DayTable& total = parts.total_group.daily_performance_df();
    // The summary reads the last row, so an empty total table is an error rather than an empty
    // page.
    if (total.empty()) throw std::runtime_error("the portfolio's total group has no days");
    const auto base_figures = figures(summarise(total));
    for (std::size_t i = 0; i < SUMMARY_STEMS.size(); ++i)
        v[std::string(SUMMARY_STEMS[i]) + "_base_currency"] = json_number(base_figures[i]);

    TwrSeries chart = twr_series(total);
    v["portfolioValueBase_dates"] = std::move(chart.dates);
    v["portfolioValueBase_values"] = std::move(chart.values);

    std::vector<const Asset*> open;
    // Only assets with holdings above zero count as open and appear in the weights.
    for (const auto& [symbol, asset] : parts.assets_base)
        if (asset->holdings() > 0.0) open.push_back(asset.get());
    Weights weights = weights_of(std::move(open));
    v["all_asset_tickers"] = std::move(weights.tickers);
    v["asset_weights_base"] = std::move(weights.weights);

    v["portfolio_history_base_data"] = to_json(_build_history_data(parts.total_group));
    v["currencies"] = currency_codes(parts.exchange_groups);

    // Every per-exchange object is created before the loop, so each key exists even when no
    // exchange has figures.
    for (const auto& stem : SUMMARY_STEMS) v[std::string(stem) + "_asset_currencies"] = nlohmann::json::object();
    for (const char* name : {"portfolioValueAsset_dates", "portfolioValueAsset_values",
                             "all_asset_tickers_asset_currencies", "asset_weights_asset",
                             "portfolio_history_asset_currency_data"})
        v[name] = nlohmann::json::object();

    for (const auto& [code, group] : sorted_groups(parts.exchange_groups)) {
        const DayTable& daily = group->daily_performance_df();
        // Exchanges with an empty daily table are skipped, leaving no entry under their code; the
        // pages read that as an exchange without figures.
        if (daily.empty()) continue;
        const auto own_figures = figures(summarise(daily));
        for (std::size_t i = 0; i < SUMMARY_STEMS.size(); ++i)
            v[std::string(SUMMARY_STEMS[i]) + "_asset_currencies"][code] = json_number(own_figures[i]);

        TwrSeries own_chart = twr_series(daily);
        v["portfolioValueAsset_dates"][code] = std::move(own_chart.dates);
        v["portfolioValueAsset_values"][code] = std::move(own_chart.values);

        std::vector<const Asset*> own_open;
        for (const auto& [symbol, asset] : parts.assets_original)
            if (asset->exchange() == code && asset->holdings() > 0.0) own_open.push_back(asset.get());
        Weights own_weights = weights_of(std::move(own_open));
        v["all_asset_tickers_asset_currencies"][code] = std::move(own_weights.tickers);
        v["asset_weights_asset"][code] = std::move(own_weights.weights);

        v["portfolio_history_asset_currency_data"][code] = to_json(_build_history_data(*group));
    }
    return v;
}

nlohmann::json holdings_page_values(const PortfolioParts& parts, const std::string& base_currency) {
    nlohmann::json v = nlohmann::json::object();
    v["base_currency"] = base_currency;
    nlohmann::json assets = nlohmann::json::array();
    for (const auto& [symbol, base_asset] : parts.assets_base)  // the map is in full-symbol order
        assets.push_back(to_json(_make_asset_dto(*base_asset, *parts.assets_original.at(symbol))));
    v["assets"] = std::move(assets);
    v["currencies"] = currency_codes(parts.exchange_groups);
    nlohmann::json contribution = nlohmann::json::object();
    for (const auto& [code, group] : sorted_groups(parts.exchange_groups)) {
        const DayTable& daily = group->daily_performance_df();
        if (daily.empty()) continue;
        // The contribution is the commitment on the group's last day, rounded to 2 places.
        contribution[code] = json_number(round_half_even(daily.column("commitment")[daily.rows() - 1], 2));
    }
    v["portfolio_total_contribution_asset_currencies"] = std::move(contribution);
    v["currency_icon"] = code_table(CURRENCY_ICONS);
    // The same icon table goes in under two names; api_values removes both table forms.
    v["currency_icons"] = code_table(CURRENCY_ICONS);
    v["exchange_currencies"] = code_table(EXCHANGE_CURRENCIES);
    return v;
}

// Returns the first symbol in map order that starts with the ticker and a dot; e.g. "ABC" matches
// "ABC.NZ" but not "ABCD.NZ".
std::optional<std::string> _find_full_symbol(const AssetMap& assets, const std::string& ticker) {
    const std::string prefix = ticker + ".";
    for (const auto& [symbol, asset] : assets)
        if (symbol.compare(0, prefix.size(), prefix) == 0) return symbol;
    return std::nullopt;
}

std::optional<nlohmann::json> holding_detail_values(const PortfolioParts& parts, const std::string& base_currency,
                                                    const std::string& ticker, const std::vector<TradeView>& trades,
                                                    const std::vector<IncomeView>& incomes) {
    const auto symbol = _find_full_symbol(parts.assets_base, ticker);
    // An unknown ticker gives no values at all.
    if (!symbol) return std::nullopt;
    const Asset& base_asset = *parts.assets_base.at(*symbol);
    // at() throws out_of_range when the original-currency map lacks the symbol.
    const Asset& own_asset = *parts.assets_original.at(*symbol);

    nlohmann::json v = nlohmann::json::object();
    v["ticker"] = ticker;
    v["base_currency"] = base_currency;
    v["asset_currency"] = own_asset.currency();
    v["currency_icon"] = lookup(CURRENCY_ICONS, own_asset.currency());
    v["exchange_icon"] = lookup(EXCHANGE_ICONS, base_asset.exchange());
    v["asset"] = to_json(_make_asset_dto(base_asset, own_asset));
    v["trades"] = _ticker_trades(trades, ticker);
    v["incomes"] = _ticker_incomes(incomes, ticker);
    v["asset_history_base_data"] = to_json(_build_history_data(base_asset));
    v["asset_history_asset_data"] = to_json(_build_history_data(own_asset));
    v["exchange_names"] = code_table(EXCHANGE_NAMES);
    v["currency_icons"] = code_table(CURRENCY_ICONS);
    v["currency"] = own_asset.currency();
    return v;
}

nlohmann::json _ticker_trades(const std::vector<TradeView>& trades, const std::string& ticker) {
    return rows_of_ticker(trades, ticker);
}

nlohmann::json _ticker_incomes(const std::vector<IncomeView>& incomes, const std::string& ticker) {
    return rows_of_ticker(incomes, ticker);
}

nlohmann::json api_values(nlohmann::json values) {
    // The icon tables and the exchange names are fixed reference data, not portfolio figures.
    // On the holdings list `currency_icon` is the whole icon table; on the detail page it is
    // one icon text and stays.
    for (const char* table : {"currency_icons", "exchange_names"}) values.erase(table);
    // Removed only when it is an object, so the detail page's single icon text survives.
    if (values.contains("currency_icon") && values["currency_icon"].is_object()) values.erase("currency_icon");
    return values;
}

}  // namespace quillbrook
