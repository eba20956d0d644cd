/*
 * Tests the refresh layer that turns the trade ledger into fetch parameters and runs price-cache
 * refreshes on demand, after edits and in a background loop. The Refresh fixture replaces the
 * ledger with an in-memory list behind a mutex, which can also be made to throw, and clears the
 * reload hook. On teardown it waits for async fetch threads and restores the source, the hook and
 * a 30-second pause, so no test's threads or settings reach the next one.
 */
#include <atomic>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cache_test_support.h"
#include "log_capture.h"
#include "market/price_refresh.h"
#include "storage/db.h"

using namespace quillbrook;
using namespace quillbrook::testing;
using ::testing::HasSubstr;
namespace refresh = quillbrook::price_refresh;

namespace {

// Only the date, ticker and exchange vary; every trade is a BUY of 1 at 1.
TradeRecord trade(const std::string& date, const std::string& ticker, const std::string& exchange) {
    TradeRecord t;
    t.date = date;
    t.ticker = ticker;
    t.exchange = exchange;
    t.type = "BUY";
    t.quantity = 1;
    t.price = 1;
    return t;
}

class Refresh : public CacheTest {
protected:
    void SetUp() override {
        CacheTest::SetUp();
        // trades_fail is checked before the copy, so the source throws as a locked ledger would.
        // Otherwise it returns a copy taken under the lock.
        refresh::set_trades_source([this] {
            if (trades_fail) throw std::runtime_error("ledger locked");
            std::lock_guard lock(trades_lock);
            return trades_;
        });
        refresh::set_reload_hook(nullptr);
    }
    void TearDown() override {
        refresh::wait_for_async_fetches();
        refresh::set_trades_source(nullptr);
        refresh::set_reload_hook(nullptr);
        refresh::set_loop_pause(std::chrono::milliseconds{30'000});
        CacheTest::TearDown();
    }
    void serve_aapl() {
        server.chart("AAPL", daily_answer("AAPL", "America/New_York", {{D(2024, 1, 8), 101.0}, {D(2024, 1, 9), 102.0}}));
        serve_fx({D(2024, 1, 8), D(2024, 1, 9)});
    }

    // The ledger as the refresh threads see it.
    void set_trades(std::vector<TradeRecord> t) {
        std::lock_guard lock(trades_lock);
        trades_ = std::move(t);
    }
    std::atomic<bool> trades_fail{false};

private:
    std::mutex trades_lock;
    std::vector<TradeRecord> trades_;
};

TEST_F(Refresh, FetchParamsFromTheTrades) {
    struct Case {
        std::string name;
        std::vector<TradeRecord> trades;
        std::optional<std::vector<std::string>> symbols;
        Day inception;
    };
    const std::vector<Case> cases = {
        {"empty ledger", {}, std::nullopt, {}},
        {"distinct, sorted, earliest day",
         {trade("2024-03-05", "BHP", "AX"), trade("2024-01-09", "AAPL", "US"), trade("2024-02-01", "BHP", "AX")},
         std::vector<std::string>{"AAPL.US", "BHP.AX"},
         D(2024, 1, 9)},
        {"byte order", {trade("2024-01-02", "abc", "US"), trade("2024-01-02", "B", "AX"), trade("2024-01-02", "ABC", "US")},
         std::vector<std::string>{"ABC.US", "B.AX", "abc.US"},
         D(2024, 1, 2)},
        {"written forms of days", {trade("2024-01-05", "X", "TO"), trade("1/4/2024", "Y", "TW")},
         std::vector<std::string>{"X.TO", "Y.TW"},
         D(2024, 1, 4)},
        {"a day that does not parse", {trade("2024-01-05", "X", "TO"), trade("someday", "Y", "TW")}, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        set_trades(c.trades);
        const auto p = refresh::_get_fetch_params();
        ASSERT_EQ(p.has_value(), c.symbols.has_value()) << c.name;
        if (!p) continue;
        EXPECT_EQ(p->symbols, *c.symbols) << c.name;
        EXPECT_EQ(p->inception, c.inception) << c.name;
    }
    set_trades({trade("2024-01-05", "X", "TO")});
    trades_fail = true;
    EXPECT_FALSE(refresh::_get_fetch_params().has_value());
}

TEST_F(Refresh, FetchParamsFromTheLedgerIgnoreIncomes) {
    // With no source set, the real ledger is read after init_db(). The earlier income row for CBA
    // must affect neither the symbols nor the inception.
    refresh::set_trades_source(nullptr);  // the real ledger
    _reset_initialized_for_testing();
    init_db();
    RecordTable t{{"date", "ticker", "exchange", "currency", "type", "quantity", "price", "fees"}, {}};
    t.rows.push_back({std::string("2024-02-01"), std::string("BHP"), std::string("AX"), std::string("AUD"),
                      std::string("BUY"), 10.0, 45.0, 0.0});
    t.rows.push_back({std::string("2024-01-15"), std::string("AAPL"), std::string("US"), std::string("USD"),
                      std::string("BUY"), 1.0, 180.0, 0.0});
    write_trades(t);
    RecordTable i{{"date", "ticker", "exchange", "currency", "amount", "tax_credit", "fees"}, {}};
    i.rows.push_back(
        {std::string("2023-06-01"), std::string("CBA"), std::string("AX"), std::string("AUD"), 5.0, 0.0, 0.0});
    write_incomes(i);
    const auto p = refresh::_get_fetch_params();
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->symbols, (std::vector<std::string>{"AAPL.US", "BHP.AX"}));
    EXPECT_EQ(p->inception, D(2024, 1, 15));
    // Reset again so later tests initialise the database afresh.
    _reset_initialized_for_testing();
}

TEST_F(Refresh, CacheStatusBeforeAndAfterARefresh) {
    // The keys come out sorted, and last_updated prints as 0.0 before any refresh.
    EXPECT_EQ(refresh::cache_status_json().dump(), R"({"fetching":false,"last_updated":0.0,"ready":false})");
    serve_aapl();
    ASSERT_TRUE(price_cache::fetch_and_save({"AAPL.US"}, D(2024, 1, 8)));
    const auto status = refresh::cache_status_json();
    EXPECT_EQ(status["ready"], true);
    EXPECT_EQ(status["fetching"], false);
    EXPECT_EQ(status["last_updated"].get<double>(), NOW);
}

TEST_F(Refresh, TriggerWithoutTradesStartsNothing) {
    EXPECT_EQ(refresh::trigger_fetch(), (nlohmann::json{{"started", false}, {"reason", "no trades"}}));
    // A ledger whose only date fails to parse also counts as no trades, and no cache file appears.
    set_trades({trade("garbage", "AAPL", "US")});
    EXPECT_EQ(refresh::trigger_fetch(), (nlohmann::json{{"started", false}, {"reason", "no trades"}}));
    refresh::wait_for_async_fetches();
    EXPECT_FALSE(std::filesystem::exists(price_cache::CACHE_DB()));
}

TEST_F(Refresh, TriggerStartsOneRefreshThatRunsTheReloadHook) {
    serve_aapl();
    set_trades({trade("2024-01-08", "AAPL", "US")});
    std::atomic<int> reloads{0};
    refresh::set_reload_hook([&] { ++reloads; });
    // After a successful refresh the reload hook runs exactly once.
    EXPECT_EQ(refresh::trigger_fetch(), (nlohmann::json{{"started", true}}));
    refresh::wait_for_async_fetches();
    EXPECT_TRUE(price_cache::is_ready());
    EXPECT_EQ(reloads.load(), 1);
    EXPECT_EQ(dump("SELECT value FROM cache_meta WHERE key = 'symbols'"), std::vector<std::string>{"AAPL.US"});
}

// Holds the refresh inside the client until released.
class HeldClient : public MarketDataClient {
public:
    std::promise<void> entered, release;
    // Same gate as GatedClient, but every call answers 1.0 per symbol. release_future_ is declared
    // after release, so it can take its future from it.
    DailyCloses daily_closes(const std::vector<std::string>& symbols, Day start) override {
        if (!once_.exchange(true)) {
            entered.set_value();
            release_future_.wait();
        }
        DailyCloses t;
        t.symbols = symbols;
        t.days = {start};
        t.closes.assign(symbols.size(), std::vector<double>{1.0});
        return t;
    }
    std::vector<SymbolMatch> search(const std::string&) override { return {}; }

private:
    std::atomic<bool> once_{false};
    std::shared_future<void> release_future_ = release.get_future().share();
};

TEST_F(Refresh, TriggerDuringARefreshAnswersAlreadyFetchingAndAnEditIsRefused) {
    auto client = std::make_shared<HeldClient>();
    price_cache::set_market_client(client);
    set_trades({trade("2024-01-08", "AAPL", "US")});
    auto running = std::async(std::launch::async, [] { return price_cache::fetch_and_save({"AAPL.US"}, D(2024, 1, 8)); });
    client->entered.get_future().wait();

    EXPECT_EQ(refresh::trigger_fetch(), (nlohmann::json{{"started", false}, {"reason", "already fetching"}}));
    EXPECT_EQ(refresh::cache_status_json()["fetching"], true);
    std::atomic<int> reloads{0};
    refresh::set_reload_hook([&] { ++reloads; });
    // The edit-triggered path starts a thread that is refused because a refresh is running, so the
    // hook must not run.
    refresh::_async_fetch_and_reload();  // an edit meanwhile: refused, the thread just ends
    refresh::wait_for_async_fetches();
    EXPECT_EQ(reloads.load(), 0);

    client->release.set_value();
    EXPECT_TRUE(running.get());
    EXPECT_EQ(refresh::cache_status_json()["fetching"], false);
}

TEST_F(Refresh, AFailureEscapingTheRefreshIsLogged) {
    serve_aapl();
    set_trades({trade("2024-01-08", "AAPL", "US")});
    // A throw from the reload hook is caught on the refresh thread and logged with its type name
    // and message.
    refresh::set_reload_hook([] { throw std::runtime_error("portfolio holder gone"); });
    LogCapture log;
    refresh::_async_fetch_and_reload();
    refresh::wait_for_async_fetches();
    EXPECT_THAT(log.text(), HasSubstr("error Triggered price fetch failed: std::runtime_error: portfolio holder gone"));
}

TEST_F(Refresh, TheLoopRefreshesAtOnceThenPausesAndStopsWhenAsked) {
    serve_aapl();
    set_trades({trade("2024-01-08", "AAPL", "US")});
    // A one-hour pause shows that the first pass runs at once and that stop does not wait out the
    // pause.
    refresh::set_loop_pause(std::chrono::hours{1});
    ASSERT_TRUE(refresh::start_background_fetch_loop());
    // Only one loop may run at a time; after stop, a new loop can start.
    EXPECT_FALSE(refresh::start_background_fetch_loop());  // one loop only
    for (int i = 0; i < 2000 && !price_cache::is_ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds{5});
    EXPECT_TRUE(price_cache::is_ready());  // the first pass did not wait for the pause
    refresh::stop_background_fetch_loop();
    EXPECT_EQ(server.count("/v8/finance/chart/AAPL"), 1);  // and it is now in its pause
    ASSERT_TRUE(refresh::start_background_fetch_loop());
    refresh::stop_background_fetch_loop();
}

TEST_F(Refresh, TheDefaultClientGoesWhereTheEnvironmentSays) {
    serve_aapl();
    set_trades({trade("2024-01-08", "AAPL", "US")});
    ::setenv("QUILLBROOK_MARKET_URL", server.base_url().c_str(), 1);
    // With the client reset, the next refresh builds the default client, which must read
    // QUILLBROOK_MARKET_URL at that point.
    price_cache::set_market_client(nullptr);
    refresh::_async_fetch_and_reload();
    refresh::wait_for_async_fetches();
    ::unsetenv("QUILLBROOK_MARKET_URL");
    price_cache::market_client();  // back to the public hosts; closes the connections to the fake
    EXPECT_TRUE(price_cache::is_ready());
    EXPECT_EQ(server.count("/v8/finance/chart/AAPL"), 1);
}

TEST_F(Refresh, TheLoopKeepsWakingWithAnEmptyLedgerAndPicksUpTrades) {
    serve_aapl();
    // With an empty ledger the loop wakes every 10 ms without fetching, then picks up trades once
    // they appear.
    refresh::set_loop_pause(std::chrono::milliseconds{10});
    ASSERT_TRUE(refresh::start_background_fetch_loop());
    std::this_thread::sleep_for(std::chrono::milliseconds{50});
    EXPECT_FALSE(price_cache::is_ready());
    set_trades({trade("2024-01-08", "AAPL", "US")});
    for (int i = 0; i < 2000 && !price_cache::is_ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds{5});
    refresh::stop_background_fetch_loop();
    EXPECT_TRUE(price_cache::is_ready());
}

}  // namespace
