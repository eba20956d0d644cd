#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "market/price_cache.h"
#include "storage/config.h"
#include "storage/db.h"
#include "storage/paths.h"
#include "web/app.h"
#include "web/page_gate.h"
#include "web/portfolio_holder.h"

namespace quillbrook {
namespace {

using namespace std::chrono;

const Day START = sys_days{2024y / January / 2};

// Every symbol closes at 10 (FX pairs at 0.5) on each of the ten days from the start.
class FakeMarket : public MarketDataClient {
public:
    DailyCloses daily_closes(const std::vector<std::string>& symbols, Day start) override {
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
    std::atomic<int> requests{0};
    std::atomic<int> searches{0};
};

class HolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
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
        wait_for_async_reloads();
        price_cache::set_market_client(nullptr);
        price_cache::set_clock(nullptr);
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    void set_time(double seconds) {
        price_cache::set_clock(std::make_shared<FixedClock>(seconds, START + days{9}));
    }
    void write_trades_of(const std::vector<std::string>& tickers_and_exchanges) {
        RecordTable t;
        t.columns = {"date", "ticker", "exchange", "currency", "type", "quantity", "price", "fees"};
        for (std::size_t i = 0; i + 1 < tickers_and_exchanges.size(); i += 2) {
            const std::string& ex = tickers_and_exchanges[i + 1];
            t.rows.push_back({std::string("2024-01-03"), tickers_and_exchanges[i], ex,
                              std::string(ex == "AX" ? "AUD" : "USD"), std::string("BUY"), 1.0, 9.0, 0.0});
        }
        write_trades(t);
    }
    void refresh(const std::vector<std::string>& symbols) {
        ASSERT_TRUE(price_cache::fetch_and_save(symbols, START));
    }
    std::filesystem::path root;
    std::shared_ptr<FakeMarket> market;
};

TEST_F(HolderTest, NothingToBuildFrom) {
    EXPECT_EQ(get_portfolio(), nullptr);           // no trades
    write_trades_of({"AAPL", "US"});
    EXPECT_EQ(get_portfolio(), nullptr);           // cache never filled
    EXPECT_EQ(market->requests.load(), 0);
}

TEST_F(HolderTest, BuildsOnceThenAgainOnlyAfterANewerRefresh) {
    write_trades_of({"AAPL", "US", "BHP", "AX"});
    refresh({"AAPL.US", "BHP.AX"});
    set_time(1'700'000'100.0);
    auto first = get_portfolio();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->assets_base_currency().size(), 2u);
    EXPECT_EQ(first->base_currency(), "USD");
    EXPECT_EQ(get_portfolio(), first);
    EXPECT_EQ(market->searches.load(), 2);

    set_time(1'700'000'200.0);
    refresh({"AAPL.US", "BHP.AX"});
    set_time(1'700'000'300.0);
    auto second = get_portfolio();
    EXPECT_NE(second, first);
    EXPECT_EQ(get_portfolio(), second);
    EXPECT_EQ(market->searches.load(), 2);  // names came from asset_names.json
    EXPECT_EQ(first->assets_base_currency().size(), 2u);  // the old one lives on while held
}

TEST_F(HolderTest, FailedBuildPropagatesAndKeepsThePreviousPortfolio) {
    write_trades_of({"AAPL", "US"});
    refresh({"AAPL.US"});
    set_time(1'700'000'100.0);
    auto first = get_portfolio();
    ASSERT_NE(first, nullptr);
    // A new instrument reaches the ledger, but the next refresh did not include it.
    write_trades_of({"AAPL", "US", "MSFT", "US"});
    set_time(1'700'000'200.0);
    refresh({"AAPL.US"});
    set_time(1'700'000'300.0);
    EXPECT_ANY_THROW(get_portfolio());
    _safe_reload();  // logged, not raised
    set_time(1'700'000'400.0);
    refresh({"AAPL.US", "MSFT.US"});
    set_time(1'700'000'500.0);
    auto fixed = get_portfolio();
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ(fixed->assets_base_currency().size(), 2u);
}

TEST_F(HolderTest, BaseCurrencyChangeRebuildsInTheBackground) {
    write_trades_of({"AAPL", "US"});
    refresh({"AAPL.US"});
    set_time(1'700'000'100.0);
    auto usd = get_portfolio();
    ASSERT_NE(usd, nullptr);
    set_base_currency("AUD");
    EXPECT_EQ(get_portfolio()->base_currency(), "USD");  // until the rebuild stores its result
    _async_reload();
    wait_for_async_reloads();
    auto aud = get_portfolio();
    EXPECT_EQ(aud->base_currency(), "AUD");
    // AAPL closes at 10 USD with AUDUSD=X at 0.5: 20 AUD for the one share.
    EXPECT_DOUBLE_EQ(aud->assets_base_currency().at("AAPL.US")->current_market_value(), 20.0);
}

TEST_F(HolderTest, ConcurrentReadersRefreshesAndReloads) {
    write_trades_of({"AAPL", "US", "BHP", "AX", "CBA", "AX"});
    refresh({"AAPL.US", "BHP.AX", "CBA.AX"});
    std::atomic<bool> stop{false};
    std::atomic<int> built{0}, failures{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 6; ++i)
        readers.emplace_back([&] {
            while (!stop) {
                try {
                    if (auto p = get_portfolio()) built += p->assets_base_currency().size() == 3 ? 1 : 0;
                } catch (const std::exception&) {
                    ++failures;
                }
            }
        });
    for (int i = 0; i < 5; ++i) {
        set_time(1'700'000'000.0 + 100.0 * (i + 1));
        price_cache::fetch_and_save({"AAPL.US", "BHP.AX", "CBA.AX"}, START);
        _async_reload();
    }
    stop = true;
    for (auto& t : readers) t.join();
    wait_for_async_reloads();
    EXPECT_GT(built.load(), 0);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(get_portfolio()->assets_base_currency().size(), 3u);
}

class GateTest : public HolderTest {
protected:
    void SetUp() override {
        HolderTest::SetUp();
        WebAppOptions options;
        options.templates_dir = std::filesystem::path(QUILLBROOK_SOURCE_DIR) / "templates";
        options.static_dir = std::filesystem::path(QUILLBROOK_SOURCE_DIR) / "static";
        options.signing_key = "gate-test-key";
        app = std::make_unique<WebApp>(options);
        app->set_port(8765);
        for (const char* pattern : {"/portfolio", "/holdings/<ticker>"})
            app->get(pattern, pattern, [](Request& req) {
                auto [portfolio, page] = _require_portfolio(req);
                if (page) return *page;
                return text_response("assets " + std::to_string(portfolio->assets_base_currency().size()),
                                     "text/plain");
            });
    }
    Response get(const std::string& path, const std::string& query = "") {
        Request req;
        req.method = "GET";
        req.path = path;
        req.raw_query = query;
        req.headers.emplace("Host", "127.0.0.1:8765");
        return app->handle(req);
    }
    std::unique_ptr<WebApp> app;
};

TEST_F(GateTest, NoDataFetchingThenPortfolio) {
    refresh({"AAPL.US"});  // a ready cache does not matter without trades
    auto empty = get("/portfolio");
    EXPECT_EQ(empty.status, 200);
    EXPECT_NE(empty.body.find("No trades yet"), std::string::npos);

    std::error_code ec;
    std::filesystem::remove_all(price_cache::CACHE_DIR(), ec);
    price_cache::setup();
    write_trades_of({"AAPL", "US"});
    auto detail = get("/holdings/AAPL");
    EXPECT_EQ(detail.status, 200);
    EXPECT_NE(detail.body.find("data-next-url=\"/holdings/AAPL\""), std::string::npos) << detail.body;
    auto overview = get("/portfolio", "a=1&b=%20x");
    EXPECT_NE(overview.body.find("data-next-url=\"/portfolio?a=1&amp;b=%20x\""), std::string::npos);

    refresh({"AAPL.US"});
    auto ready = get("/portfolio");
    EXPECT_EQ(ready.body, "assets 1");

    write_trades(RecordTable{{"date"}, {}});  // every trade deleted
    EXPECT_NE(get("/portfolio").body.find("No trades yet"), std::string::npos);
}

TEST_F(GateTest, FailingBuildIsAServerError) {
    write_trades_of({"AAPL", "US", "MSFT", "US"});
    refresh({"AAPL.US"});
    EXPECT_EQ(get("/portfolio").status, 500);
}

}  // namespace
}  // namespace quillbrook
