// A full portfolio build: 200 instruments over the five exchanges, ten years of days, 50 trades
// and 8 incomes each, base currency AUD.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <random>

#include "engine/portfolio.h"

namespace quillbrook {
namespace {

using namespace std::chrono;

// One portfolio's raw inputs: the merged ledger, the price and FX tables over the same days, and
// the asset names as text.
struct Inputs {
    std::vector<TradeRecord> trades;
    std::vector<IncomeRecord> incomes;
    DayTable prices;
    DayTable fx;
    std::string names_text;
};

Inputs make_inputs(int instruments, int years, int trades_each, int incomes_each) {
    const std::vector<std::pair<std::string, std::string>> exchanges = {
        {"US", "USD"}, {"TW", "TWD"}, {"TWO", "TWD"}, {"AX", "AUD"}, {"TO", "CAD"}};
    const Day first = sys_days{2015y / January / 1};
    // Years have 365 days, so ten years give 3650 rows and no leap days.
    const std::size_t days_count = static_cast<std::size_t>(365 * years);
    std::mt19937 rng(7);
    // The range is slightly skewed upward, with a mean step of +0.05% a day.
    std::uniform_real_distribution<double> noise(-0.02, 0.021);
    std::uniform_int_distribution<int> pick_day(0, static_cast<int>(days_count) - 1);

    // Both tables start on `first` with days_count rows. names_text starts as "{}" and is replaced
    // once all names are known.
    Inputs in{{}, {}, DayTable(first, days_count), DayTable(first, days_count), "{}"};
    std::map<std::string, std::string> names;
    for (int i = 0; i < instruments; ++i) {
        // Instruments cycle through the five exchanges by i % 5; instrument 7, for example, is
        // T7.TW in TWD.
        const auto& [exchange, currency] = exchanges[static_cast<std::size_t>(i) % exchanges.size()];
        const std::string ticker = "T" + std::to_string(i);
        const std::string full = ticker + "." + exchange;
        // The market symbol is the key shared by the price column and the names map.
        const std::string market = market_symbol(full);
        names[market] = "Instrument " + std::to_string(i);
        std::vector<double> close(days_count);
        double price = 10.0 + i % 50;
        for (std::size_t d = 0; d < days_count; ++d) {
            price *= 1.0 + noise(rng);
            // Every seventh day (d % 7 == 5) holds NaN, but the walk still advances, so prices
            // jump across each gap.
            close[d] = d % 7 == 5 ? NAN : price;  // a gap now and then
        }
        in.prices.add_column(market, std::move(close));
        // The trade days are sorted so that trade t falls on or after trade t - 1. Every third
        // trade (t % 3 == 2) is a sale, and quantities run from 10 to 16.
        std::vector<int> trade_days(static_cast<std::size_t>(trades_each));
        for (auto& d : trade_days) d = pick_day(rng);
        std::sort(trade_days.begin(), trade_days.end());
        for (int t = 0; t < trades_each; ++t) {
            TradeRecord r;
            r.day = first + days{trade_days[static_cast<std::size_t>(t)]};
            r.ticker = ticker;
            r.exchange = exchange;
            r.currency = currency;
            r.type = t % 3 == 2 ? "SELL" : "BUY";
            r.quantity = 10 + t % 7;
            r.price = 10.0 + t;
            r.fees = 9.95;
            in.trades.push_back(r);
        }
        for (int k = 0; k < incomes_each; ++k) {
            IncomeRecord r;
            // Income days are not sorted here; the stable sort after the loop puts them in date
            // order.
            r.day = first + days{pick_day(rng)};
            r.ticker = ticker;
            r.exchange = exchange;
            r.currency = currency;
            r.amount = 25.0 + k;
            r.tax_credit = 3.0;
            r.fees = 0.5;
            in.incomes.push_back(r);
        }
    }
    // Three constant FX columns from AUD: pair[3] is 'T' only in "AUDTWD=X", which gets 21.0; the
    // USD and CAD pairs get 0.7.
    for (const char* pair : {"AUDUSD=X", "AUDTWD=X", "AUDCAD=X"})
        in.fx.add_column(pair, std::vector<double>(days_count, pair[3] == 'T' ? 21.0 : 0.7));
    std::stable_sort(in.trades.begin(), in.trades.end(), [](auto& a, auto& b) { return a.day < b.day; });
    std::stable_sort(in.incomes.begin(), in.incomes.end(), [](auto& a, auto& b) { return a.day < b.day; });
    in.names_text = format_asset_names(names);
    return in;
}

// The process's peak resident set size so far, which getrusage reports in kilobytes on Linux. It
// covers building the inputs as well as the timed builds.
long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void BM_FullBuild(benchmark::State& state) {
    // The inputs are made once per benchmark run, before the timed loop.
    const Inputs in = make_inputs(200, 10, 50, 8);
    // The first callable always answers with the prepared names text, the second ignores its
    // argument, and the third returns the symbol unchanged.
    NameSource names{[&] { return std::optional<std::string>(in.names_text); }, [](const std::string&) {},
                     [](const std::string& m) { return m; }};
    for (auto _ : state) {
        Portfolio p(in.trades, in.incomes, "AUD", in.prices, in.fx, names, nullptr);
        benchmark::DoNotOptimize(p.total_group_base_currency()->daily_performance_df().rows());
    }
    // Read after the loop, so the counter is the peak over input building and every iteration.
    state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss_kib()) / 1024.0;
}
// Runs for at least three seconds, because a single build takes long enough that the default
// minimum time would give few samples.
BENCHMARK(BM_FullBuild)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
}  // namespace quillbrook

BENCHMARK_MAIN();
