/*
 * Tests for YahooClient, run against a local FakeYahoo server that replays recorded or built chart
 * and search answers and records each request it gets. Each test serves answers per symbol and
 * builds a client with fast retry options. It then calls daily_closes or short_name and checks
 * three things: the table that comes back, the requests the server saw, and the log or error text.
 * The tests cover column order and missing values, bounded concurrent fetching, retries, readable
 * failure messages, timeouts, the optional cookie-and-crumb handshake, and how options read the
 * environment.
 */
#include <cmath>
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_yahoo.h"
#include "log_capture.h"
#include "market/yahoo_client.h"

using namespace quillbrook;
using namespace quillbrook::testing;
using namespace std::chrono;
using ::testing::HasSubstr;

namespace {

// Builds a calendar Day from year, month and day, so dates in the tests read as numbers.
Day D(int y, unsigned m, unsigned d) { return Day{year{y} / month{m} / day{d}}; }

// Points every host at the fake server. A 1 ms backoff, capped at 5 ms, keeps tests that retry
// four times fast. The 5 s timeout is long enough that only the timeout test, which lowers it,
// ever times out.
YahooClientOptions fast_options(const FakeYahoo& server) {
    auto o = YahooClientOptions::with_base_url(server.base_url() + "/");
    o.backoff = milliseconds{1};
    o.max_backoff = milliseconds{5};
    o.request_timeout = milliseconds{5000};
    return o;
}

// Returns the MarketDataError message, or a fixed text when nothing was thrown, so a HasSubstr
// check fails with a readable value instead of an uncaught exception.
std::string failure_of(YahooClient& client, const std::vector<std::string>& symbols) {
    try {
        client.daily_closes(symbols, D(2024, 9, 1));
    } catch (const MarketDataError& e) {
        return e.what();
    }
    return "(no failure)";
}

// Five symbols of four kinds: a recorded AAPL answer, a recorded answer with no data, a recorded
// delisted 404, a built BHP answer and an unserved GHOST. The table must still have one column for
// each symbol, in the order asked.
TEST(YahooClient, RecordedAnswersBecomeOneColumnPerSymbolInTheOrderAsked) {
    FakeYahoo server;
    server.chart("AAPL", recorded("chart_AAPL_1d_10days.raw.json"));
    server.chart("APS.AX", recorded("chart_APS.AX_1d_asx_no_data_2022.wrapped.json"));
    server.chart("SIX", recorded("chart_error_delisted_SIX_404_2024.wrapped.json"));
    server.chart("BHP.AX", daily_answer("BHP.AX", "Australia/Sydney", {{D(2024, 10, 2), 45.123}, {D(2024, 10, 14), 46.0}}));
    YahooClient client(fast_options(server));
    LogCapture log;

    // GHOST is served nothing: the fake answers like the service does for an unknown symbol.
    const DailyCloses t = client.daily_closes({"SIX", "AAPL", "GHOST", "APS.AX", "BHP.AX"}, D(2024, 9, 30));
    // The order asked (SIX first), not alphabetical or fetch-completion order, decides the column
    // order.
    ASSERT_EQ(t.symbols, (std::vector<std::string>{"SIX", "AAPL", "GHOST", "APS.AX", "BHP.AX"}));
    // 10 AAPL days plus BHP's 14 October.
    ASSERT_EQ(t.days.size(), 11u);
    // The start is 30 September and it is also the first AAPL day, so no earlier row appears.
    EXPECT_EQ(t.days.front(), D(2024, 9, 30));
    EXPECT_EQ(t.days.back(), D(2024, 10, 14));
    const auto& aapl = *t.column("AAPL");
    // Index 1 is 1 October, AAPL's second day.
    EXPECT_DOUBLE_EQ(aapl[1], 226.21);
    // Index 10 is 14 October, a day only BHP has, so AAPL holds NaN there.
    EXPECT_TRUE(std::isnan(aapl[10]));
    const auto& bhp = *t.column("BHP.AX");
    // Rows 0 and 1 (30 September and 1 October) have no BHP close, so 2 October is index 2; the
    // served 45.123 comes back rounded to 45.12.
    EXPECT_DOUBLE_EQ(bhp[2], 45.12);
    EXPECT_DOUBLE_EQ(bhp[10], 46.0);
    // Symbols with no data, a delisted error or no answer at all give all-NaN columns rather than
    // failing the call.
    for (const char* gone : {"SIX", "GHOST", "APS.AX"})
        for (double v : *t.column(gone)) EXPECT_TRUE(std::isnan(v)) << gone;
    const std::string logged = log.text();
    // Each empty symbol is logged as a warning; for SIX the service's own description is passed
    // through.
    EXPECT_THAT(logged, HasSubstr("warning market data: no closes for GHOST"));
    EXPECT_THAT(logged, HasSubstr("No data found, symbol may be delisted"));
    EXPECT_THAT(logged, HasSubstr("no closes for APS.AX"));
}

// Checks the request itself: the chart path, a daily interval, a window whose period1 lies before
// the start day and whose period2 lies after it, and a user agent that looks like a browser.
TEST(YahooClient, AsksForDailyBarsFromBeforeTheStartWithABrowserUserAgent) {
    FakeYahoo server;
    server.chart("AUDUSD=X", daily_answer("AUDUSD=X", "Europe/London", {{D(2024, 1, 8), 0.67}}));
    YahooClient client(fast_options(server));
    const DailyCloses t = client.daily_closes({"AUDUSD=X"}, D(2024, 1, 8));
    ASSERT_EQ(t.days.size(), 1u);
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, "/v8/finance/chart/AUDUSD=X");
    EXPECT_EQ(reqs[0].params.find("interval")->second, "1d");
    // Midnight UTC of the start day, in epoch seconds, is the value both period bounds are
    // compared with.
    const auto start_utc = duration_cast<seconds>(D(2024, 1, 8).time_since_epoch()).count();
    EXPECT_LT(std::stoll(reqs[0].params.find("period1")->second), start_utc);
    EXPECT_GT(std::stoll(reqs[0].params.find("period2")->second), start_utc);
    EXPECT_THAT(reqs[0].user_agent, ::testing::StartsWith("Mozilla/5.0"));
    EXPECT_EQ(reqs[0].params.count("crumb"), 0u);  // no handshake unless asked for
    EXPECT_EQ(server.count("/v1/test/getcrumb"), 0);
}

// Nine symbols, each answered after a 150 ms delay, with at most three connections. The server
// must never see more than three at once, yet at least two must overlap, which shows the fetches
// are not one at a time.
TEST(YahooClient, FetchesSymbolsConcurrentlyOverABoundedNumberOfConnections) {
    FakeYahoo server;
    server.set_chart_delay(milliseconds{150});
    std::vector<std::string> symbols;
    for (int i = 0; i < 9; ++i) {
        const std::string s = "S" + std::to_string(i);
        symbols.push_back(s);
        server.chart(s, daily_answer(s, "America/New_York", {{D(2024, 1, 8), 1.0 + i}}));
    }
    auto o = fast_options(server);
    o.max_connections = 3;
    YahooClient client(o);
    const DailyCloses t = client.daily_closes(symbols, D(2024, 1, 1));
    for (int i = 0; i < 9; ++i) EXPECT_DOUBLE_EQ((*t.column("S" + std::to_string(i)))[0], 1.0 + i);
    EXPECT_LE(server.peak_concurrency(), 3);
    EXPECT_GE(server.peak_concurrency(), 2);
}

// The 429 and the 502 are each retried, and the third answer succeeds, so there are exactly three
// chart requests and the ten recorded days.
TEST(YahooClient, RetriesRateLimitsAndServerErrorsThenSucceeds) {
    FakeYahoo server;
    FakeAnswer limited{429, "Too Many Requests", {{"Retry-After", "0"}}, false};
    FakeAnswer broken{502, "Bad Gateway", {}, false};
    server.chart("AAPL", {limited, broken, recorded("chart_AAPL_1d_10days.raw.json")});
    YahooClient client(fast_options(server));
    LogCapture log;
    const DailyCloses t = client.daily_closes({"AAPL"}, D(2024, 9, 1));
    EXPECT_EQ(t.days.size(), 10u);
    EXPECT_EQ(server.count("/v8/finance/chart/AAPL"), 3);
    // The log counts attempts out of four, the same limit the failure test sees as four requests
    // for a 429 or a 503.
    EXPECT_THAT(log.text(), HasSubstr("answered HTTP 429, attempt 1 of 4"));
}

// Each case makes AAPL fail in one way while MSFT has good data. The whole call must still throw
// with the expected message. The request count shows that only rate limits and 503s are retried (4
// attempts); bodies that cannot be read, a 400 and a 404 are tried once.
TEST(YahooClient, FailuresAreErrorsAUserCanActOn) {
    struct Case {
        std::string name;
        FakeAnswer answer;
        std::string message;
        int requests;
    };
    const std::vector<Case> cases = {
        {"rate limited", {429, "", {}, false}, "rate limited by the market-data service, retrying later", 4},
        {"unavailable", {503, "", {}, false}, "the market-data service is unavailable (HTTP 503), retrying later", 4},
        {"malformed", {200, "<html>Will be right back</html>", {}, false}, "could not be read (not JSON)", 1},
        {"truncated", {200, R"({"chart":{"result":[{"meta":)", {}, false}, "could not be read", 1},
        {"bad request",
         {400, R"({"chart":{"result":null,"error":{"code":"Bad Request","description":"Invalid input - interval=1x is not supported"}}})", {}, false},
         "answered HTTP 400 for AAPL: Invalid input", 1},
        {"plain 404", {404, "<html>not here</html>", {}, false}, "answered HTTP 404 for AAPL", 1},
    };
    for (const auto& c : cases) {
        FakeYahoo server;
        server.chart("MSFT", daily_answer("MSFT", "America/New_York", {{D(2024, 9, 3), 1.0}}));
        server.chart("AAPL", c.answer);
        auto o = fast_options(server);
        // A single connection lets the fetches run one after another, never side by side.
        o.max_connections = 1;
        YahooClient client(o);
        EXPECT_THAT(failure_of(client, {"AAPL", "MSFT"}), HasSubstr(c.message)) << c.name;
        EXPECT_EQ(server.count("/v8/finance/chart/AAPL"), c.requests) << c.name;
    }
}

// When every symbol comes back empty, whether from a no-data answer or an unknown symbol, the call
// fails and names how many symbols were asked for.
TEST(YahooClient, NoClosesForAnySymbolIsAFailure) {
    FakeYahoo server;
    server.chart("APS.AX", recorded("chart_APS.AX_1d_asx_no_data_2022.wrapped.json"));
    YahooClient client(fast_options(server));
    EXPECT_THAT(failure_of(client, {"APS.AX", "GHOST"}), HasSubstr("no closes for any of the 2 symbols"));
}

// A hanging answer with a 300 ms timeout must fail with a message that gives the timeout in
// seconds, 0.3.
TEST(YahooClient, AServerThatNeverAnswersTimesOut) {
    FakeYahoo server;
    FakeAnswer silent;
    silent.hang = true;
    server.chart("AAPL", silent);
    auto o = fast_options(server);
    o.request_timeout = milliseconds{300};
    YahooClient client(o);
    EXPECT_THAT(failure_of(client, {"AAPL"}), HasSubstr("did not answer within 0.3 s"));
}

// The fake server is destroyed at the end of the inner block, so its port is closed and a
// connection attempt there fails. The client has to report this as no network.
TEST(YahooClient, NoServiceAtTheAddressIsNoNetwork) {
    std::string base;
    {
        FakeYahoo gone;  // a port that was just free and is closed again
        base = gone.base_url();
    }
    auto o = YahooClientOptions::with_base_url(base);
    o.backoff = milliseconds{1};
    YahooClient client(o);
    EXPECT_THAT(failure_of(client, {"AAPL"}), HasSubstr("no network"));
}

// With require_crumb, the client must first fetch the root page for a cookie and then the crumb.
// Over a chart fetch and a search it must do each step once and then reuse the crumb.
TEST(YahooClient, PerformsTheCookieAndCrumbHandshakeOnlyWhenAskedAndKeepsTheCrumb) {
    FakeYahoo server;
    server.require_crumb();
    server.chart("AAPL", recorded("chart_AAPL_1d_10days.raw.json"));
    server.search("AAPL", recorded("search_AAPL.wrapped.json"));
    YahooClient client(fast_options(server));

    const DailyCloses t = client.daily_closes({"AAPL"}, D(2024, 9, 1));
    EXPECT_EQ(t.days.size(), 10u);
    EXPECT_EQ(client.short_name("AAPL"), "Apple Inc.");
    EXPECT_EQ(server.count("/"), 1);
    EXPECT_EQ(server.count("/v1/test/getcrumb"), 1);
    const auto reqs = server.requests();
    // The third request is expected to carry the session cookie, and the last one, the search, the
    // crumb the server handed out.
    ASSERT_GE(reqs.size(), 5u);
    EXPECT_THAT(reqs[2].cookie, HasSubstr("A3=session-cookie"));  // the crumb was asked for with the cookie
    EXPECT_EQ(reqs.back().params.find("crumb")->second, server.crumb_value);
}

TEST(YahooClient, ShortNameThroughTheSearchEndpoint) {
    FakeYahoo server;
    server.search("AAPL", recorded("search_AAPL.wrapped.json"));
    server.search("APC.F", recorded("search_apple.raw.json"));
    server.search("BHP.AX", FakeAnswer{500, "", {}, false});
    YahooClient client(fast_options(server));
    EXPECT_EQ(client.short_name("AAPL"), "Apple Inc.");
    // The name comes back with its inner padding; only the leading and trailing spaces are
    // trimmed.
    EXPECT_EQ(client.short_name("APC.F"), "Apple Inc.                    R");
    EXPECT_EQ(client.short_name("ZZZZ"), "ZZZZ");  // an empty list of matches
    // A 500 from search is an error, unlike an empty list of matches, which falls back to the
    // symbol.
    EXPECT_THROW(client.short_name("BHP.AX"), MarketDataError);
    // The symbol is sent as the q parameter of the first search.
    EXPECT_EQ(server.requests().front().params.find("q")->second, "AAPL");
}

// A market URL in the environment replaces all hosts and loses its trailing slash, and the crumb
// URL is built on it. Once the variable is unset, the public default hosts come back.
TEST(YahooClientOptions, TheEnvironmentReplacesEveryHost) {
    ::setenv("QUILLBROOK_MARKET_URL", "http://127.0.0.1:8123/", 1);
    const auto o = YahooClientOptions::from_environment();
    ::unsetenv("QUILLBROOK_MARKET_URL");
    EXPECT_EQ(o.chart_base, "http://127.0.0.1:8123");
    EXPECT_EQ(o.search_base, "http://127.0.0.1:8123");
    EXPECT_EQ(o.crumb_url, "http://127.0.0.1:8123/v1/test/getcrumb");
    const auto d = YahooClientOptions::from_environment();
    EXPECT_EQ(d.chart_base, "https://query1.finance.yahoo.com");
    EXPECT_EQ(d.search_base, "https://query2.finance.yahoo.com");
}

}  // namespace
