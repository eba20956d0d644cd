/*
 * Test scaffolding for the portfolio holder: each test gets its own data folder under the temp
 * directory, a fake market that counts its calls and returns flat closes, and a fixed clock. SetUp
 * points storage and the price cache at these before initialising the base currency; TearDown
 * waits for background reloads, then unhooks the market and clock and deletes the folder.
 */
#pragma once
// A temporary data folder, a fake market and a fixed clock for tests of the portfolio holder
// and the pages that stand on it.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>

#include "market/price_cache.h"
#include "storage/config.h"
#include "storage/db.h"
#include "storage/paths.h"
#include "web/portfolio_holder.h"

namespace quillbrook::testing {

using namespace std::chrono;

const Day START = sys_days{2024y / January / 2};

// Every symbol closes at 10 (FX pairs at 0.5) on each of the ten days from the start.
class FakeMarket : public MarketDataClient {
public:
    DailyCloses daily_closes(const std::vector<std::string>& symbols, Day start) override {
        // Counted so tests can assert how many price fetches reached the market.
        ++requests;
        DailyCloses out;
        for (int i = 0; i < 10; ++i) out.days.push_back(start + days{i});
        out.symbols = symbols;
        for (const auto& s : symbols)
            out.closes.push_back(std::vector<double>(10, s.find("=X") != std::string::npos ? 0.5 : 10.0));
        return out;
    }
    std::vector<SymbolMatch> search(const std::string& query) override {
        ++searches;
        return {{query, "Fake " + query}};
    }
    // Atomic so increments from any thread are counted without a data race.
    std::atomic<int> requests{0};
    std::atomic<int> searches{0};
};

class HolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        // A random suffix keeps concurrent or leftover runs from sharing a folder.
        root = std::filesystem::temp_directory_path() / ("quillbrook-holder-" + std::to_string(rd()));
        set_app_data_dir(root);
        _reset_initialized_for_testing();
        _reset_portfolio();
        market = std::make_shared<FakeMarket>();
        price_cache::set_market_client(market);
        set_time(1'700'000'000.0);
        price_cache::setup();
        setenv("LC_ALL", "en_US.UTF-8", 1);
        setenv("TZ", "UTC", 1);
        init_base_currency();
    }
    void TearDown() override {
        // Background reloads may still use the market, clock or folder, so they finish before any
        // of those are removed.
        wait_for_async_reloads();
        price_cache::set_market_client(nullptr);
        price_cache::set_clock(nullptr);
        // The error_code overload keeps a failed delete from throwing during teardown.
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    void set_time(double seconds) {
        // The clock's day is the last of the ten days the fake market returns from START.
        price_cache::set_clock(std::make_shared<FixedClock>(seconds, START + days{9}));
    }
    void write_trades_of(const std::vector<std::string>& tickers_and_exchanges) {
        RecordTable t;
        t.columns = {"date", "ticker", "exchange", "currency", "type", "quantity", "price", "fees"};
        // Entries come in ticker, exchange pairs; a trailing unpaired entry is skipped. For
        // example {"X","AX","Y","US"} gives two BUY rows of one unit at 9, priced in AUD and USD.
        for (std::size_t i = 0; i + 1 < tickers_and_exchanges.size(); i += 2) {
            const std::string& ex = tickers_and_exchanges[i + 1];
            t.rows.push_back({std::string("2024-01-03"), tickers_and_exchanges[i], ex,
                              std::string(ex == "AX" ? "AUD" : "USD"), std::string("BUY"), 1.0, 9.0, 0.0});
        }
        write_trades(t);
    }
    void refresh(const std::vector<std::string>& symbols) {
        // An ASSERT in a helper returns only from the helper, so the calling test continues after
        // a failure.
        ASSERT_TRUE(price_cache::fetch_and_save(symbols, START));
    }
    std::filesystem::path root;
    std::shared_ptr<FakeMarket> market;
};

}  // namespace quillbrook::testing
