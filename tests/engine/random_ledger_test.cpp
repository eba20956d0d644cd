// Random ledgers through the engine and through a plain model that follows the rules step by
// step with no shortcut: every lot walked from the oldest, snapshots and daily cash in ordered
// maps, the group's commitment run afresh for every day. The engine skips closed lots, walks
// event days alongside the rows and merges the group's events; the figures must not differ in
// a single bit.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/ledger_flows.h"
#include "engine/portfolio_group.h"
#include "ledger_builders.h"

namespace quillbrook {
namespace {

using testing_support::income;
using testing_support::same;
using testing_support::trade;
using testing_support::ymd;

// Returns 1, -1 or 0; a zero lot or zero remainder gets 0 and so matches neither side.
int sign(double x) { return x > 0 ? 1 : (x < 0 ? -1 : 0); }

// kind 0 is an income and 1 a trade. q is the signed quantity and p the unit price with fees
// folded in. net and tax are the income amounts, and cash is the signed cash flow.
struct ModelEvent {
    Day day;
    int kind;
    double q, p, net, tax, cash;
};

// The daily table of one asset, computed the plain way.
DayTable model_asset_table(std::vector<TradeRecord> trades, std::vector<IncomeRecord> incomes, Day first,
                           const std::vector<double>& close) {
    // Stable sorts keep same-day records in input order, which the engine must match because
    // closing lots depends on order.
    std::stable_sort(trades.begin(), trades.end(), [](auto& a, auto& b) { return a.day < b.day; });
    std::stable_sort(incomes.begin(), incomes.end(), [](auto& a, auto& b) { return a.day < b.day; });
    std::vector<ModelEvent> events;
    for (const auto& t : trades) {
        const double q = t.type == "SELL" ? -t.quantity : t.quantity;
        // Fees raise a buy's unit price and lower a sale's. Buying 2 at 10 with fees 1 gives p
        // 10.5 and cash -21; selling 2 at 10 with fees 1 gives q -2, p 9.5 and cash 19. Only
        // "SELL" negates, so ADJUSTMENT and XFER keep the sign they were given.
        const double p = q > 0 ? t.price + t.fees / std::abs(q) : (q < 0 ? t.price - t.fees / std::abs(q) : t.price);
        events.push_back({t.day, 1, q, p, 0, 0, -q * p});
    }
    // An income's cash is amount less fees; the tax credit is counted but brings no cash.
    for (const auto& i : incomes) events.push_back({i.day, 0, 0, 0, i.amount - i.fees, i.tax_credit, i.amount - i.fees});
    // On a shared day, incomes (kind 0) come before trades.
    std::stable_sort(events.begin(), events.end(),
                     [](auto& a, auto& b) { return a.day != b.day ? a.day < b.day : a.kind < b.kind; });

    struct Lot {
        double q, p;
    };
    // Lots stay in the order they were opened; closed lots remain at zero quantity and are
    // skipped.
    std::vector<Lot> lots;
    double holdings = 0, balance = 0, committed = 0, cost = 0, realised = 0, dividends = 0, credits = 0;
    std::map<Day, std::array<double, 6>> snapshots;
    std::map<Day, double> buy_cost, eod;
    for (const auto& e : events) {
        if (e.kind == 0) {
            dividends += e.net;
            credits += e.tax;
        } else {
            holdings += e.q;
            double remaining = e.q;
            // Closes lots of the opposite sign, oldest first. With a lot of +3 at 10, a sale of 2
            // at p 12 realises 2 × (12 − 10) × 1 = 4, removes 20 of cost and leaves the lot at +1.
            for (auto& lot : lots) {
                if (remaining == 0) break;
                if (lot.q == 0 || sign(lot.q) == sign(remaining)) continue;
                const double closed = std::min(std::abs(remaining), std::abs(lot.q));
                realised += closed * (e.p - lot.p) * sign(lot.q);
                cost -= sign(lot.q) * closed * lot.p;
                if (std::abs(remaining) > std::abs(lot.q)) {
                    remaining += lot.q;
                    lot.q = 0;
                } else {
                    lot.q = lot.q + remaining;
                    remaining = 0;
                }
            }
            // Quantity left over after every opposite lot opens a new lot at this price, which can
            // turn a long position short or the reverse.
            if (remaining != 0) {
                lots.push_back({remaining, e.p});
                cost += remaining * e.p;
            }
        }
        // Incomes and trades with positive cash go to that day's end-of-day returns, and trades
        // with negative cash go to buy cost; a zero-cash trade goes to neither.
        if (e.kind == 0)
            eod[e.day] = eod[e.day] + (e.net + e.tax);
        else if (e.cash < 0)
            buy_cost[e.day] = buy_cost[e.day] + -e.cash;
        else if (e.cash > 0)
            eod[e.day] = eod[e.day] + e.cash;
        balance += e.cash;
        // Commitment is the cash put in beyond what earlier sales and incomes left. From a balance
        // of 0, a buy costing 21 commits 21; a later sale of 19 lifts the balance to 19, and a buy
        // of 10 then draws on it and commits nothing more.
        if (balance < 0) {
            committed += -balance;
            balance = 0;
        }
        // Later events on the same day overwrite earlier ones, so each day keeps the state after
        // its last event.
        snapshots[e.day] = {holdings, committed, cost, realised, dividends, credits};
    }

    const std::size_t n = close.size();
    DayTable t(first, n);
    t.add_column("close", close);
    // Every derived column starts at 0, so with no events the table is the closes plus zeros.
    for (const char* name : {"holdings", "commitment", "cost_basis", "realised_pnl", "dividends", "tax_credit",
                             "market_value", "unrealised_pnl", "total_return", "buy_cost", "eod_returns", "twr"})
        t.add_column(name, 0.0);
    if (events.empty()) return t;
    const char* state[] = {"holdings", "commitment", "cost_basis", "realised_pnl", "dividends", "tax_credit"};
    double growth = 1;
    for (std::size_t r = 0; r < n; ++r) {
        const Day d = t.day(r);
        // upper_bound followed by a step back finds the last snapshot on or before the row's day;
        // rows before the first event keep zeros.
        auto it = snapshots.upper_bound(d);
        if (it != snapshots.begin()) {
            --it;
            for (int c = 0; c < 6; ++c) t.column(state[c])[r] = it->second[c];
        }
        auto& mv = t.column("market_value")[r];
        // A missing close makes market value NaN, and that carries into unrealised P&L and total
        // return.
        mv = close[r] * t.column("holdings")[r];
        t.column("unrealised_pnl")[r] = mv - t.column("cost_basis")[r];
        t.column("total_return")[r] = t.column("realised_pnl")[r] + t.column("unrealised_pnl")[r] +
                                      t.column("dividends")[r] + t.column("tax_credit")[r];
        t.column("buy_cost")[r] = buy_cost.count(d) ? buy_cost[d] : 0.0;
        t.column("eod_returns")[r] = eod.count(d) ? eod[d] : 0.0;
        // Time-weighted return chains daily factors of (value + eod returns) / (previous value +
        // buy cost), counting the first row or a NaN previous value as 0. For example, previous
        // 100, buy 50 and value 160 give 160 / 150. When the denominator is 0 or less, or the
        // numerator is NaN, the factor is 1.
        const double prev = (r == 0 || std::isnan(t.column("market_value")[r - 1])) ? 0 : t.column("market_value")[r - 1];
        const double den = prev + t.column("buy_cost")[r];
        const double num = mv + t.column("eod_returns")[r];
        growth *= 1 + ((den > 0 && !std::isnan(num)) ? num / den - 1 : 0);
        t.column("twr")[r] = growth - 1;
    }
    return t;
}

// Draws ledgers and closes from one seeded generator, so a seed gives the same data as long as the
// calls come in the same order.
class RandomLedger {
public:
    explicit RandomLedger(unsigned seed) : rng_(seed) {}

    double pick(std::initializer_list<double> values) {
        std::uniform_int_distribution<std::size_t> i(0, values.size() - 1);
        return *(values.begin() + i(rng_));
    }
    int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

    std::vector<TradeRecord> trades(const std::string& ticker, Day first, int count) {
        std::vector<TradeRecord> out;
        for (int i = 0; i < count; ++i) {
            // Days run from 4 before first to 64 after it, so some trades fall before the first
            // row and some after the 60th.
            const Day d = first + std::chrono::days{uniform(-4, 64)};
            const int kind = uniform(0, 9);
            // Draws 0–3 give BUY, 4–7 SELL, 8 ADJUSTMENT and 9 XFER; the last two may get a
            // negative quantity.
            const char* type = kind < 4 ? "BUY" : (kind < 8 ? "SELL" : (kind == 8 ? "ADJUSTMENT" : "XFER"));
            // Zero quantity, price and fees are all among the draws, so those edge cases come up.
            double q = pick({0, 0.1, 0.3, 1, 2.5, 3, 7, 10});
            if (std::string(type) == "ADJUSTMENT" || std::string(type) == "XFER") q *= pick({1, -1});
            out.push_back(trade(d, type, q, pick({0, 0.1, 1.05, 3.3, 10, 12.7}), pick({0, 0, 0.5, 1.99, 25}), ticker));
        }
        return out;
    }
    std::vector<IncomeRecord> incomes(const std::string& ticker, Day first, int count) {
        std::vector<IncomeRecord> out;
        for (int i = 0; i < count; ++i)
            out.push_back(income(first + std::chrono::days{uniform(-6, 66)}, pick({0, 0.7, 3, 12.25}),
                                 pick({0, 0.3, 1}), pick({0, 0.1, 5}), ticker));
        return out;
    }
    std::vector<double> closes(std::size_t n) {
        std::vector<double> out(n);
        // One series in four starts with 1 to 10 missing days; every later day is missing with a
        // chance of 1 in 16.
        const int listed = uniform(0, 3) == 0 ? uniform(1, 10) : 0;
        for (std::size_t i = 0; i < n; ++i)
            out[i] = (static_cast<int>(i) < listed || uniform(0, 15) == 0) ? MISSING : pick({0, 0.5, 3.3, 9.99, 11, 13.1});
        return out;
    }

private:
    std::mt19937 rng_;
};

void expect_identical(const DayTable& got, const DayTable& want, unsigned seed) {
    // ASSERT stops at the first differing cell, so a seed reports only one mismatch.
    ASSERT_EQ(got.column_names(), want.column_names()) << "seed " << seed;
    ASSERT_EQ(got.rows(), want.rows());
    for (std::size_t c = 0; c < got.column_count(); ++c)
        for (std::size_t r = 0; r < got.rows(); ++r)
            ASSERT_TRUE(same(got.column_at(c)[r], want.column_at(c)[r]))
                << "seed " << seed << " column " << got.column_names()[c] << " row " << r << ": "
                << got.column_at(c)[r] << " vs " << want.column_at(c)[r];
}

// 60 rows from FIRST cross the year end.
constexpr std::size_t DAYS = 60;
const Day FIRST = ymd(2023, 12, 20);

TEST(RandomLedgers, AssetTablesMatchThePlainModel) {
    for (unsigned seed = 1; seed <= 300; ++seed) {
        RandomLedger gen(seed);
        const auto trades = gen.trades("AAA", FIRST, gen.uniform(0, 40));
        const auto incomes = gen.incomes("AAA", FIRST, gen.uniform(0, 6));
        const auto closes = gen.closes(DAYS);
        const Asset a("AAA", "AX", "A", "AUD", trades, incomes, CloseSeries{FIRST, closes});
        expect_identical(a.daily_performance_df(), model_asset_table(trades, incomes, FIRST, closes), seed);
        // A fatal failure inside the helper only ends that call, so the loop stops here rather
        // than report every later seed.
        if (::testing::Test::HasFatalFailure()) return;
    }
}

TEST(RandomLedgers, GroupTablesMatchThePlainModel) {
    for (unsigned seed = 1; seed <= 100; ++seed) {
        RandomLedger gen(seed);
        std::vector<TradeRecord> trades;
        std::vector<IncomeRecord> incomes;
        AssetMap assets;
        DayTable summed;
        for (const char* ticker : {"AAA", "BBB", "CCC"}) {
            const auto t = gen.trades(ticker, FIRST, gen.uniform(1, 25));
            const auto i = gen.incomes(ticker, FIRST, gen.uniform(0, 4));
            trades.insert(trades.end(), t.begin(), t.end());
            incomes.insert(incomes.end(), i.begin(), i.end());
            auto asset = std::make_shared<const Asset>(std::string(ticker), "AX", "", "AUD", t, i,
                                                       CloseSeries{FIRST, gen.closes(DAYS)});
            // A default DayTable has no rows, so the first asset's table is copied and later ones
            // are added with +=.
            if (summed.rows() == 0)
                summed = asset->daily_performance_df();
            else
                summed += asset->daily_performance_df();
            assets.emplace(std::string(ticker) + ".AX", std::move(asset));
        }
        // Incomes for ZZZ, which has no asset, go into the ledger but not into the summed tables,
        // so the group must leave them out of its daily figures.
        const auto orphans = gen.incomes("ZZZ", FIRST, 2);
        incomes.insert(incomes.end(), orphans.begin(), orphans.end());
        // The ledger in the order it was typed, not by date.
        std::shuffle(trades.begin(), trades.end(), std::mt19937(seed));

        const PortfolioGroup g("Total", trades, incomes, assets);

        // The plain way: every asset's whole table added up (map order), commitment afresh per day.
        for (std::size_t r = 0; r < summed.rows(); ++r)
            summed.column("commitment")[r] = g.compute_total_commitment_on_date(summed.day(r));
        // close and holdings are dropped because the group table has no such columns.
        summed.remove_column("close");
        summed.remove_column("holdings");
        std::vector<double> growth(summed.rows());
        double g_running = 1;
        // TWR is rebuilt from the summed market value, buy cost and returns with the same formula
        // as the asset model; those two input columns are then dropped.
        for (std::size_t r = 0; r < summed.rows(); ++r) {
            const auto& mv = summed.column("market_value");
            const double prev = (r == 0 || std::isnan(mv[r - 1])) ? 0 : mv[r - 1];
            const double den = prev + summed.column("buy_cost")[r];
            const double num = mv[r] + summed.column("eod_returns")[r];
            g_running *= 1 + ((den > 0 && !std::isnan(num)) ? num / den - 1 : 0);
            growth[r] = g_running - 1;
        }
        summed.column("twr") = growth;
        summed.remove_column("buy_cost");
        summed.remove_column("eod_returns");
        // The group table holds no NaN, so every missing value is compared as 0.
        for (std::size_t c = 0; c < summed.column_count(); ++c)
            for (double& v : summed.column_at(c))
                if (std::isnan(v)) v = 0;

        expect_identical(g.daily_performance_df(), summed, seed);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace quillbrook
