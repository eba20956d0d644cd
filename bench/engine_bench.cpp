// Speed of the engine on portfolio-sized inputs: one asset over twenty years with a thousand
// trades, and a group of two hundred such assets.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/asset.h"
#include "engine/day_table.h"
#include "engine/period_report.h"
#include "engine/portfolio_group.h"

namespace {

using namespace quillbrook;

// Day zero of every synthetic ledger and the first day of each close series; the day offsets drawn
// in make_ledger are added to it.
const Day FIRST = std::chrono::sys_days{std::chrono::year{2005} / 1 / 3};

// The inputs for one asset, with closes holding one value per day counted from FIRST, so closes[i]
// is the close on FIRST + i days.
struct Ledger {
    std::vector<TradeRecord> trades;
    std::vector<IncomeRecord> incomes;
    std::vector<double> closes;
};

// A random walk of prices, missing before the first quote, with trades and incomes spread
// over the whole span. Sales are mostly smaller than the position, sometimes larger.
Ledger make_ledger(const std::string& ticker, std::size_t days, std::size_t trades, std::size_t incomes, unsigned seed) {
    // A fixed seed gives the same ledger on every run; the group inputs pass 1000 + i so that the
    // 200 assets differ from one another.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Ledger l;
    l.closes.resize(days);
    double price = 20.0;
    for (std::size_t i = 0; i < days; ++i) {
        // Each day moves the price by a factor in [0.985, 1.015), since (u - 0.5) * 0.03 lies in
        // [-0.015, 0.015).
        price *= 1.0 + (unit(rng) - 0.5) * 0.03;
        // The first 30 days have no quote, so every series opens with a gap before its first
        // price.
        l.closes[i] = i < 30 ? MISSING : price;
    }
    // Days are drawn uniformly over the span and may repeat. They are sorted afterwards so the
    // records come in date order, which the running total `held` depends on.
    std::uniform_int_distribution<long> day_of(0, static_cast<long>(days) - 1);
    std::vector<long> trade_days(trades), income_days(incomes);
    for (auto& d : trade_days) d = day_of(rng);
    for (auto& d : income_days) d = day_of(rng);
    std::sort(trade_days.begin(), trade_days.end());
    std::sort(income_days.begin(), income_days.end());
    double held = 0.0;
    for (long d : trade_days) {
        TradeRecord t;
        t.day = FIRST + std::chrono::days{d};
        t.ticker = ticker;
        t.exchange = "AX";
        t.currency = "AUD";
        // A sale is only drawn while something is held, and then with a 40% chance.
        const bool sell = held > 0 && unit(rng) < 0.4;
        t.type = sell ? "SELL" : "BUY";
        // A sale is floor(held * 0.5) + 1 about 95% of the time and floor(held * 1.3) + 1
        // otherwise; with held 10 that gives 6 or 14, the second larger than the position. A buy
        // is 1 to 200.
        t.quantity = sell ? std::floor(held * (unit(rng) < 0.95 ? 0.5 : 1.3)) + 1 : std::floor(unit(rng) * 200) + 1;
        t.price = 10.0 + unit(rng) * 20.0;
        t.fees = 9.95;
        // After an oversized sale `held` goes negative, and no further sale is drawn until buys
        // lift it above zero.
        held += sell ? -t.quantity : t.quantity;
        l.trades.push_back(std::move(t));
    }
    for (long d : income_days) {
        IncomeRecord i;
        i.day = FIRST + std::chrono::days{d};
        i.ticker = ticker;
        i.exchange = "AX";
        i.currency = "AUD";
        i.amount = 50.0 + unit(rng) * 100.0;
        i.tax_credit = i.amount * 0.3;
        i.fees = 0.5;
        l.incomes.push_back(std::move(i));
    }
    return l;
}

// Times building one Asset, one cumulative report for each FREQ_MAP entry, and its commitment. The
// ledger is built before the loop, so generation is not timed.
void BM_AssetWithReports(benchmark::State& state) {
    const auto days = static_cast<std::size_t>(state.range(0));
    const auto trades = static_cast<std::size_t>(state.range(1));
    const auto incomes = static_cast<std::size_t>(state.range(2));
    const Ledger l = make_ledger("AAA", days, trades, incomes, 42);
    for (auto _ : state) {
        const Asset a("AAA", "AX", "A", "AUD", l.trades, l.incomes, CloseSeries{FIRST, l.closes});
        for (const auto& [kind, code] : FREQ_MAP) {
            PeriodReport r = a.cumulative_performance(code);
            benchmark::DoNotOptimize(r);
        }
        benchmark::DoNotOptimize(a.commitment());
    }
    // N is the total input size, so the oN fit over the registered argument sets can report
    // whether time grows linearly.
    state.SetComplexityN(static_cast<benchmark::IterationCount>(days + trades + incomes));
}
// The target case, then the same density over other spans to show linear growth.
BENCHMARK(BM_AssetWithReports)->Args({7300, 1000, 80})->Unit(benchmark::kMillisecond);
// Each argument set doubles the last one and keeps the same trades and incomes per day as the
// target case.
BENCHMARK(BM_AssetWithReports)
    ->Args({1825, 250, 20})
    ->Args({3650, 500, 40})
    ->Args({7300, 1000, 80})
    ->Args({14600, 2000, 160})
    ->Args({29200, 4000, 320})
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// Inputs for the group benchmarks: the merged ledger held behind shared pointers, and the built
// assets keyed "ticker.AX".
struct GroupInputs {
    std::shared_ptr<const std::vector<TradeRecord>> trades;
    std::shared_ptr<const std::vector<IncomeRecord>> incomes;
    AssetMap assets;
};

// A function-local static, built on the first call and reused by both group benchmarks. Since each
// benchmark calls it before its timed loop, the build is never timed.
const GroupInputs& group_inputs() {
    static const GroupInputs inputs = [] {
        GroupInputs g;
        std::vector<TradeRecord> trades;
        std::vector<IncomeRecord> incomes;
        for (unsigned i = 0; i < 200; ++i) {
            const std::string ticker = "T" + std::to_string(i);
            // 200 ledgers of 1000 trades and 80 incomes give 200,000 trades and 16,000 incomes,
            // the 216,000 records shared by the group.
            Ledger l = make_ledger(ticker, 7300, 1000, 80, 1000 + i);
            trades.insert(trades.end(), l.trades.begin(), l.trades.end());
            incomes.insert(incomes.end(), l.incomes.begin(), l.incomes.end());
            // The records are copied into the merged vectors before they are moved into the asset;
            // reversing the order would merge moved-from records.
            g.assets.emplace(ticker + ".AX", std::make_shared<const Asset>(ticker, "AX", ticker, "AUD", std::move(l.trades),
                                                                           std::move(l.incomes),
                                                                           CloseSeries{FIRST, std::move(l.closes)}));
        }
        // The ledger arrives ordered by date.
        std::stable_sort(trades.begin(), trades.end(), [](auto& a, auto& b) { return a.day < b.day; });
        // A stable sort keeps records of the same day in asset order, then in their order within
        // each ledger.
        std::stable_sort(incomes.begin(), incomes.end(), [](auto& a, auto& b) { return a.day < b.day; });
        g.trades = std::make_shared<const std::vector<TradeRecord>>(std::move(trades));
        g.incomes = std::make_shared<const std::vector<IncomeRecord>>(std::move(incomes));
        return g;
    }();
    return inputs;
}

// Group construction from built assets: summing, the group's own commitment and twr. The
// group shares the ledger (216,000 records) rather than copying it.
void BM_GroupOf200Assets(benchmark::State& state) {
    const GroupInputs& g = group_inputs();
    for (auto _ : state) {
        const PortfolioGroup group("Total", g.trades, g.incomes, g.assets);
        // Using the row count keeps the group's daily table from being optimised away.
        benchmark::DoNotOptimize(group.daily_performance_df().rows());
    }
}
BENCHMARK(BM_GroupOf200Assets)->Unit(benchmark::kMillisecond);

// The same group with its four period reports.
void BM_GroupOf200AssetsWithReports(benchmark::State& state) {
    const GroupInputs& g = group_inputs();
    for (auto _ : state) {
        const PortfolioGroup group("Total", g.trades, g.incomes, g.assets);
        for (const auto& [kind, code] : FREQ_MAP) {
            PeriodReport r = group.cumulative_performance(code);
            benchmark::DoNotOptimize(r);
        }
    }
}
BENCHMARK(BM_GroupOf200AssetsWithReports)->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies main, which reads the benchmark flags and runs every registered benchmark.
BENCHMARK_MAIN();
