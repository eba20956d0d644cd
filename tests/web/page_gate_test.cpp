/*
 * Tests the gate that `_require_portfolio` puts in front of portfolio pages. With no trades it
 * returns a "No trades yet" page. With trades but an empty price cache it returns a waiting page
 * that carries the requested path and query. Once closes are cached it hands the portfolio to the
 * handler, and a failed build becomes a 500 page. The fixture registers two routes on one app, and
 * their shared handler returns the gate's page when there is one and otherwise "assets N".
 */
#include <gtest/gtest.h>

#include "holder_fixture.h"
#include "web/app.h"
#include "web/page_gate.h"

namespace quillbrook {
namespace {

using testing::HolderTest;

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
                // A returned page ends the request, so "assets N" appears only once a portfolio
                // was built.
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
    // Emptying the cache while trades exist leads to the waiting page rather than the no-trades
    // one.
    std::filesystem::remove_all(price_cache::CACHE_DIR(), ec);
    price_cache::setup();
    write_trades_of({"AAPL", "US"});
    auto detail = get("/holdings/AAPL");
    EXPECT_EQ(detail.status, 200);
    EXPECT_NE(detail.body.find("data-next-url=\"/holdings/AAPL\""), std::string::npos) << detail.body;
    auto overview = get("/portfolio", "a=1&b=%20x");
    // The query stays raw in the URL: `%20` is left encoded and only the ampersand is escaped for
    // HTML.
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
    auto page = get("/portfolio");
    EXPECT_EQ(page.status, 500);
    // The refresh above fetched only AAPL.US, so MSFT has trades but no closes and the build
    // fails.
    EXPECT_NE(page.body.find("The price cache has no closes for MSFT (MSFT.US)"), std::string::npos) << page.body;
}

}  // namespace
}  // namespace quillbrook
