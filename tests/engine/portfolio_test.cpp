/*
 * Tests how Portfolio turns trade and income records, together with price and FX day tables, into
 * converted records, per-asset results in base and original currency, exchange groups and a saved
 * name file. The helpers build records relative to a fixed first day and build tables of constant
 * columns. A Names object supplies three callables that read, write and look up instrument names,
 * and build passes them to the constructor. The tests cover FX choice and fallback, close
 * conversion with filled rates, group order, name caching, failures that abort the whole build,
 * and progress reports for different worker counts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include "engine/portfolio.h"

namespace quillbrook {
namespace {

using namespace std::chrono;

// Day 0 of every table here is 2024-01-01, so day(4) is 2024-01-05, the date named in the
// missing-pair message below.
const Day D0 = sys_days{2024y / January / 1};

Day day(int offset) { return D0 + days{offset}; }

// Builds one trade on day d; leaving fx empty makes the portfolio take the rate from the FX table,
// and type defaults to a purchase.
TradeRecord trade(int d, const std::string& ticker, const std::string& exchange, const std::string& currency,
                  double quantity, double price, double fees = 0.0, std::optional<double> fx = std::nullopt,
                  const std::string& type = "BUY") {
    TradeRecord t;
    t.day = day(d);
    t.ticker = ticker;
    t.exchange = exchange;
    t.currency = currency;
    t.type = type;
    t.quantity = quantity;
    t.price = price;
    t.fees = fees;
    t.fx = fx;
    return t;
}

IncomeRecord income(int d, const std::string& ticker, const std::string& exchange, const std::string& currency,
                    double amount, double tax_credit, double fees) {
    IncomeRecord r;
    r.day = day(d);
    r.ticker = ticker;
    r.exchange = exchange;
    r.currency = currency;
    r.amount = amount;
    r.tax_credit = tax_credit;
    r.fees = fees;
    return r;
}

// A day table over `rows` days from D0 with the given constant or per-day columns.
DayTable table(std::size_t rows, const std::vector<std::pair<std::string, std::vector<double>>>& columns) {
    DayTable t(D0, rows);
    for (const auto& [name, values] : columns) t.add_column(name, values);
    return t;
}

std::vector<double> constant(std::size_t rows, double v) { return std::vector<double>(rows, v); }

// file holds the saved name file's text, with an empty optional meaning no file; lookups records
// every symbol that was asked for.
struct Names {
    std::optional<std::string> file;
    std::vector<std::string> lookups;
    std::mutex mutex;
    // The three callables capture this, so the Names object must outlive any Portfolio built from
    // it. Lookup locks the mutex because with several workers it can be called from more than one
    // thread, and it answers "Name of " plus the symbol.
    NameSource source() {
        return {[this] { return file; },
                [this](const std::string& text) { file = text; },
                [this](const std::string& m) {
                    std::lock_guard lock(mutex);
                    lookups.push_back(m);
                    return "Name of " + m;
                }};
    }
};

// Passes workers through unchanged and gives no progress callback.
Portfolio build(std::vector<TradeRecord> trades, std::vector<IncomeRecord> incomes, const std::string& base,
                DayTable prices, DayTable fx, Names& names, unsigned workers = 0) {
    return Portfolio(std::move(trades), std::move(incomes), base, std::move(prices), std::move(fx), names.source(),
                     nullptr, workers);
}

TEST(PortfolioConversion, TradesAndIncomesIntoBaseCurrency) {
    Names names;
    const std::size_t n = 10;
    auto fx = table(n, {{"AUDUSD=X", constant(n, 0.64)}});
    fx.column("AUDUSD=X")[3] = 0.5;
    auto prices = table(n, {{"AAPL", constant(n, 150.0)}});
    // With base AUD and AUDUSD=X at 0.64, a price of 100 USD becomes 100 / 0.64 = 156.25 and fees
    // of 10 become 15.625. A positive fx on the trade replaces the table rate, while zero or
    // negative falls back to the table. Day 20 lies past the ten rows, so price and fees come out
    // NaN but quantity is kept.
    Portfolio p = build({trade(0, "AAPL", "US", "USD", 1, 100, 10),                // rate of the day
                         trade(1, "AAPL", "US", "USD", 1, 100, 10, 0.65),          // own fx wins
                         trade(2, "AAPL", "US", "USD", 1, 100, 10, 0.0),           // zero: the pair
                         trade(2, "AAPL", "US", "USD", 1, 100, 10, -1.0),          // negative: the pair
                         trade(20, "AAPL", "US", "USD", 1, 100, 10)},              // after the last day
                        {income(3, "AAPL", "US", "USD", 10, 2, 1)}, "AUD", prices, fx, names);
    const auto& tb = p.trades_base();
    EXPECT_DOUBLE_EQ(tb[0].price, 156.25);
    EXPECT_DOUBLE_EQ(tb[0].fees, 15.625);
    EXPECT_DOUBLE_EQ(tb[1].price, 100 / 0.65);
    EXPECT_DOUBLE_EQ(tb[2].price, 156.25);
    EXPECT_DOUBLE_EQ(tb[3].price, 156.25);
    EXPECT_TRUE(std::isnan(tb[4].price));
    EXPECT_TRUE(std::isnan(tb[4].fees));
    EXPECT_EQ(tb[4].quantity, 1.0);
    const auto& ib = p.dividends_base();
    // The income is on day 3, where the rate was set to 0.5, so 10, 2 and 1 double to 20, 4 and 2.
    EXPECT_DOUBLE_EQ(ib[0].amount, 20);
    EXPECT_DOUBLE_EQ(ib[0].tax_credit, 4);
    EXPECT_DOUBLE_EQ(ib[0].fees, 2);
    // Own-currency rows are untouched.
    EXPECT_EQ(p.trades()[0].price, 100);
    EXPECT_EQ(p.dividends()[0].amount, 10);
}

TEST(PortfolioConversion, CurrencyWithoutPairFailsWithMessage) {
    Names names;
    auto prices = table(5, {{"SAP", constant(5, 1.0)}});
    auto fx = table(5, {{"AUDUSD=X", constant(5, 0.64)}});
    try {
        // Only AUDUSD=X exists, so a EUR trade needs AUDEUR=X (base plus trade currency plus "=X")
        // and the build throws.
        build({trade(4, "SAP", "US", "EUR", 1, 100)}, {}, "AUD", prices, fx, names);
        FAIL() << "expected the build to fail";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "No FX rate for AUDEUR=X on 2024-01-05 00:00:00: neither 'fx' column nor historical "
                               "data available");
    }
}

TEST(PortfolioAssets, BaseCurrencyOnlyGivesEqualAssets) {
    Names names;
    const std::size_t n = 30;
    auto prices = table(n, {{"BHP.AX", constant(n, 40.0)}, {"CBA.AX", constant(n, 100.0)}});
    Portfolio p = build({trade(0, "BHP", "AX", "AUD", 10, 38, 5), trade(5, "CBA", "AX", "AUD", 3, 95, 5),
                         trade(9, "BHP", "AX", "AUD", 4, 41, 5, std::nullopt, "SELL")},
                        {income(12, "BHP", "AX", "AUD", 20, 5, 0)}, "AUD", prices, DayTable(D0, n), names);
    ASSERT_EQ(p.assets_base_currency().size(), 2u);
    for (const auto& [symbol, base] : p.assets_base_currency()) {
        const auto& own = p.assets_original_currency().at(symbol);
        // With no conversion, base and original results must be exactly equal, not just close.
        EXPECT_EQ(base->current_market_value(), own->current_market_value()) << symbol;
        EXPECT_EQ(base->total_pnl(), own->total_pnl()) << symbol;
        EXPECT_EQ(base->currency(), "AUD");
    }
    EXPECT_EQ(p.assets_base_currency().at("BHP.AX")->name(), "Name of BHP.AX");
}

TEST(PortfolioAssets, ClosesConvertedWithFirstTradeCurrencyAndFilledRates) {
    Names names;
    const std::size_t n = 8;
    // The pair is first quoted on day 3 and misses day 5.
    std::vector<double> rate = {NAN, NAN, NAN, 0.9, 0.8, NAN, 0.5, 0.5};
    auto prices = table(n, {{"SHOP.TO", constant(n, 72.0)}});
    auto fx = table(n, {{"AUDCAD=X", rate}, {"AUDUSD=X", constant(n, 0.1)}});
    // The asset takes its currency from its first trade (CAD), even though a later trade is in
    // USD.
    Portfolio p = build({trade(0, "SHOP", "TO", "CAD", 1, 70, 0, 1.0), trade(4, "SHOP", "TO", "USD", 1, 70, 0, 1.0)},
                        {}, "AUD", prices, fx, names);
    const auto& asset = p.assets_base_currency().at("SHOP.TO");
    EXPECT_EQ(asset->currency(), "CAD");
    const auto& close = asset->daily_performance_df().column("close");
    // The 72 CAD closes are divided by the filled AUDCAD rate. Days 0 to 2 take the first quote,
    // 0.9, as does day 3, giving 72 / 0.9 = 80. Day 4 gives 90 at 0.8, and day 5 keeps 0.8. Days 6
    // and 7 give 72 / 0.5 = 144.
    const std::vector<double> expected = {80, 80, 80, 80, 90, 90, 144, 144};
    ASSERT_EQ(close.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_DOUBLE_EQ(close[i], expected[i]) << "day " << i;
    EXPECT_DOUBLE_EQ(p.assets_original_currency().at("SHOP.TO")->daily_performance_df().column("close")[0], 72.0);
}

TEST(PortfolioGroups, ExchangesInOrderOfFirstTradeAndIncomesWithoutTrades) {
    Names names;
    const std::size_t n = 10;
    auto prices = table(n, {{"AAPL", constant(n, 100.0)}, {"BHP.AX", constant(n, 40.0)}});
    auto fx = table(n, {{"AUDUSD=X", constant(n, 0.5)}});
    // BHP on AX trades on day 0 and AAPL on US on day 2, so AX comes first among the groups; CSL
    // has only an income.
    Portfolio p = build({trade(0, "BHP", "AX", "AUD", 10, 40), trade(2, "AAPL", "US", "USD", 1, 100)},
                        {income(3, "CSL", "AX", "AUD", 7, 0, 0), income(4, "BHP", "AX", "AUD", 5, 0, 0)}, "AUD", prices,
                        fx, names);
    ASSERT_EQ(p.group_by_exchanges().size(), 2u);
    EXPECT_EQ(p.group_by_exchanges()[0].first, "AX");
    EXPECT_EQ(p.group_by_exchanges()[1].first, "US");
    EXPECT_EQ(p.total_group_base_currency()->group_name(), "Total");
    // The AX group holds both AX incomes, CSL's included, even though CSL has no asset.
    EXPECT_EQ(p.group_by_exchanges()[0].second->dividends().size(), 2u);
    EXPECT_EQ(p.group_by_exchanges()[1].second->assets().size(), 1u);
    // The income of an instrument never traded is among the total's records, though in no asset.
    EXPECT_EQ(p.total_group_base_currency()->dividends().size(), 2u);
    // The daily dividends column ends at 5, which is BHP's income alone, so CSL's 7 is in the
    // records but not in the daily figures.
    EXPECT_DOUBLE_EQ(p.total_group_base_currency()->daily_performance_df().column("dividends").back(), 5.0);
}

TEST(PortfolioNames, StoredUnderMarketSymbolsAndLookedUpOnce) {
    Names names;
    // Valid JSON that is not an object; the build still succeeds and overwrites it with the names
    // it finds.
    names.file = "[\"not\", \"an object\"]";
    const std::size_t n = 5;
    auto prices = table(n, {{"AAPL", constant(n, 100.0)}, {"BHP.AX", constant(n, 40.0)}});
    auto fx = table(n, {{"AUDUSD=X", constant(n, 0.5)}});
    std::vector<TradeRecord> trades = {trade(0, "AAPL", "US", "USD", 1, 100), trade(1, "BHP", "AX", "AUD", 1, 40)};
    build(trades, {}, "AUD", prices, fx, names, 1);
    // US symbols are stored bare and the others as ticker.exchange, sorted, in two-space indented
    // JSON.
    EXPECT_EQ(names.file, std::optional<std::string>("{\n  \"AAPL\": \"Name of AAPL\",\n  \"BHP.AX\": \"Name of BHP.AX\"\n}"));
    EXPECT_EQ(names.lookups.size(), 2u);
    // The same Names now holds the file written by the first build, so both names are read from
    // it.
    build(trades, {}, "AUD", prices, fx, names, 1);
    EXPECT_EQ(names.lookups.size(), 2u);  // known names are not looked up again
}

TEST(PortfolioNames, FileFormat) {
    EXPECT_EQ(format_asset_names({}), "{}");
    EXPECT_EQ(format_asset_names({{"b", "Caf\xC3\xA9"}, {"B", "x"}, {"a", "\xF0\x9F\x87\xA6"}}),
              "{\n  \"B\": \"x\",\n  \"a\": \"\\ud83c\\udde6\",\n  \"b\": \"Caf\\u00e9\"\n}");
}

TEST(PortfolioFailures, EachFailsTheWholeBuild) {
    const std::size_t n = 5;
    auto prices = table(n, {{"AAPL", constant(n, 100.0)}});
    auto fx = table(n, {{"AUDUSD=X", constant(n, 0.5)}});
    // Each case names one way the build must fail: the trades to use, the starting name file and
    // whether lookup throws.
    struct Case {
        const char* what;
        std::vector<TradeRecord> trades;
        std::optional<std::string> file;
        bool failing_lookup;
    };
    const std::vector<Case> cases = {
        {"instrument missing from the cache", {trade(0, "MSFT", "US", "USD", 1, 1, 0, 1.0)}, std::nullopt, false},
        {"pair missing for the closes", {trade(0, "AAPL", "US", "CAD", 1, 1, 0, 1.0)}, std::nullopt, false},
        {"ticker with a dot", {trade(0, "BRK.B", "US", "USD", 1, 1, 0, 1.0)}, std::nullopt, false},
        {"name file not JSON", {trade(0, "AAPL", "US", "USD", 1, 1)}, std::string("{oops"), false},
        {"failing lookup", {trade(0, "AAPL", "US", "USD", 1, 1)}, std::nullopt, true},
    };
    for (const auto& c : cases) {
        Names names;
        names.file = c.file;
        NameSource source = names.source();
        if (c.failing_lookup)
            source.lookup = [](const std::string&) -> std::string { throw std::runtime_error("no network"); };
        auto saved_before = names.file;
        EXPECT_ANY_THROW(Portfolio(c.trades, {}, "AUD", prices, fx, source, nullptr, 2)) << c.what;
        // Whatever fails, the write callable must not have run, so the file still holds what it
        // held before.
        EXPECT_EQ(names.file, saved_before) << c.what << ": a failed pass saves no names";
    }
}

TEST(PortfolioPasses, ProgressCountsEveryInstrumentOnAnyWorkerCount) {
    const std::size_t n = 20;
    std::vector<std::pair<std::string, std::vector<double>>> columns;
    std::vector<TradeRecord> trades;
    for (int i = 0; i < 12; ++i) {
        const std::string ticker = "T" + std::to_string(i);
        columns.push_back({ticker + ".AX", constant(n, 10.0 + i)});
        trades.push_back(trade(i, ticker, "AX", "AUD", 1, 10));
    }
    // One worker and three workers must report the same counts.
    for (unsigned workers : {1u, 3u}) {
        Names names;
        std::vector<std::pair<std::string, std::size_t>> seen;
        std::mutex m;
        // Workers call progress, so it locks m before recording, and each call must carry a total
        // of 12.
        Portfolio p(trades, {}, "AUD", table(n, columns), DayTable(D0, n), names.source(),
                    [&](const std::string& label, std::size_t done, std::size_t total) {
                        std::lock_guard lock(m);
                        EXPECT_EQ(total, 12u);
                        seen.emplace_back(label, done);
                    },
                    workers);
        // Two passes of 12 instruments give 24 calls. The 12th call is the base-currency pass
        // reaching 12 and the 24th is the original-currency pass reaching 12, so the base pass
        // finishes first.
        ASSERT_EQ(seen.size(), 24u);
        EXPECT_EQ(seen[11], std::make_pair(std::string("Loading assets (base currency)"), std::size_t{12}));
        EXPECT_EQ(seen[23], std::make_pair(std::string("Loading assets (original currency)"), std::size_t{12}));
        EXPECT_EQ(p.assets_original_currency().size(), 12u);
    }
}

}  // namespace
}  // namespace quillbrook
