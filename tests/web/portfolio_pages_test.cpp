// Figures of the overview and holdings pages on a small ledger worked out by hand.
//
// Base currency USD, four days 30 Jan .. 2 Feb 2024 (d0..d3), USDAUD=X = 2 throughout.
//   AAPL.US  BUY 10 @ 100 on d1; closes 90, 100, 110, 120; income 8 + tax credit 2 on d3
//   MSFT.US  BUY 5 @ 20 on d1, SELL 5 @ 30 on d2 (closed, realised +50); closes 20, 20, 30, 40
//   ABC.US   ADJUSTMENT 3 @ 0 on d1 (nothing committed); closes 10
//   ABC.AX   BUY 100 @ 1 AUD on d2; closes 1, 1, 1, 1.5 AUD (0.5 .. 0.75 USD)
// The same ticker on two exchanges, a closed position and a zero commitment all at once.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "engine/portfolio.h"
#include "web/portfolio_present.h"
#include "web/portfolio_values.h"

namespace quillbrook {
namespace {

using namespace std::chrono;
using nlohmann::json;

// D0 is 30 Jan 2024, so day(1) is 2024-01-31, the first date the return series below keeps.
const Day D0 = sys_days{2024y / January / 30};
Day day(int offset) { return D0 + days{offset}; }

// Builds a trade on day `d`, with the currency taken from the exchange: AUD for AX and USD for
// every other exchange. `day` is set directly and `date` is left empty.
TradeRecord trade(int d, const std::string& ticker, const std::string& exchange, const std::string& type,
                  double quantity, double price) {
    TradeRecord t;
    t.day = day(d);
    t.date = "";
    t.ticker = ticker;
    t.exchange = exchange;
    t.currency = exchange == "AX" ? "AUD" : "USD";
    t.type = type;
    t.quantity = quantity;
    t.price = price;
    return t;
}

// Same currency rule as `trade`; `tax_credit` is the figure later shown as "imputation" and added
// to income, as in AAPL's 8 + 2 = 10.
IncomeRecord income(int d, const std::string& ticker, const std::string& exchange, double amount, double tax_credit) {
    IncomeRecord r;
    r.day = day(d);
    r.ticker = ticker;
    r.exchange = exchange;
    r.currency = exchange == "AX" ? "AUD" : "USD";
    r.amount = amount;
    r.tax_credit = tax_credit;
    return r;
}

// Each column is named by its price key. US symbols use the bare ticker ("AAPL") and other
// exchanges use the full symbol ("ABC.AX"), as small_ledger shows.
DayTable prices(const std::vector<std::pair<std::string, std::vector<double>>>& columns, std::size_t rows = 4) {
    DayTable t(D0, rows);
    for (const auto& [name, values] : columns) t.add_column(name, values);
    return t;
}

// A constant rate of 2 on every row, so AUD figures halve in USD: ABC.AX's 150 AUD becomes 75 USD.
DayTable usd_aud_rate(double rate, std::size_t rows = 4) {
    DayTable t(D0, rows);
    t.add_column("USDAUD=X", std::vector<double>(rows, rate));
    return t;
}

// The third callable prefixes "Name of ", which yields the "Name of AAPL" and "Name of ABC.AX"
// names the holdings tests expect.
NameSource names() {
    return {[] { return std::optional<std::string>(); }, [](const std::string&) {},
            [](const std::string& m) { return "Name of " + m; }};
}

// Every portfolio here uses USD as its base currency and the fixed rate of 2, so only the trades,
// incomes and closes vary between tests.
Portfolio build(std::vector<TradeRecord> trades, std::vector<IncomeRecord> incomes, DayTable closes) {
    return Portfolio(std::move(trades), std::move(incomes), "USD", std::move(closes), usd_aud_rate(2.0), names(),
                     nullptr, 1);
}

// Close columns follow the key convention: "ABC" is the US listing and "ABC.AX" the AX one, so the
// same ticker gets separate prices.
Portfolio small_ledger() {
    return build({trade(1, "AAPL", "US", "BUY", 10, 100), trade(1, "MSFT", "US", "BUY", 5, 20),
                  trade(1, "ABC", "US", "ADJUSTMENT", 3, 0),
                  // The sale's cash pays for the ABC.AX purchase: no new commitment.
                  trade(2, "MSFT", "US", "SELL", 5, 30), trade(2, "ABC", "AX", "BUY", 100, 1)},
                 {income(3, "AAPL", "US", 8, 2)},
                 prices({{"AAPL", {90, 100, 110, 120}},
                         {"MSFT", {20, 20, 30, 40}},
                         {"ABC", {10, 10, 10, 10}},
                         {"ABC.AX", {1, 1, 1, 1.5}}}));
}

json list(std::initializer_list<json> items) { return json(items); }

TEST(SafeDiv, ZeroDivisorGivesZero) {
    struct Case { double a, b, expected; };
    // A zero divisor gives 0, including -0.0, so -7 / -0.0 does not become an infinity.
    for (const Case& c : {Case{6, 3, 2}, Case{-1, 4, -0.25}, Case{5, 0, 0}, Case{0, 0, 0}, Case{-7, -0.0, 0}})
        EXPECT_EQ(_safe_div(c.a, c.b), c.expected) << c.a << " / " << c.b;
}

// Each case gives a cost-basis column and the expected first kept row. The "mark" column holds
// each row's original index, so its front value shows where the trimmed table starts.
TEST(TrimActive, FromFirstNonZeroCostBasis) {
    struct Case {
        const char* what;
        std::vector<double> cost_basis;
        std::size_t first_kept;
        std::size_t rows;
    };
    const double nan = MISSING;
    // Trailing or inner zeros after the first non-zero are kept: {0, 0, 5, 0, 7} keeps rows 2..4,
    // so 3 rows. A NaN is not equal to 0, so it starts the table. An all-zero column keeps every
    // row.
    for (const Case& c : {Case{"starts later", {0, 0, 5, 0, 7}, 2, 3},
                          Case{"starts at once", {1, 0, 0}, 0, 3},
                          Case{"never starts: unchanged", {0, 0, 0}, 0, 3},
                          Case{"a missing cost basis counts as non-zero", {0, nan, 0}, 1, 2},
                          Case{"empty", {}, 0, 0}}) {
        DayTable t(D0, c.cost_basis.size());
        t.add_column("cost_basis", c.cost_basis);
        std::vector<double> marks(c.cost_basis.size());
        for (std::size_t i = 0; i < marks.size(); ++i) marks[i] = static_cast<double>(i);
        t.add_column("mark", marks);
        const DayTable trimmed = _trim_active(t);
        EXPECT_EQ(trimmed.rows(), c.rows) << c.what;
        if (c.rows > 0) {
            EXPECT_EQ(trimmed.first_day(), day(static_cast<int>(c.first_kept))) << c.what;
            EXPECT_EQ(trimmed.column("mark").front(), static_cast<double>(c.first_kept)) << c.what;
        }
    }
}

// Percentages are fractions rounded to four decimals: 315 / 1100 = 0.28636... gives 0.2864.
TEST(OverviewValues, SummaryInBaseCurrency) {
    const Portfolio p = small_ledger();
    const json v = portfolio_page_values(parts_of(p), "USD");
    // Last day: value 1200 + 0 + 30 + 75; contributed 1000 + 100 (the sale pays for ABC.AX);
    // gains realised 50 + unrealised (200 + 30 + 25); income 8 + 2.
    EXPECT_EQ(v["base_currency"], "USD");
    EXPECT_EQ(v["portfolio_total_value_base_currency"], 1305.0);
    EXPECT_EQ(v["portfolio_total_contribution_base_currency"], 1100.0);
    // The total return is the capital gains plus income: 305 + 10 = 315, where 305 = 50 realised +
    // 255 unrealised.
    EXPECT_EQ(v["portfolio_total_return_dollar_base_currency"], 315.0);
    EXPECT_EQ(v["portfolio_total_return_pct_base_currency"], 0.2864);          // 315 / 1100
    EXPECT_EQ(v["portfolio_total_capital_gains_dollar_base_currency"], 305.0);
    EXPECT_EQ(v["portfolio_total_capital_gains_pct_base_currency"], 0.2773);   // 305 / 1100
    EXPECT_EQ(v["portfolio_total_income_dollar_base_currency"], 10.0);
    EXPECT_EQ(v["portfolio_total_income_pct_base_currency"], 0.0091);          // 10 / 1100
}

TEST(OverviewValues, ReturnSeriesStartsAtTheFirstCostBasis) {
    const Portfolio p = small_ledger();
    const json v = portfolio_page_values(parts_of(p), "USD");
    // d0 holds nothing. Daily factors: d1 1130/1100, d2 (1180 + 150)/(1130 + 50), d3 (1305 + 10)/1180.
    EXPECT_EQ(v["portfolioValueBase_dates"], list({"2024-01-31", "2024-02-01", "2024-02-02"}));
    EXPECT_EQ(v["portfolioValueBase_values"], list({2.7273, 15.7858, 29.0325}));
    // AX only from its purchase on d2; US factors d1 1130/1100, d2 (1130 + 150)/1130, d3 (1230 + 10)/1130.
    EXPECT_EQ(v["portfolioValueAsset_dates"]["AX"], list({"2024-02-01", "2024-02-02"}));
    // AX starts at 0 on its purchase day and reaches 150/100 = 1.5, so 50 percent.
    EXPECT_EQ(v["portfolioValueAsset_values"]["AX"], list({0.0, 50.0}));
    EXPECT_EQ(v["portfolioValueAsset_values"]["US"], list({2.7273, 16.3636, 27.6911}));
}

// Weights are shares of the total value 1305, rounded to four decimals: AAPL 1200/1305 = 0.9195,
// ABC.AX 75/1305 = 0.0575 and ABC.US 30/1305 = 0.023. The order follows the full symbols AAPL.US,
// ABC.AX, ABC.US.
TEST(OverviewValues, WeightsOfOpenPositions) {
    const Portfolio p = small_ledger();
    const json v = portfolio_page_values(parts_of(p), "USD");
    // MSFT is closed; ABC appears once per exchange. Total 1305.
    EXPECT_EQ(v["all_asset_tickers"], list({"AAPL", "ABC", "ABC"}));
    EXPECT_EQ(v["asset_weights_base"], list({0.9195, 0.0575, 0.023}));
    EXPECT_EQ(v["all_asset_tickers_asset_currencies"], json({{"AX", {"ABC"}}, {"US", {"AAPL", "ABC"}}}));
    // Within an exchange the divisor is that exchange's own value: 1200/1230 = 0.9756 and 30/1230
    // = 0.0244 for US, and 150/150 for AX.
    EXPECT_EQ(v["asset_weights_asset"], json({{"AX", {1.0}}, {"US", {0.9756, 0.0244}}}));  // of 1230
}

TEST(OverviewValues, PerExchangeSummaryInOwnCurrency) {
    const Portfolio p = small_ledger();
    const json v = portfolio_page_values(parts_of(p), "USD");
    // Exchange keys are listed sorted rather than in the order their trades appear.
    EXPECT_EQ(v["currencies"], list({"AX", "US"}));  // first seen US, then AX: sorted
    struct Case { const char* name; double ax, us; };
    // AX: 100 ABC at 1.5 AUD bought for 100 AUD. US: 1200 + 30, committed 1100, realised 50,
    // unrealised 230, income 10.
    for (const Case& c : {Case{"portfolio_total_value_asset_currencies", 150, 1230},
                          Case{"portfolio_total_contribution_asset_currencies", 100, 1100},
                          Case{"portfolio_total_return_dollar_asset_currencies", 50, 290},
                          Case{"portfolio_total_return_pct_asset_currencies", 0.5, 0.2636},
                          Case{"portfolio_total_capital_gains_dollar_asset_currencies", 50, 280},
                          Case{"portfolio_total_capital_gains_pct_asset_currencies", 0.5, 0.2545},
                          Case{"portfolio_total_income_dollar_asset_currencies", 0, 10},
                          Case{"portfolio_total_income_pct_asset_currencies", 0, 0.0091}}) {
        // Ratios use each exchange's own commitment: AX 50/100 = 0.5, and US 290/1100 = 0.2636 and
        // 280/1100 = 0.2545, where 280 = 50 realised + 230 unrealised.
        EXPECT_EQ(v[c.name], json({{"AX", c.ax}, {"US", c.us}})) << c.name;
    }
}

// The four period kinds appear together, each as the seven parallel lists checked below. The last
// period is always labelled "to date".
TEST(OverviewValues, PeriodHistoryOfTheTotal) {
    const Portfolio p = small_ledger();
    const json h = portfolio_page_values(parts_of(p), "USD")["portfolio_history_base_data"];
    ASSERT_EQ(h.size(), 4u);
    for (const char* kind : {"monthly", "quarterly", "semi-annual", "annual"}) EXPECT_TRUE(h.contains(kind)) << kind;
    // Monthly: January ends on d1 (gains 30 from the ABC adjustment, against the cost basis 1100),
    // February is measured against January's closing value 1130.
    EXPECT_EQ(h["monthly"], json({{"labels", {"2024-01", "to date"}},
                                  {"capital_gains", {30.0, 275.0}},
                                  {"income", {0.0, 10.0}},
                                  {"total_return", {30.0, 285.0}},
                                  {"capital_gains_pct", {0.0273, 0.2434}},
                                  {"income_pct", {0.0, 0.0088}},
                                  {"total_return_pct", {0.0273, 0.2561}}}));
    // One period: the cumulative figures against the cost basis of the last day (1050).
    EXPECT_EQ(h["annual"], json({{"labels", {"to date"}},
                                 {"capital_gains", {305.0}},
                                 {"income", {10.0}},
                                 {"total_return", {315.0}},
                                 {"capital_gains_pct", {0.2905}},
                                 {"income_pct", {0.0095}},
                                 {"total_return_pct", {0.2903}}}));
}

// An empty report still gives every key with an empty array, so templates can rely on all seven
// lists being present.
TEST(OverviewValues, EmptyReportStillHasItsSevenLists) {
    const HistorySeries s = _history_series(PeriodReport{});
    const json j = to_json(s);
    EXPECT_EQ(j, json({{"labels", json::array()}, {"capital_gains", json::array()}, {"income", json::array()},
                       {"total_return", json::array()}, {"capital_gains_pct", json::array()},
                       {"income_pct", json::array()}, {"total_return_pct", json::array()}}));
}

// An exchange group with no trades, incomes or assets is appended by hand to check how empty
// groups are handled.
TEST(OverviewValues, ExchangeGroupWithoutRowsIsListedButHasNoEntries) {
    const Portfolio p = small_ledger();
    ExchangeGroups groups = p.group_by_exchanges();
    groups.emplace_back("TO", std::make_shared<const PortfolioGroup>("TO", std::vector<TradeRecord>{},
                                                                     std::vector<IncomeRecord>{}, AssetMap{}));
    // The parts are built by hand instead of with `parts_of`, so that the extra "TO" group reaches
    // the page values.
    const PortfolioParts parts{*p.total_group_base_currency(), groups, p.assets_base_currency(),
                               p.assets_original_currency()};
    const json v = portfolio_page_values(parts, "USD");
    // "TO" appears in the sorted exchange list, yet each per-exchange map below leaves it out
    // while keeping AX.
    EXPECT_EQ(v["currencies"], list({"AX", "TO", "US"}));
    for (const char* map : {"portfolio_total_value_asset_currencies", "portfolio_total_income_pct_asset_currencies",
                            "portfolioValueAsset_dates", "portfolioValueAsset_values",
                            "all_asset_tickers_asset_currencies", "asset_weights_asset",
                            "portfolio_history_asset_currency_data"}) {
        EXPECT_FALSE(v[map].contains("TO")) << map;
        EXPECT_TRUE(v[map].contains("AX")) << map;
    }
    const json h = holdings_page_values(parts, "USD");
    EXPECT_EQ(h["currencies"], list({"AX", "TO", "US"}));
    // The contribution map likewise has no "TO" entry, although `currencies` lists it.
    EXPECT_EQ(h["portfolio_total_contribution_asset_currencies"], json({{"AX", 100.0}, {"US", 1100.0}}));
    // The overview page still renders a panel for it.
    const json view = present_portfolio(v);
    bool found = false;
    for (const auto& panel : view["panels"])
        if (panel["key"] == "TO") {
            found = true;
            // The panel exists for "TO" but is marked as having no figures, since its maps have no
            // entries.
            EXPECT_EQ(panel["has_figures"], false);
        }
    EXPECT_TRUE(found);
}

// With nothing committed the ratios use the amounts themselves, rather than the 0 that `_safe_div`
// gives for a zero divisor.
TEST(OverviewValues, ZeroCommitmentMakesRatiosEqualTheAmounts) {
    // Only shares received by adjustment at price 0: nothing committed, cost basis 0 throughout.
    const Portfolio p = build({trade(1, "ABC", "US", "ADJUSTMENT", 3, 0)}, {income(2, "ABC", "US", 1.5, 0.25)},
                              prices({{"ABC", {10, 10, 12, 12}}}));
    const json v = portfolio_page_values(parts_of(p), "USD");
    EXPECT_EQ(v["portfolio_total_contribution_base_currency"], 0.0);
    // 3 shares at the last close of 12 give 36, all of it capital gain because the cost basis is
    // 0.
    EXPECT_EQ(v["portfolio_total_value_base_currency"], 36.0);
    EXPECT_EQ(v["portfolio_total_return_dollar_base_currency"], 37.75);  // 36 + 1.5 + 0.25
    // Each percentage equals its amount: total 37.75, capital gains 36 and income 1.5 + 0.25 =
    // 1.75.
    EXPECT_EQ(v["portfolio_total_return_pct_base_currency"], 37.75);
    EXPECT_EQ(v["portfolio_total_capital_gains_pct_base_currency"], 36.0);
    EXPECT_EQ(v["portfolio_total_income_pct_base_currency"], 1.75);
    // The cost basis never leaves 0, so the chart covers every day.
    EXPECT_EQ(v["portfolioValueBase_dates"].size(), 4u);
    const json h = holdings_page_values(parts_of(p), "USD");
    // The AUD/USD split still lists US with a 0 contribution rather than dropping it.
    EXPECT_EQ(h["portfolio_total_contribution_asset_currencies"], json({{"US", 0.0}}));
}

// MSFT was bought for 5 × 20 = 100 and sold for 5 × 30 = 150, so it is closed with +50 realised.
TEST(OverviewValues, AllClosedGivesNoWeightsButTotalsAndChart) {
    const Portfolio p = build({trade(1, "MSFT", "US", "BUY", 5, 20), trade(2, "MSFT", "US", "SELL", 5, 30)}, {},
                              prices({{"MSFT", {20, 20, 30, 40}}}));
    const json v = portfolio_page_values(parts_of(p), "USD");
    EXPECT_EQ(v["all_asset_tickers"], json::array());
    EXPECT_EQ(v["asset_weights_base"], json::array());
    EXPECT_EQ(v["portfolio_total_return_dollar_base_currency"], 50.0);
    // The series starts on d1, the day of the purchase. It reads 50 percent from d2 and stays
    // there on d3, because nothing is held when the close moves to 40.
    EXPECT_EQ(v["portfolioValueBase_values"], list({0.0, 50.0, 50.0}));
}

// Floating-point rounding leaves holdings just above zero, so XYZ counts as open.
TEST(OverviewValues, TinyPositiveRemainderIsOpenButShowsZeroHoldings) {
    // 0.1 + 0.2 - 0.3 leaves about 5.6e-17 shares.
    const Portfolio p = build({trade(1, "XYZ", "US", "BUY", 0.1, 10), trade(1, "XYZ", "US", "BUY", 0.2, 10),
                               trade(2, "XYZ", "US", "SELL", 0.3, 10), trade(1, "AAPL", "US", "BUY", 1, 100)},
                              {}, prices({{"XYZ", {10, 10, 10, 10}}, {"AAPL", {100, 100, 100, 100}}}));
    ASSERT_GT(p.assets_base_currency().at("XYZ.US")->holdings(), 0.0);
    const json v = portfolio_page_values(parts_of(p), "USD");
    EXPECT_EQ(v["all_asset_tickers"], list({"AAPL", "XYZ"}));
    // XYZ is worth about 5.6e-16 against AAPL's 100, so the rounded weights are 1.0 and 0.0.
    EXPECT_EQ(v["asset_weights_base"], list({1.0, 0.0}));
    const json h = holdings_page_values(parts_of(p), "USD");
    EXPECT_EQ(h["assets"][1]["ticker"], "XYZ");
    // The displayed holdings are rounded too, so the tiny remainder shows as 0.
    EXPECT_EQ(h["assets"][1]["current_holdings"], 0.0);
}

// Every asset is listed, closed MSFT included, in full-symbol order: ABC.AX sorts before ABC.US.
TEST(HoldingsValues, EveryAssetInFullSymbolOrder) {
    const Portfolio p = small_ledger();
    const json v = holdings_page_values(parts_of(p), "USD");
    EXPECT_EQ(v["base_currency"], "USD");
    EXPECT_EQ(v["currencies"], list({"AX", "US"}));
    EXPECT_EQ(v["portfolio_total_contribution_asset_currencies"], json({{"AX", 100.0}, {"US", 1100.0}}));
    ASSERT_EQ(v["assets"].size(), 4u);
    std::vector<std::string> order;
    for (const auto& a : v["assets"]) order.push_back(a["ticker"].get<std::string>() + "." + a["exchange"].get<std::string>());
    EXPECT_EQ(order, (std::vector<std::string>{"AAPL.US", "ABC.AX", "ABC.US", "MSFT.US"}));
    // In the holdings values `currency_icon` holds the same table as `currency_icons`.
    EXPECT_EQ(v["currency_icon"], v["currency_icons"]);
    EXPECT_EQ(v["exchange_currencies"]["AX"], "AUD");
}

// AAPL: 10 shares × 120 = 1200 against 1000 committed, so gains are 200 and 0.2. Income is 8 + 2 =
// 10 and 0.01, and the total is 210 and 0.21. Base and asset figures match because AAPL is in USD.
TEST(HoldingsValues, AssetViewsWorkedByHand) {
    const Portfolio p = small_ledger();
    const json assets = holdings_page_values(parts_of(p), "USD")["assets"];
    struct Case {
        std::size_t index;
        json expected;
    };
    const std::vector<Case> cases = {
        {0, {{"ticker", "AAPL"}, {"exchange", "US"}, {"currency", "USD"}, {"name", "Name of AAPL"},
             {"current_holdings", 10.0}, {"current_share_price", 120.0},
             {"current_value_base_currency", 1200.0}, {"cost_basis_base_currency", 1000.0},
             {"total_return_dollar_base_currency", 210.0}, {"total_return_pct_base_currency", 0.21},
             {"total_capital_gains_dollar_base_currency", 200.0}, {"total_capital_gains_pct_base_currency", 0.2},
             {"total_income_dollar_base_currency", 10.0}, {"total_income_pct_base_currency", 0.01},
             {"current_value_asset_currency", 1200.0}, {"cost_basis_asset_currency", 1000.0},
             {"total_return_dollar_asset_currency", 210.0}, {"total_return_pct_asset_currency", 0.21},
             {"total_capital_gains_dollar_asset_currency", 200.0}, {"total_capital_gains_pct_asset_currency", 0.2},
             {"total_income_dollar_asset_currency", 10.0}, {"total_income_pct_asset_currency", 0.01}}},
        // Half the AUD figures in USD; the price stays in AUD.
        {1, {{"ticker", "ABC"}, {"exchange", "AX"}, {"currency", "AUD"}, {"name", "Name of ABC.AX"},
             {"current_holdings", 100.0}, {"current_share_price", 1.5},
             {"current_value_base_currency", 75.0}, {"cost_basis_base_currency", 50.0},
             {"total_return_dollar_base_currency", 25.0}, {"total_return_pct_base_currency", 0.5},
             {"total_capital_gains_dollar_base_currency", 25.0}, {"total_capital_gains_pct_base_currency", 0.5},
             {"total_income_dollar_base_currency", 0.0}, {"total_income_pct_base_currency", 0.0},
             {"current_value_asset_currency", 150.0}, {"cost_basis_asset_currency", 100.0},
             {"total_return_dollar_asset_currency", 50.0}, {"total_return_pct_asset_currency", 0.5},
             {"total_capital_gains_dollar_asset_currency", 50.0}, {"total_capital_gains_pct_asset_currency", 0.5},
             {"total_income_dollar_asset_currency", 0.0}, {"total_income_pct_asset_currency", 0.0}}},
        // Nothing committed: divisor 1, ratios equal the amounts.
        {2, {{"ticker", "ABC"}, {"exchange", "US"}, {"currency", "USD"}, {"name", "Name of ABC"},
             {"current_holdings", 3.0}, {"current_share_price", 10.0},
             {"current_value_base_currency", 30.0}, {"cost_basis_base_currency", 0.0},
             {"total_return_dollar_base_currency", 30.0}, {"total_return_pct_base_currency", 30.0},
             {"total_capital_gains_dollar_base_currency", 30.0}, {"total_capital_gains_pct_base_currency", 30.0},
             {"total_income_dollar_base_currency", 0.0}, {"total_income_pct_base_currency", 0.0},
             {"current_value_asset_currency", 30.0}, {"cost_basis_asset_currency", 0.0},
             {"total_return_dollar_asset_currency", 30.0}, {"total_return_pct_asset_currency", 30.0},
             {"total_capital_gains_dollar_asset_currency", 30.0}, {"total_capital_gains_pct_asset_currency", 30.0},
             {"total_income_dollar_asset_currency", 0.0}, {"total_income_pct_asset_currency", 0.0}}},
        // Closed: still listed, realised 50 on a commitment of 100.
        {3, {{"ticker", "MSFT"}, {"exchange", "US"}, {"currency", "USD"}, {"name", "Name of MSFT"},
             {"current_holdings", 0.0}, {"current_share_price", 40.0},
             {"current_value_base_currency", 0.0}, {"cost_basis_base_currency", 0.0},
             {"total_return_dollar_base_currency", 50.0}, {"total_return_pct_base_currency", 0.5},
             {"total_capital_gains_dollar_base_currency", 50.0}, {"total_capital_gains_pct_base_currency", 0.5},
             {"total_income_dollar_base_currency", 0.0}, {"total_income_pct_base_currency", 0.0},
             {"current_value_asset_currency", 0.0}, {"cost_basis_asset_currency", 0.0},
             {"total_return_dollar_asset_currency", 50.0}, {"total_return_pct_asset_currency", 0.5},
             {"total_capital_gains_dollar_asset_currency", 50.0}, {"total_capital_gains_pct_asset_currency", 0.5},
             {"total_income_dollar_asset_currency", 0.0}, {"total_income_pct_asset_currency", 0.0}}},
    };
    // The "name" values show the lookup key: the bare ticker for US and the full symbol for AX.
    for (const Case& c : cases) EXPECT_EQ(assets[c.index], c.expected) << c.expected["ticker"];
}

// An asset with an empty name falls back to its ticker. A missing last close gives a NaN price,
// which JSON writes as null.
TEST(HoldingsValues, AssetViewNameAndMissingPrice) {
    // An asset with no name and no close on its last day.
    const Asset base("ZZZ", "US", "", "USD", {trade(0, "ZZZ", "US", "BUY", 2, 5)}, {},
                     CloseSeries{D0, {5, MISSING}});
    // The same asset is passed for both views, because only the name and price handling is under
    // test.
    const AssetView view = _make_asset_dto(base, base);
    EXPECT_EQ(view.name, "ZZZ");
    EXPECT_TRUE(std::isnan(view.current_share_price));
    const json j = to_json(view);
    EXPECT_TRUE(j["current_share_price"].is_null());
    EXPECT_TRUE(j["current_value_base_currency"].is_null());
    // The presented price for a null value is the dash that `format_money` also gives for null.
    EXPECT_EQ(present_holdings(json{{"base_currency", "USD"}, {"assets", {j}}, {"currencies", json::array()},
                                    {"portfolio_total_contribution_asset_currencies", json::object()}})["rows"][0]["price"],
              "\u2014");
}

TradeView trade_row(std::int64_t id, const std::string& date, const std::string& ticker, const std::string& exchange) {
    TradeView t;
    t.id = id;
    t.date = date;
    t.ticker = ticker;
    t.exchange = exchange;
    t.type = "BUY";
    return t;
}
IncomeView income_row(std::int64_t id, const std::string& date, const std::string& ticker, const std::string& exchange) {
    IncomeView i;
    i.id = id;
    i.date = date;
    i.ticker = ticker;
    i.exchange = exchange;
    i.tax_credit = 0.5;
    return i;
}

// Trades and incomes are filtered by ticker alone, across every exchange, so ABCD and AAPL rows
// drop out while both ABC listings stay.
TEST(HoldingDetailValues, OneAssetWithTheTickersRecordsOfEveryExchange) {
    const Portfolio p = small_ledger();
    const std::vector<TradeView> trades = {trade_row(1, "2024-01-31", "ABC", "US"), trade_row(2, "2024-02-01", "ABC", "AX"),
                                           trade_row(3, "2024-01-31", "AAPL", "US"), trade_row(4, "2024-02-05", "ABC", "AX"),
                                           trade_row(5, "2024-01-31", "ABCD", "US")};
    const std::vector<IncomeView> incomes = {income_row(1, "2024-01-31", "ABC", "US"),
                                             income_row(2, "2024-02-02", "AAPL", "US")};
    const auto v = holding_detail_values(parts_of(p), "USD", "ABC", trades, incomes);
    ASSERT_TRUE(v);
    // The first full symbol in map order: ABC.AX before ABC.US.
    EXPECT_EQ((*v)["ticker"], "ABC");
    EXPECT_EQ((*v)["asset"]["exchange"], "AX");
    EXPECT_EQ((*v)["asset_currency"], "AUD");
    EXPECT_EQ((*v)["currency"], "AUD");
    EXPECT_EQ((*v)["currency_icon"], "\U0001F1E6\U0001F1FA");
    EXPECT_EQ((*v)["exchange_icon"], "\U0001F1E6\U0001F1FA");
    std::vector<std::int64_t> trade_ids, income_ids;
    for (const auto& t : (*v)["trades"]) trade_ids.push_back(t["id"].get<std::int64_t>());
    for (const auto& i : (*v)["incomes"]) income_ids.push_back(i["id"].get<std::int64_t>());
    // Matching trades come newest first: 4 on 02-05, 2 on 02-01, then 1 on 01-31.
    EXPECT_EQ(trade_ids, (std::vector<std::int64_t>{4, 2, 1}));
    EXPECT_EQ(income_ids, (std::vector<std::int64_t>{1}));
    // The income row's `tax_credit` of 0.5 appears under "imputation".
    EXPECT_EQ((*v)["incomes"][0]["imputation"], 0.5);
    // The asset's own history in AUD is twice the USD one.
    EXPECT_EQ((*v)["asset_history_base_data"]["annual"]["capital_gains"], list({25.0}));
    EXPECT_EQ((*v)["asset_history_asset_data"]["annual"]["capital_gains"], list({50.0}));
    // ABC.AX gets its first cost basis on d2, in February, so its monthly history has only the "to
    // date" period.
    EXPECT_EQ((*v)["asset_history_asset_data"]["monthly"]["labels"], list({"to date"}));
}

// Only an exact, case-sensitive match with the part before the dot selects an asset. Prefixes,
// longer tickers, full symbols and empty input all give no value.
TEST(HoldingDetailValues, TickerMustMatchTheWholePartBeforeTheDot) {
    const Portfolio p = small_ledger();
    for (const char* ticker : {"AB", "ABCD", "abc", "ABC.AX", "", "."})
        EXPECT_FALSE(holding_detail_values(parts_of(p), "USD", ticker, {}, {})) << ticker;
    EXPECT_TRUE(holding_detail_values(parts_of(p), "USD", "MSFT", {}, {}));
}

// `api_values` removes fixed lookup tables. A single icon picked for the shown asset is a value,
// so the detail keeps its `currency_icon`.
TEST(ApiValues, DropsOnlyTheFixedTables) {
    const Portfolio p = small_ledger();
    const json list_values = api_values(holdings_page_values(parts_of(p), "USD"));
    EXPECT_FALSE(list_values.contains("currency_icon"));
    EXPECT_FALSE(list_values.contains("currency_icons"));
    EXPECT_TRUE(list_values.contains("exchange_currencies"));
    EXPECT_TRUE(list_values.contains("assets"));
    const json detail = api_values(*holding_detail_values(parts_of(p), "USD", "AAPL", {}, {}));
    EXPECT_FALSE(detail.contains("exchange_names"));
    EXPECT_FALSE(detail.contains("currency_icons"));
    // AAPL trades on US, so its detail icon differs from ABC.AX's.
    EXPECT_EQ(detail["currency_icon"], "\U0001F1FA\U0001F1F8");
}

// Money has two decimals and thousands separators, and 999.996 rounds up to 1,000.00. Percentages
// multiply by 100 and mark positives with "+". Tone follows the raw sign, so -0.00001 is
// "negative" while its money and percent show 0.00 with no sign. Null gives the dash and no tone.
TEST(Formatting, MoneyPercentQuantityAndTone) {
    struct Case { json value; std::string money, pct, quantity, tone; };
    const std::vector<Case> cases = {
        {1234567.891, "1,234,567.89", "+123,456,789.10%", "1,234,567.891", "positive"},
        {-0.5, "-0.50", "-50.00%", "-0.5", "negative"},
        {0.0, "0.00", "0.00%", "0", ""},
        {-0.001, "0.00", "-0.10%", "-0.001", "negative"},
        {-0.00001, "0.00", "0.00%", "-0.00001", "negative"},
        {999.996, "1,000.00", "+99,999.60%", "999.996", "positive"},
        {nullptr, "\u2014", "\u2014", "\u2014", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_money(c.value), c.money) << c.value;
        EXPECT_EQ(format_pct(c.value), c.pct) << c.value;
        EXPECT_EQ(format_quantity(c.value), c.quantity) << c.value;
        EXPECT_EQ(tone(c.value), c.tone) << c.value;
    }
}

}  // namespace
}  // namespace quillbrook
