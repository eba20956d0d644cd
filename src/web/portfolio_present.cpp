/*
 * Turns the named page values of the overview, holdings list and holding detail pages into
 * template data by copying or embedding those values and adding formatted texts, tone classes and
 * panels. Numbers are formatted by grouping the digits of their absolute value and adding a sign
 * only when the shown digits are not all zero, so tiny negatives never print as "-0.00". Anything
 * that is not a finite JSON number is shown as a dash and gets no tone. member() reads absent
 * keys, and non-object inputs, as null, so rows with missing fields still format.
 */
#include "web/portfolio_present.h"

#include <cmath>
#include <cstdio>
#include <functional>
#include <string_view>

#include "storage/reference.h"
#include "web/http.h"

namespace quillbrook {

namespace {

// Text shown in place of a missing figure.
const std::string DASH = "\u2014";

// False for null, strings and other non-numbers, and for NaN or infinity, which pass is_number but
// fail isfinite.
bool present(const nlohmann::json& v, double& out) {
    if (!v.is_number()) return false;
    out = v.get<double>();
    return std::isfinite(out);
}

// Digits of |x| with `decimals` places, grouped in thousands.
std::string grouped(double x, int decimals) {
    char buf[64];
    // Formats the absolute value, so the digits never carry a sign; callers add it.
    std::snprintf(buf, sizeof buf, "%.*f", decimals, std::fabs(x));
    std::string digits(buf);
    const auto dot = digits.find('.');
    std::string whole = digits.substr(0, dot);
    // With zero decimals there is no dot and the fraction is empty.
    const std::string frac = dot == std::string::npos ? "" : digits.substr(dot);
    std::string out;
    for (std::size_t i = 0; i < whole.size(); ++i) {
        // A comma goes before each digit that has a multiple of three digits after it: for
        // "1234567" (size 7) that is i = 1 and i = 4, giving "1,234,567".
        if (i > 0 && (whole.size() - i) % 3 == 0) out += ',';
        out += whole[i];
    }
    return out + frac;
}

// Negative unless the shown digits are all zero (so -0.001 shows as 0.00, not -0.00).
bool shows_negative(double x, int decimals) { return x < 0 && grouped(x, decimals).find_first_not_of("0.,") != std::string::npos; }

const nlohmann::json& member(const nlohmann::json& obj, const std::string& key) {
    // A function-local static, so the returned reference stays valid after the call.
    static const nlohmann::json null_value;
    if (!obj.is_object()) return null_value;
    auto it = obj.find(key);
    return it == obj.end() ? null_value : *it;
}

// A summary card: label, amount, its ratio and their tones.
nlohmann::json card(const std::string& label, const nlohmann::json& amount, const nlohmann::json& ratio,
                    bool signed_tone) {
    // The amount always gets a text; only signed cards get a tone for it.
    nlohmann::json c = {{"label", label}, {"amount", format_money(amount)}};
    if (signed_tone) c["tone"] = tone(amount);
    // Signed cards always get a percentage line, showing a dash when the ratio is missing;
    // unsigned cards get one only when a ratio is given.
    if (!ratio.is_null() || signed_tone) {
        c["has_pct"] = true;
        c["pct"] = format_pct(ratio);
        c["pct_tone"] = tone(ratio);
    }
    return c;
}

// `figure` maps a value stem to its figure, so one card list serves both the whole portfolio and
// each exchange.
nlohmann::json summary_cards(const std::function<const nlohmann::json&(const std::string&)>& figure) {
    return nlohmann::json::array({
        card("Market value", figure("portfolio_total_value"), nullptr, false),
        card("Capital contributed", figure("portfolio_total_contribution"), nullptr, false),
        card("Total return", figure("portfolio_total_return_dollar"), figure("portfolio_total_return_pct"), true),
        card("Capital gains", figure("portfolio_total_capital_gains_dollar"), figure("portfolio_total_capital_gains_pct"),
             true),
        card("Income", figure("portfolio_total_income_dollar"), figure("portfolio_total_income_pct"), true),
    });
}

std::string exchange_label(const std::string& code) {
    const std::string& name = lookup(EXCHANGE_NAMES, code);
    // An exchange code with an empty looked-up name is shown as the code itself.
    return name.empty() ? code : name;
}

// The figures of an asset in one currency ("base_currency" or "asset_currency" fields).
nlohmann::json asset_figures(const nlohmann::json& a, const std::string& suffix) {
    // The stem and suffix are joined with "_", e.g. "current_value" and "base_currency" give
    // "current_value_base_currency".
    auto f = [&](const std::string& stem) -> const nlohmann::json& { return member(a, stem + "_" + suffix); };
    return {{"value", format_money(f("current_value"))},
            {"cost_basis", format_money(f("cost_basis"))},
            {"return", format_money(f("total_return_dollar"))},
            {"return_tone", tone(f("total_return_dollar"))},
            {"return_pct", format_pct(f("total_return_pct"))},
            {"capital_gains", format_money(f("total_capital_gains_dollar"))},
            {"capital_gains_tone", tone(f("total_capital_gains_dollar"))},
            {"capital_gains_pct", format_pct(f("total_capital_gains_pct"))},
            {"income", format_money(f("total_income_dollar"))},
            {"income_tone", tone(f("total_income_dollar"))},
            {"income_pct", format_pct(f("total_income_pct"))}};
}

nlohmann::json asset_row(const nlohmann::json& a) {
    // nlohmann's get<std::string> throws when the ticker is missing or not a string.
    const std::string ticker = member(a, "ticker").get<std::string>();
    const nlohmann::json& holdings = member(a, "current_holdings");
    return {{"ticker", ticker},
            {"href", "/holdings/" + url_encode_segment(ticker)},
            {"name", member(a, "name")},
            {"exchange", member(a, "exchange")},
            {"exchange_name", exchange_label(member(a, "exchange").get<std::string>())},
            {"currency", member(a, "currency")},
            {"closed", holdings.is_number() && holdings.get<double>() == 0.0},
            {"holdings", format_quantity(holdings)},
            {"price", format_money(member(a, "current_share_price"))},
            {"base", asset_figures(a, "base_currency")},
            {"own", asset_figures(a, "asset_currency")}};
}

}  // namespace

std::string format_money(const nlohmann::json& value) {
    double x;
    if (!present(value, x)) return DASH;
    // Example: -1234.5 gives "-1,234.50"; -0.004 rounds to "0.00" and is shown with no minus.
    return (shows_negative(x, 2) ? "-" : "") + grouped(x, 2);
}

std::string format_pct(const nlohmann::json& ratio) {
    double x;
    if (!present(ratio, x)) return DASH;
    // The ratio becomes a percentage before formatting, e.g. 0.1234 becomes 12.34.
    const double pct = x * 100.0;
    const std::string digits = grouped(pct, 2);
    // A value whose shown digits are all zero gets no sign, e.g. -0.00001 becomes -0.001%, which
    // shows as "0.00%".
    if (digits.find_first_not_of("0.,") == std::string::npos) return digits + "%";
    // Taking the sign from pct is sound here because the all-zero case returned above.
    return (pct < 0 ? "-" : "+") + digits + "%";
}

std::string format_quantity(const nlohmann::json& value) {
    double x;
    if (!present(value, x)) return DASH;
    // Example: 1500.25 gives "1,500.250000"; the trailing zeros are dropped, leaving "1,500.25".
    std::string digits = grouped(x, 6);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    // A whole number loses its dot too, so "3." becomes "3".
    if (!digits.empty() && digits.back() == '.') digits.pop_back();
    return (shows_negative(x, 6) ? "-" : "") + digits;
}

std::string tone(const nlohmann::json& value) {
    double x;
    // A missing value and exactly zero both give an empty tone.
    if (!present(value, x)) return "";
    if (x > 0) return "positive";
    if (x < 0) return "negative";
    return "";
}

nlohmann::json present_portfolio(const nlohmann::json& values) {
    // The chart series and period histories are read by the page script from the embedded
    // JSON; the template only places the texts below.
    nlohmann::json view = nlohmann::json::object();
    view["base_currency"] = values["base_currency"];
    view["currencies"] = values["currencies"];
    // The full value set is embedded for the page script alongside the formatted texts.
    view["page_json"] = json_for_script(values);
    view["page_title"] = "Overview";

    nlohmann::json panels = nlohmann::json::array();
    // The base currency must be a string here; get<std::string> throws otherwise.
    const std::string base = values["base_currency"].get<std::string>();
    // The whole-portfolio panel is always first and is the one that starts active.
    panels.push_back({{"key", "base"},
                      {"label", "All exchanges \u00b7 " + base},
                      {"title", "Whole portfolio"},
                      {"currency", base},
                      {"active", true},
                      {"has_figures", true},
                      {"cards", summary_cards([&](const std::string& stem) -> const nlohmann::json& {
                           return values[stem + "_base_currency"];
                       })}});
    // One panel per currency code, in the order of values["currencies"].
    for (const auto& code_json : values["currencies"]) {
        const std::string code = code_json.get<std::string>();
        // An exchange whose daily table was empty has no entry in the per-exchange figures, so its
        // panel has no figures.
        const bool has = values["portfolio_total_value_asset_currencies"].contains(code);
        // The label falls back to the code when no currency is listed for it; the `currency` field
        // stays empty.
        const std::string currency = lookup(EXCHANGE_CURRENCIES, code);
        nlohmann::json panel = {{"key", code},
                                {"label", exchange_label(code) + " \u00b7 " + (currency.empty() ? code : currency)},
                                {"title", exchange_label(code)},
                                {"currency", currency},
                                {"icon", lookup(EXCHANGE_ICONS, code)},
                                {"active", false},
                                {"has_figures", has}};
        // Panels without figures get no "cards" key, so templates must check has_figures first.
        if (has)
            panel["cards"] = summary_cards([&](const std::string& stem) -> const nlohmann::json& {
                return values[stem + "_asset_currencies"][code];
            });
        panels.push_back(std::move(panel));
    }
    view["panels"] = std::move(panels);
    return view;
}

nlohmann::json present_holdings(const nlohmann::json& values) {
    // The view starts as a full copy of the values, and rows and counts are added to it.
    nlohmann::json view = values;
    view["page_title"] = "Holdings";
    nlohmann::json rows = nlohmann::json::array();
    std::size_t open = 0;
    for (const auto& a : values["assets"]) {
        rows.push_back(asset_row(a));
        // Counting uses the row's own closed flag, so open and closed follow the same
        // zero-holdings rule.
        if (!rows.back()["closed"].get<bool>()) ++open;
    }
    view["rows"] = std::move(rows);
    view["has_rows"] = !values["assets"].empty();
    view["open_count"] = open;
    // For example, five assets with three of them open give two closed.
    view["closed_count"] = values["assets"].size() - open;

    nlohmann::json contributions = nlohmann::json::array();
    for (const auto& code_json : values["currencies"]) {
        const std::string code = code_json.get<std::string>();
        // member() makes an exchange with no contribution entry show a dash instead of failing.
        const nlohmann::json& amount = member(values["portfolio_total_contribution_asset_currencies"], code);
        contributions.push_back({{"code", code},
                                 {"name", exchange_label(code)},
                                 {"icon", lookup(EXCHANGE_ICONS, code)},
                                 {"currency", lookup(EXCHANGE_CURRENCIES, code)},
                                 {"amount", format_money(amount)}});
    }
    view["contributions"] = std::move(contributions);
    return view;
}

nlohmann::json present_holding_detail(const nlohmann::json& values) {
    nlohmann::json view = nlohmann::json::object();
    // Only these six keys are copied; the rest reach the page through page_json.
    for (const char* key : {"ticker", "base_currency", "asset_currency", "currency_icon", "exchange_icon", "currency"})
        view[key] = values[key];
    view["page_json"] = json_for_script(values);
    const nlohmann::json& a = values["asset"];
    view["page_title"] = values["ticker"];
    view["holding"] = asset_row(a);
    view["exchange_name"] = exchange_label(member(a, "exchange").get<std::string>());
    // Compares the JSON values, so both must be present and equal strings to count as the same
    // currency.
    view["same_currency"] = values["base_currency"] == values["asset_currency"];

    nlohmann::json trades = nlohmann::json::array();
    for (const auto& t : values["trades"])
        trades.push_back({{"date", member(t, "date_display")},
                          {"iso_date", member(t, "date")},
                          {"type", member(t, "type")},
                          {"exchange", member(t, "exchange")},
                          {"currency", member(t, "currency")},
                          {"quantity", format_quantity(member(t, "quantity"))},
                          {"price", format_money(member(t, "price"))},
                          {"fees", format_money(member(t, "fees"))},
                          {"note", member(t, "note")}});
    nlohmann::json incomes = nlohmann::json::array();
    for (const auto& i : values["incomes"])
        incomes.push_back({{"date", member(i, "date_display")},
                           {"iso_date", member(i, "date")},
                           {"exchange", member(i, "exchange")},
                           {"currency", member(i, "currency")},
                           {"amount", format_money(member(i, "amount"))},
                           {"imputation", format_money(member(i, "imputation"))},
                           {"fees", format_money(member(i, "fees"))},
                           {"note", member(i, "note")}});
    // Read before the arrays are moved into the view, after which the locals no longer hold the
    // rows.
    view["has_trades"] = !trades.empty();
    view["has_incomes"] = !incomes.empty();
    view["trade_rows"] = std::move(trades);
    view["income_rows"] = std::move(incomes);
    return view;
}

}  // namespace quillbrook
