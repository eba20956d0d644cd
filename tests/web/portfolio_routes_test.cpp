// The overview and holdings routes and their JSON API through the web application, over a
// temporary data folder, a real ledger and a price cache filled from a fake market.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>

#include "flat_market.h"
#include "market/price_cache.h"
#include "storage/config.h"
#include "storage/db.h"
#include "storage/paths.h"
#include "web/app.h"
#include "web/portfolio_holder.h"
#include "web/portfolio_values.h"
#include "web/routes.h"

namespace quillbrook {
namespace {

using namespace std::chrono;
using nlohmann::json;

const Day START = sys_days{2024y / January / 2};

class PortfolioRoutesTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        root = std::filesystem::temp_directory_path() / ("quillbrook-pages-" + std::to_string(rd()));
        set_app_data_dir(root);
        _reset_initialized_for_testing();
        _reset_portfolio();
        price_cache::set_market_client(std::make_shared<testing::FlatMarket>());
        price_cache::set_clock(std::make_shared<FixedClock>(1'700'000'000.0, START + days{9}));
        price_cache::setup();
        setenv("LC_ALL", "en_US.UTF-8", 1);
        setenv("TZ", "UTC", 1);
        init_base_currency();
        WebAppOptions options;
        options.templates_dir = std::filesystem::path(QUILLBROOK_SOURCE_DIR) / "templates";
        options.static_dir = std::filesystem::path(QUILLBROOK_SOURCE_DIR) / "static";
        options.signing_key = "pages-test-key";
        app = std::make_unique<WebApp>(options);
        app->set_port(8765);
        register_routes(*app);
    }
    void TearDown() override {
        wait_for_async_reloads();
        _reset_portfolio();
        price_cache::set_market_client(nullptr);
        price_cache::set_clock(nullptr);
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    // AAPL.US: 2 bought at 9 and 1 sold at 11 (with a note that tries to end the page's script);
    // ABC on AX and US.
    void write_ledger() {
        RecordTable t;
        t.columns = {"date", "ticker", "exchange", "currency", "type", "quantity", "price", "fees", "note"};
        t.rows.push_back({std::string("2024-01-03"), std::string("AAPL"), std::string("US"), std::string("USD"),
                          std::string("BUY"), 2.0, 9.0, 0.0, std::string("first")});
        t.rows.push_back({std::string("2024-01-05"), std::string("AAPL"), std::string("US"), std::string("USD"),
                          std::string("SELL"), 1.0, 11.0, 0.0, std::string("</script><b>x</b>")});
        t.rows.push_back({std::string("2024-01-04"), std::string("ABC"), std::string("AX"), std::string("AUD"),
                          std::string("BUY"), 10.0, 8.0, 0.0, std::string("")});
        t.rows.push_back({std::string("2024-01-06"), std::string("ABC"), std::string("US"), std::string("USD"),
                          std::string("BUY"), 1.0, 10.0, 0.0, std::string("")});
        write_trades(t);
    }
    void refresh() { ASSERT_TRUE(price_cache::fetch_and_save({"AAPL.US", "ABC.AX", "ABC.US"}, START)); }
    Response get(const std::string& path) {
        Request req;
        req.method = "GET";
        req.path = path;
        req.headers.emplace("Host", "127.0.0.1:8765");
        return app->handle(req);
    }
    static json body(const Response& r) { return json::parse(r.body); }

    std::filesystem::path root;
    std::unique_ptr<WebApp> app;
};

TEST_F(PortfolioRoutesTest, GateStatesInPagesAndApi) {
    struct Route { const char* page; const char* api; };
    const std::vector<Route> routes = {{"/portfolio", "/api/portfolio"},
                                       {"/holdings", "/api/holdings"},
                                       {"/holdings/AAPL", "/api/holdings/AAPL"}};
    for (const auto& r : routes) {
        EXPECT_EQ(body(get(r.api)), json({{"state", "no_data"}})) << r.api;
        EXPECT_NE(get(r.page).body.find("No trades yet"), std::string::npos) << r.page;
    }
    write_ledger();
    for (const auto& r : routes) {
        EXPECT_EQ(body(get(r.api)), json({{"state", "fetching"}})) << r.api;
        EXPECT_NE(get(r.page).body.find("data-next-url=\"" + std::string(r.page) + "\""), std::string::npos) << r.page;
    }
    refresh();
    for (const auto& r : routes) {
        const Response api = get(r.api);
        EXPECT_EQ(api.status, 200) << r.api;
        EXPECT_EQ(api.content_type.rfind("application/json", 0), 0u) << r.api;
        EXPECT_EQ(body(api)["state"], "ready") << r.api;
        const Response page = get(r.page);
        EXPECT_EQ(page.status, 200) << r.page;
    }
}

TEST_F(PortfolioRoutesTest, ApiAnswersThePageValues) {
    write_ledger();
    refresh();
    const PortfolioPtr portfolio = get_portfolio();
    ASSERT_NE(portfolio, nullptr);

    json overview = body(get("/api/portfolio"));
    EXPECT_EQ(overview["state"], "ready");
    overview.erase("state");
    EXPECT_EQ(overview, portfolio_page_values(parts_of(*portfolio), "USD"));
    // 1 AAPL at 10, 1 ABC.US at 10, 10 ABC.AX at 10 AUD = 20 USD (AUD at 0.5 per USD... 2 AUD per USD)
    EXPECT_EQ(overview["all_asset_tickers"].size(), 3u);
    EXPECT_EQ(overview["currencies"], json({"AX", "US"}));

    json holdings = body(get("/api/holdings"));
    holdings.erase("state");
    EXPECT_EQ(holdings, api_values(holdings_page_values(parts_of(*portfolio), "USD")));
    EXPECT_FALSE(holdings.contains("currency_icons"));

    const json detail = body(get("/api/holdings/ABC"));
    EXPECT_EQ(detail["asset"]["exchange"], "AX");
    ASSERT_EQ(detail["trades"].size(), 2u);  // both exchanges, newest first
    EXPECT_EQ(detail["trades"][0]["exchange"], "US");
    EXPECT_EQ(detail["trades"][0]["date"], "2024-01-06");
    EXPECT_EQ(detail["trades"][0]["date_display"], "6 Jan 2024");
    EXPECT_FALSE(detail.contains("exchange_names"));
}

TEST_F(PortfolioRoutesTest, ANewPortfolioOrLedgerRowIsShownAtOnce) {
    write_ledger();
    refresh();
    EXPECT_EQ(body(get("/api/holdings"))["assets"].size(), 3u);
    EXPECT_EQ(body(get("/api/holdings/AAPL"))["trades"].size(), 2u);
    // A third AAPL trade: the ledger rows show at once, the figures with the next portfolio.
    RecordTable t;
    t.columns = {"date", "ticker", "exchange", "currency", "type", "quantity", "price", "fees"};
    for (const char* ticker : {"AAPL", "AAPL", "AAPL", "MSFT"})
        t.rows.push_back({std::string("2024-01-04"), std::string(ticker), std::string("US"), std::string("USD"),
                          std::string("BUY"), 1.0, 9.0, 0.0});
    write_trades(t);
    EXPECT_EQ(body(get("/api/holdings/AAPL"))["trades"].size(), 3u);
    EXPECT_EQ(body(get("/api/holdings"))["assets"].size(), 3u);
    price_cache::set_clock(std::make_shared<FixedClock>(1'700'000'100.0, START + days{9}));
    ASSERT_TRUE(price_cache::fetch_and_save({"AAPL.US", "MSFT.US"}, START));
    price_cache::set_clock(std::make_shared<FixedClock>(1'700'000'200.0, START + days{9}));
    EXPECT_EQ(body(get("/api/holdings"))["assets"].size(), 2u);
    EXPECT_EQ(body(get("/api/portfolio"))["all_asset_tickers"], json({"AAPL", "MSFT"}));
    EXPECT_EQ(body(get("/api/holdings/AAPL"))["asset"]["current_holdings"], 3.0);
    EXPECT_EQ(get("/holdings/ABC").status, 404);
}

TEST_F(PortfolioRoutesTest, UnknownTickerIsNotFound) {
    write_ledger();
    refresh();
    for (const char* ticker : {"AAP", "NOPE", "aapl"}) {
        const Response page = get(std::string("/holdings/") + ticker);
        EXPECT_EQ(page.status, 404) << ticker;
        const Response api = get(std::string("/api/holdings/") + ticker);
        EXPECT_EQ(api.status, 404) << ticker;
        EXPECT_EQ(body(api)["state"], "ready") << ticker;
        EXPECT_TRUE(body(api).contains("error")) << ticker;
    }
}

TEST_F(PortfolioRoutesTest, PagesShowFormattedFiguresAndEmbedSafeJson) {
    write_ledger();
    refresh();
    const Response overview = get("/portfolio");
    EXPECT_NE(overview.body.find("id=\"pf-data\""), std::string::npos);
    EXPECT_NE(overview.body.find("/static/vendor/chart.umd.js"), std::string::npos);
    EXPECT_NE(overview.body.find("data-panel=\"AX\""), std::string::npos);

    const Response holdings = get("/holdings");
    EXPECT_NE(holdings.body.find("href=\"/holdings/AAPL\""), std::string::npos);
    EXPECT_NE(holdings.body.find("href=\"/holdings/ABC\""), std::string::npos);

    const Response detail = get("/holdings/AAPL");
    EXPECT_EQ(detail.status, 200);
    // The note shows as text and cannot end the script that carries the page values.
    EXPECT_EQ(detail.body.find("</script><b>"), std::string::npos);
    EXPECT_NE(detail.body.find("&lt;/script&gt;&lt;b&gt;x&lt;/b&gt;"), std::string::npos);
    EXPECT_NE(detail.body.find("\\u003c/script\\u003e"), std::string::npos);
}

}  // namespace
}  // namespace quillbrook
