// Speed of the overview and holding pages on a portfolio of 200 instruments over ten years.
//
// First the page values alone (Google Benchmark), then whole requests through the real loopback
// server: the median and 90th percentile of each request's time with one client, and with ten
// clients asking at once.
//
//   build/web_pages_bench                       # both parts
//   build/web_pages_bench --benchmark_filter=-  # the HTTP part only

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>

#include <unistd.h>

#include "market/price_cache.h"
#include "storage/config.h"
#include "storage/dates.h"
#include "storage/db.h"
#include "storage/paths.h"
#include "storage/views.h"
#include "web/app.h"
#include "web/http_client.h"
#include "web/portfolio_holder.h"
#include "web/portfolio_present.h"
#include "web/portfolio_values.h"
#include "web/routes.h"
#include "web/server.h"

namespace quillbrook {
namespace {

using namespace std::chrono;

// Each instrument i trades on EXCHANGES[i % 5] in CURRENCIES[i % 5]; the two arrays are parallel.
constexpr int INSTRUMENTS = 200;
constexpr int YEARS = 10;
const Day START = sys_days{2015y / January / 5};
// 3650 days after START, which is also the last day the synthetic market answers.
const Day TODAY = START + days{365 * YEARS};
const char* EXCHANGES[] = {"US", "AX", "TW", "TWO", "TO"};
const char* CURRENCIES[] = {"USD", "AUD", "TWD", "TWD", "CAD"};

// Zero-pads to three digits, so 7 becomes "T007", the holding that the detail benchmark and the
// /holdings/T007 request ask for.
std::string ticker_of(int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "T%03d", i);
    return buf;
}

// A random walk per symbol over every calendar day from the start; FX pairs near 1.
class SyntheticMarket : public MarketDataClient {
public:
    // Returns every calendar day from start to TODAY inclusive. The generator is reseeded with 42
    // on each call, so the same symbol list always gives the same series. FX steps are a tenth the
    // size of stock steps.
    DailyCloses daily_closes(const std::vector<std::string>& symbols, Day start) override {
        DailyCloses out;
        const auto n = static_cast<std::size_t>((TODAY - start).count()) + 1;
        for (std::size_t i = 0; i < n; ++i) out.days.push_back(start + days{static_cast<long>(i)});
        out.symbols = symbols;
        std::mt19937_64 rng(42);
        std::normal_distribution<double> step(0.0003, 0.015);
        for (const auto& s : symbols) {
            const bool fx = s.find("=X") != std::string::npos;
            std::vector<double> closes(n);
            // Stocks start between 20 and 99 and FX pairs at 1.
            double price = fx ? 1.0 : 20.0 + static_cast<double>(rng() % 80);
            for (auto& c : closes) {
                price *= 1.0 + (fx ? step(rng) / 10.0 : step(rng));
                c = price;
            }
            out.closes.push_back(std::move(closes));
        }
        return out;
    }
    // The search echoes the query with a made-up company name.
    std::vector<SymbolMatch> search(const std::string& query) override { return {{query, "Company " + query}}; }
};

// About 8,000 trades and 4,000 incomes spread over the ten years.
void write_ledger() {
    // Each instrument trades 40 times, with trade k falling on day k * 90 plus 0 to 59. The last
    // trade lands by day 3569, inside the 3650-day span. Every fourth trade sells 5 against buys
    // of 10, so the position never falls below 15 after the first sale. Incomes come 30 days after
    // each even trade, giving 20 per instrument.
    std::mt19937_64 rng(7);
    RecordTable trades;
    trades.columns = {"date", "ticker", "exchange", "currency", "type", "quantity", "price", "fees"};
    RecordTable incomes;
    incomes.columns = {"date", "ticker", "exchange", "currency", "amount", "tax_credit", "fees"};
    for (int i = 0; i < INSTRUMENTS; ++i) {
        const int e = i % 5;
        for (int k = 0; k < 40; ++k) {
            const Day d = START + days{static_cast<long>(k * 90 + static_cast<int>(rng() % 60))};
            const bool sell = k % 4 == 3;
            trades.rows.push_back({iso_day(d), ticker_of(i), std::string(EXCHANGES[e]), std::string(CURRENCIES[e]),
                                   std::string(sell ? "SELL" : "BUY"), sell ? 5.0 : 10.0,
                                   20.0 + static_cast<double>(rng() % 50), 9.95});
            if (k % 2 == 0)
                incomes.rows.push_back({iso_day(d + days{30}), ticker_of(i), std::string(EXCHANGES[e]),
                                        std::string(CURRENCIES[e]), 12.5, 1.5, 0.0});
        }
    }
    write_incomes_and_trades(incomes, trades);
}

std::vector<std::string> full_symbols() {
    std::vector<std::string> out;
    for (int i = 0; i < INSTRUMENTS; ++i) out.push_back(ticker_of(i) + "." + EXCHANGES[i % 5]);
    return out;
}

// Order matters here. The data folder, client and clock are set before price_cache::setup, and the
// ledger is written and the cache filled before get_portfolio builds from them. Either failure
// throws and ends main before any benchmark runs.
PortfolioPtr setup_portfolio(const std::filesystem::path& root) {
    set_app_data_dir(root);
    _reset_initialized_for_testing();
    price_cache::set_market_client(std::make_shared<SyntheticMarket>());
    price_cache::set_clock(std::make_shared<FixedClock>(1'700'000'000.0, TODAY));
    price_cache::setup();
    init_base_currency();
    write_ledger();
    if (!price_cache::fetch_and_save(full_symbols(), START)) throw std::runtime_error("cache refresh failed");
    auto portfolio = get_portfolio();
    if (!portfolio) throw std::runtime_error("no portfolio");
    return portfolio;
}

// Set by main before the benchmarks run and released at the end of main.
PortfolioPtr PORTFOLIO;

void BM_PortfolioValues(benchmark::State& state) {
    for (auto _ : state) {
        auto values = portfolio_page_values(parts_of(*PORTFOLIO), "USD");
        benchmark::DoNotOptimize(present_portfolio(values));
    }
}
BENCHMARK(BM_PortfolioValues)->Unit(benchmark::kMillisecond);

void BM_HoldingDetailValues(benchmark::State& state) {
    // The ledger views are read once before the loop, so this benchmark times only the page
    // values.
    const auto trades = _read_trades();
    const auto incomes = _read_incomes();
    for (auto _ : state) {
        auto values = holding_detail_values(parts_of(*PORTFOLIO), "USD", "T007", trades, incomes);
        benchmark::DoNotOptimize(present_holding_detail(*values));
    }
}
BENCHMARK(BM_HoldingDetailValues)->Unit(benchmark::kMillisecond);

void BM_HoldingsValues(benchmark::State& state) {
    for (auto _ : state) {
        auto values = holdings_page_values(parts_of(*PORTFOLIO), "USD");
        benchmark::DoNotOptimize(present_holdings(values));
    }
}
BENCHMARK(BM_HoldingsValues)->Unit(benchmark::kMillisecond);

void BM_ReadLedgerViews(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(_read_trades());
        benchmark::DoNotOptimize(_read_incomes());
    }
}
BENCHMARK(BM_ReadLedgerViews)->Unit(benchmark::kMillisecond);

// Takes a copy, sorts it, and returns the element at index floor(p * (n - 1)). For 40 times, p =
// 0.5 gives index 19 and p = 0.9 gives index 35. The vector must not be empty.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Each client sends `per_client` requests one after another; every request's time is kept.
void measure(const std::string& base, const std::string& path, int clients, int per_client) {
    // Each thread writes only its own vector, and only client 0's first request sets `bytes`. This
    // avoids data races and means the counts need no locking.
    std::vector<std::vector<double>> times(static_cast<std::size_t>(clients));
    std::vector<std::thread> threads;
    std::size_t bytes = 0;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            for (int i = 0; i < per_client; ++i) {
                const auto t0 = steady_clock::now();
                const auto r = http_get(base + path, 60);
                const auto t1 = steady_clock::now();
                // An exception leaving a std::thread calls std::terminate, so any response other
                // than 200 ends the whole program.
                if (r.status != 200) throw std::runtime_error(path + " answered " + std::to_string(r.status));
                if (c == 0 && i == 0) bytes = r.body.size();
                times[static_cast<std::size_t>(c)].push_back(duration<double, std::milli>(t1 - t0).count());
            }
        });
    // All threads are joined before the times are merged, so the percentiles use every request.
    for (auto& t : threads) t.join();
    std::vector<double> all;
    for (const auto& t : times) all.insert(all.end(), t.begin(), t.end());
    // With one client and 40 requests the line covers 40 times; with ten clients and 20 requests
    // each it covers 200.
    std::printf("%-22s clients %2d  requests %4zu  median %7.2f ms  p90 %7.2f ms  (%zu bytes)\n", path.c_str(),
                clients, all.size(), percentile(all, 0.5), percentile(all, 0.9), bytes);
}

}  // namespace
}  // namespace quillbrook

int main(int argc, char** argv) {
    using namespace quillbrook;
    // A folder for this process only, removed at the end of main.
    const auto root = std::filesystem::temp_directory_path() / ("quillbrook-pages-bench-" + std::to_string(getpid()));
    const auto t0 = steady_clock::now();
    PORTFOLIO = setup_portfolio(root);
    std::printf("portfolio of %zu instruments, %zu days, built in %.1f s\n", PORTFOLIO->assets_base_currency().size(),
                PORTFOLIO->total_group_base_currency()->daily_performance_df().rows(),
                duration<double>(steady_clock::now() - t0).count());

    // Initialize strips the benchmark flags, so a filter of "-" runs none of the registered
    // benchmarks and leaves only the HTTP part.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();

    WebAppOptions options;
    // Templates and static files come from the source tree, two levels above this file's path.
    const auto resources = std::filesystem::path(__FILE__).parent_path().parent_path();  // the source tree
    options.templates_dir = resources / "templates";
    options.static_dir = resources / "static";
    options.signing_key = "bench";
    WebApp app(options);
    register_routes(app);
    HttpServer server(app);
    // Port 0 lets the system choose a free port, which port() then reports for the base URL.
    if (!server.bind(0)) return 1;
    // The server runs on its own thread, so the requests from measure can reach it while the main
    // thread waits for replies.
    std::thread serving([&] { server.run(); });
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    for (const char* path : {"/portfolio", "/holdings/T007", "/holdings", "/api/portfolio"}) {
        // The warm-up line is printed but kept apart from the measured runs.
        measure(base, path, 1, 3);  // warm-up
        measure(base, path, 1, 40);
        measure(base, path, 10, 20);
    }
    // stop() must come before join, or the serving thread never returns.
    server.stop();
    serving.join();
    // The portfolio is released before its data folder is removed.
    PORTFOLIO.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return 0;
}
