// Price cache speed: a refresh of 300 instruments and the 12 FX pairs over 20 years (about
// 2.3 million rows) written in one transaction, the load of that cache, and the probes.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include "market/clock.h"
#include "market/price_cache.h"
#include "storage/paths.h"

using namespace quillbrook;
using namespace std::chrono;

namespace {

// The cached span: START to TODAY inclusive, which is 7305 calendar days.
const Day START = Day{year{2005} / January / 3};
// Must match the day given to the fixed clock in Setup, since the synthetic client ends every
// series on TODAY.
const Day TODAY = Day{year{2025} / January / 2};

// Weekday closes for every asked symbol, answered from memory.
class SyntheticClient : public MarketDataClient {
public:
    // Answers every day from start to TODAY except c_encoding 0 (Sunday) and 6 (Saturday). Each
    // close is 10 + ((c * 7 + r) % 1000) / 100, so it lies between 10.00 and 19.99; column 1, row
    // 3 gives 10.10.
    DailyCloses daily_closes(const std::vector<std::string>& symbols, Day start) override {
        DailyCloses t;
        t.symbols = symbols;
        for (Day d = start; d <= TODAY; d += days{1})
            if (weekday{d}.c_encoding() % 6 != 0) t.days.push_back(d);
        t.closes.resize(symbols.size());
        for (std::size_t c = 0; c < symbols.size(); ++c) {
            auto& col = t.closes[c];
            col.resize(t.days.size());
            for (std::size_t r = 0; r < col.size(); ++r) col[r] = 10.0 + static_cast<double>((c * 7 + r) % 1000) / 100.0;
        }
        return t;
    }
    std::vector<SymbolMatch> search(const std::string&) override { return {}; }
};

// n symbols, alternating between .US and .AX and sorted by name: T1000.US, T1001.AX, and so on.
std::vector<std::string> symbols(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back("T" + std::to_string(1000 + i) + (i % 2 ? ".AX" : ".US"));
    std::sort(out.begin(), out.end());
    return out;
}

// Points the app data folder at a temporary folder for this process and installs the synthetic
// client and fixed clock. The destructor deletes the folder at exit, and errors are ignored.
struct Setup {
    Setup() {
        dir = std::filesystem::temp_directory_path() / ("qb-market-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        set_app_data_dir(dir);
        price_cache::set_market_client(std::make_shared<SyntheticClient>());
        price_cache::set_clock(std::make_shared<FixedClock>(1735800000.5, TODAY));
        spdlog::set_level(spdlog::level::warn);
    }
    ~Setup() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::filesystem::path dir;
};

// A function-local static, so each benchmark's call to setup() reuses one folder and one client
// for the whole process.
Setup& setup() {
    static Setup s;
    return s;
}

void BM_RefreshWrite(benchmark::State& state) {
    setup();
    const auto all = symbols(300);
    for (auto _ : state) {
        // Each iteration refreshes all 300 symbols over the full span from START.
        if (!price_cache::fetch_and_save(all, START)) state.SkipWithError("refresh failed");
    }
    // The row count takes every calendar day, 7305, times 300 instruments plus 12 FX pairs, which
    // is about 2.28 million.
    const auto days = (TODAY - START).count() + 1;
    state.counters["rows"] = static_cast<double>(days * (300 + 12));
}
BENCHMARK(BM_RefreshWrite)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Load(benchmark::State& state) {
    setup();
    // Fills the cache when no earlier benchmark has, so this benchmark also works alone under a
    // filter.
    if (!price_cache::is_ready()) price_cache::fetch_and_save(symbols(300), START);
    std::size_t cells = 0;
    for (auto _ : state) {
        auto [prices, fx] = price_cache::load();
        cells = prices.rows() * prices.column_count() + fx.rows() * fx.column_count();
        benchmark::DoNotOptimize(prices);
    }
    state.counters["cells"] = static_cast<double>(cells);
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_IsReady(benchmark::State& state) {
    setup();
    // The probe is timed on a filled cache, as in BM_Load.
    if (!price_cache::is_ready()) price_cache::fetch_and_save(symbols(300), START);
    for (auto _ : state) benchmark::DoNotOptimize(price_cache::is_ready());
}
BENCHMARK(BM_IsReady)->Unit(benchmark::kMicrosecond);

void BM_LastUpdated(benchmark::State& state) {
    setup();
    if (!price_cache::is_ready()) price_cache::fetch_and_save(symbols(300), START);
    for (auto _ : state) benchmark::DoNotOptimize(price_cache::last_updated());
}
BENCHMARK(BM_LastUpdated)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
