/*
 * Tests the price cache that fetches daily closes and FX rates for ledger symbols and keeps them
 * in an SQLite file. The tests cover how closes are laid on the calendar, the stored rows and meta
 * keys, the wide tables from load(), failed and overlapping refreshes, and creation of the cache
 * file. Most tests run the real client against the fixture's FakeYahoo server. Others install
 * MarketDataClient subclasses through set_market_client to hold, version or grid the answers.
 * dump() returns each result row as pipe-joined text, which the expectations compare directly.
 */
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cache_test_support.h"
#include "log_capture.h"
#include "market/symbols.h"

using namespace quillbrook;
using namespace quillbrook::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Zone names passed to the answer builders, so bars are stamped at each exchange's local 16:00.
const std::string NY = "America/New_York";
const std::string SYD = "Australia/Sydney";

// Returns "date|close" strings in date order. The symbol is pasted into the SQL text as given.
std::vector<std::string> closes_of(const std::string& symbol) {
    return dump("SELECT date, close FROM prices WHERE symbol = '" + symbol + "' ORDER BY date");
}

// Snapshot of all three tables in one list. fx and meta rows are prefixed so that a before/after
// comparison covers everything at once.
std::vector<std::string> all_contents() {
    auto rows = dump("SELECT date, symbol, close FROM prices ORDER BY date, symbol");
    for (auto& r : dump("SELECT date, pair, close FROM fx ORDER BY date, pair")) rows.push_back("fx " + r);
    for (auto& r : dump("SELECT key, value FROM cache_meta ORDER BY key")) rows.push_back("meta " + r);
    return rows;
}

class PriceCache : public CacheTest {
protected:
    // AAPL: Friday before the Saturday inception, Monday, a null Tuesday, Wednesday, and a
    // Thursday after today. BHP.AX lists on Tuesday.
    void serve_week() {
        server.chart("AAPL", daily_answer("AAPL", NY,
                                          {{D(2024, 1, 5), 100.0},
                                           {D(2024, 1, 8), 101.0},
                                           {D(2024, 1, 9), std::nullopt},
                                           {D(2024, 1, 10), 103.0},
                                           {D(2024, 1, 11), 104.0}}));
        server.chart("BHP.AX", daily_answer("BHP.AX", SYD, {{D(2024, 1, 9), 45.0}}));
        // The FX series gets bars on the same four days, the Friday before the inception included.
        serve_fx({D(2024, 1, 5), D(2024, 1, 8), D(2024, 1, 9), D(2024, 1, 10)});
    }
};

TEST_F(PriceCache, WeekendFirstTradeLateListingGapAndCarryToToday) {
    serve_week();
    ASSERT_TRUE(price_cache::fetch_and_save({"AAPL.US", "BHP.AX"}, D(2024, 1, 6)));

    // The Friday close of 100 does not seed the weekend, because carrying starts inside the
    // calendar. Saturday and Sunday therefore stay NULL, Tuesday's null repeats Monday's 101, and
    // Thursday's bar after today is dropped.
    EXPECT_THAT(closes_of("AAPL"), ElementsAre("2024-01-06|NULL", "2024-01-07|NULL", "2024-01-08|101.0",
                                               "2024-01-09|101.0", "2024-01-10|103.0"));
    // BHP.AX stays NULL until its Tuesday listing, then carries 45.0 to today.
    EXPECT_THAT(closes_of("BHP.AX"), ElementsAre("2024-01-06|NULL", "2024-01-07|NULL", "2024-01-08|NULL",
                                                 "2024-01-09|45.0", "2024-01-10|45.0"));
    // Rows are stored under the market symbol, with the .US suffix removed.
    EXPECT_TRUE(closes_of("AAPL.US").empty());
    EXPECT_THAT(dump("SELECT date, close FROM fx WHERE pair = 'AUDTWD=X' ORDER BY date"),
                ElementsAre("2024-01-06|NULL", "2024-01-07|NULL", "2024-01-08|1.01", "2024-01-09|1.01",
                            "2024-01-10|1.01"));
    // Every supported pair gets one row per calendar day: 12 pairs times 5 days gives 60.
    EXPECT_THAT(dump("SELECT COUNT(*), COUNT(DISTINCT pair) FROM fx"), ElementsAre("60|12"));
    // No pair carries its Friday rate into the weekend.
    EXPECT_THAT(dump("SELECT COUNT(*) FROM fx WHERE date < '2024-01-08' AND close IS NOT NULL"), ElementsAre("0"));

    // The symbols are stored comma-joined in the order passed, and the inception as an ISO date.
    EXPECT_THAT(dump("SELECT key, value FROM cache_meta WHERE key <> 'last_updated' ORDER BY key"),
                ElementsAre("inception_date|2024-01-06", "symbols|AAPL.US,BHP.AX"));
    EXPECT_EQ(price_cache::last_updated(), NOW);  // the text reads back to the same double
    EXPECT_TRUE(price_cache::is_ready());
    EXPECT_FALSE(price_cache::is_fetching());
    // Two requests per refresh, one per symbol inside each.
    EXPECT_EQ(server.count("/v8/finance/chart/AAPL"), 1);
    EXPECT_EQ(server.count("/v8/finance/chart/USDAUD=X"), 1);
}

TEST_F(PriceCache, LoadGivesWideTablesOverTheCalendar) {
    serve_week();
    ASSERT_TRUE(price_cache::fetch_and_save({"AAPL.US", "BHP.AX"}, D(2024, 1, 6)));
    const auto [prices, fx] = price_cache::load();
    // load() pivots the stored rows into one column per market symbol over the calendar, with NULL
    // read back as NaN.
    EXPECT_EQ(prices.first_day(), D(2024, 1, 6));
    EXPECT_EQ(prices.rows(), 5u);
    EXPECT_EQ(prices.column_names(), (std::vector<std::string>{"AAPL", "BHP.AX"}));
    const auto& aapl = prices.column("AAPL");
    EXPECT_TRUE(std::isnan(aapl[0]) && std::isnan(aapl[1]));
    EXPECT_EQ(aapl[2], 101.0);
    EXPECT_EQ(aapl[3], 101.0);
    EXPECT_EQ(aapl[4], 103.0);
    EXPECT_EQ(prices.column("BHP.AX")[3], 45.0);

    // FX columns come out in sorted order, whatever order SUPPORTED_FX_PAIRS has.
    auto sorted_pairs = SUPPORTED_FX_PAIRS;
    std::sort(sorted_pairs.begin(), sorted_pairs.end());
    EXPECT_EQ(fx.column_names(), sorted_pairs);
    EXPECT_EQ(fx.first_day(), D(2024, 1, 6));
    EXPECT_EQ(fx.rows(), 5u);
    EXPECT_EQ(fx.column("USDTWD=X")[4], 1.11);
}

TEST_F(PriceCache, SingleSymbolAndUnknownSymbolsAreStoredLikeOthers) {
    serve_week();
    // With one symbol, the stored column is still named by its market symbol.
    ASSERT_TRUE(price_cache::fetch_and_save({"AAPL.US"}, D(2024, 1, 8)));
    EXPECT_THAT(dump("SELECT DISTINCT symbol FROM prices"), ElementsAre("AAPL"));
    EXPECT_THAT(dump("SELECT value FROM cache_meta WHERE key = 'symbols'"), ElementsAre("AAPL.US"));

    // A second refresh replaces the whole cache: the new inception drops the older rows, as the fx
    // check below shows.
    ASSERT_TRUE(price_cache::fetch_and_save({"AAPL.US", "ZZZZ.US"}, D(2024, 1, 8)));
    // ZZZZ has no registered answer, so the server gives the delisted 404. The refresh still
    // succeeds and stores a NULL for each calendar day.
    EXPECT_THAT(closes_of("ZZZZ"), ElementsAre("2024-01-08|NULL", "2024-01-09|NULL", "2024-01-10|NULL"));
    EXPECT_THAT(closes_of("AAPL"), ElementsAre("2024-01-08|101.0", "2024-01-09|101.0", "2024-01-10|103.0"));
    EXPECT_THAT(dump("SELECT MIN(date) FROM fx"), ElementsAre("2024-01-08"));  // older rows gone
}

TEST_F(PriceCache, ARateLimitFollowedBySuccessRefreshes) {
    serve_week();
    // Queue of {429, success}: the refresh only passes if it asks again after the rate limit and
    // uses the second answer.
    server.chart("AAPL", {FakeAnswer{429, "", {}, false}, daily_answer("AAPL", NY, {{D(2024, 1, 9), 7.5}})});
    ASSERT_TRUE(price_cache::fetch_and_save({"AAPL.US"}, D(2024, 1, 8)));
    // The only bar is on the 9th, so the 8th stays NULL and the 10th carries 7.5.
    EXPECT_THAT(closes_of("AAPL"), ElementsAre("2024-01-08|NULL", "2024-01-09|7.5", "2024-01-10|7.5"));
}

// Each case first makes a good refresh on the 10th, then breaks the server and refreshes on the
// 11th. That second refresh must fail, log an error and leave every table, the timestamp and the
// flags as they were.
TEST_F(PriceCache, AFailedRefreshLeavesContentsStampsAndReadinessAlone) {
    struct Case {
        std::string name;
        std::function<void(FakeYahoo&)> break_it;
    };
    // A hanging handler stays parked until the server is destroyed, so this case needs the client
    // to give up through its own timeout.
    FakeAnswer silent;
    silent.hang = true;
    const std::vector<Case> cases = {
        {"malformed body", [](FakeYahoo& s) { s.chart("AAPL", FakeAnswer{200, "{\"chart\":", {}, false}); }},
        {"rate limited", [](FakeYahoo& s) { s.chart("AAPL", FakeAnswer{429, "", {}, false}); }},
        {"no closes at all", [](FakeYahoo& s) {
             s.chart("AAPL", delisted_answer());
             s.chart("BHP.AX", recorded("chart_APS.AX_1d_asx_no_data_2022.wrapped.json"));
         }},
        {"fx request fails", [](FakeYahoo& s) { s.chart("AUDUSD=X", FakeAnswer{503, "", {}, false}); }},
        {"time-out", [silent](FakeYahoo& s) { s.chart("BHP.AX", silent); }},
    };
    for (const auto& c : cases) {
        // serve_week re-registers AAPL and BHP.AX, replacing the answers the previous case broke.
        serve_week();
        set_today(D(2024, 1, 10), NOW);
        ASSERT_TRUE(price_cache::fetch_and_save({"AAPL.US", "BHP.AX"}, D(2024, 1, 6))) << c.name;
        const auto before = all_contents();

        c.break_it(server);
        // A later today and a later stamp, so any write by the failed refresh would show up in the
        // comparison.
        set_today(D(2024, 1, 11), NOW + 86400);
        LogCapture log;
        EXPECT_FALSE(price_cache::fetch_and_save({"AAPL.US", "BHP.AX"}, D(2024, 1, 6))) << c.name;
        EXPECT_THAT(log.text(), HasSubstr("error price_cache.fetch_and_save failed")) << c.name;
        EXPECT_EQ(all_contents(), before) << c.name;
        EXPECT_EQ(price_cache::last_updated(), NOW) << c.name;
        EXPECT_TRUE(price_cache::is_ready()) << c.name;
        EXPECT_FALSE(price_cache::is_fetching()) << c.name;
    }
}

// A client that holds its first answer until told to go on.
class GatedClient : public MarketDataClient {
public:
    std::promise<void> entered;
    std::promise<void> go;
    bool fail = false;

    // Only the first call, chosen by the atomic exchange, signals entered and blocks on go. Later
    // calls answer at once with one row at start, holding 2.0 per symbol, or throw when fail is
    // set.
    DailyCloses daily_closes(const std::vector<std::string>& symbols, Day start) override {
        if (!started_.exchange(true)) {
            entered.set_value();
            go_future_.wait();
        }
        if (fail) throw MarketDataError("no network: test");
        DailyCloses t;
        t.symbols = symbols;
        t.days = {start};
        t.closes.assign(symbols.size(), std::vector<double>{2.0});
        return t;
    }
    std::vector<SymbolMatch> search(const std::string&) override { return {}; }

private:
    std::atomic<bool> started_{false};
    // Declared after go, so go is already constructed when its shared future is taken.
    std::shared_future<void> go_future_ = go.get_future().share();
};

TEST_F(PriceCache, ASecondRefreshDuringOneIsRefusedAtOnceAndTheFlagClearsAfterwards) {
    for (const bool fail : {false, true}) {
        auto client = std::make_shared<GatedClient>();
        client->fail = fail;
        price_cache::set_market_client(client);
        auto entered = client->entered.get_future();
        // The first refresh runs on another thread. Waiting for entered guarantees it is inside
        // the client, so the fetching flag must be set.
        auto first = std::async(std::launch::async, [] { return price_cache::fetch_and_save({"AAPL.US"}, D(2024, 1, 9)); });
        entered.wait();
        EXPECT_TRUE(price_cache::is_fetching());
        EXPECT_FALSE(price_cache::fetch_and_save({"AAPL.US"}, D(2024, 1, 9)));  // returns without waiting
        EXPECT_TRUE(price_cache::is_fetching());
        client->go.set_value();
        // When fail is set, the first refresh returns false, and the flag must still clear.
        EXPECT_EQ(first.get(), !fail);
        EXPECT_FALSE(price_cache::is_fetching());
    }
    // And the next one runs.
    auto client = std::make_shared<GatedClient>();
    client->go.set_value();
    price_cache::set_market_client(client);
    EXPECT_TRUE(price_cache::fetch_and_save({"AAPL.US"}, D(2024, 1, 9)));
}

// Answers version v: 2 + v % 2 of the asked symbols, every close and rate equal to v.
class VersionedClient : public MarketDataClient {
public:
    std::atomic<int> version{0};
    // A request for more than 3 symbols is taken as the FX request and answered in full. The 3
    // stock symbols get 2 + v % 2 columns, so v = 1 gives 3 columns and v = 2 gives 2.
    DailyCloses daily_closes(const std::vector<std::string>& symbols, Day start) override {
        const int v = version.load();
        const bool fx = symbols.size() > 3;
        const std::size_t n = fx ? symbols.size() : static_cast<std::size_t>(2 + v % 2);
        DailyCloses t;
        t.symbols.assign(symbols.begin(), symbols.begin() + static_cast<long>(n));
        t.days = {start};
        t.closes.assign(n, std::vector<double>{static_cast<double>(v)});
        return t;
    }
    std::vector<SymbolMatch> search(const std::string&) override { return {}; }
};

// Two readers call load() while 12 refreshes rewrite the cache. Each load must show a single
// version: a column count matching that version's parity, and every price and rate equal to it.
TEST_F(PriceCache, ReadersDuringRewritesSeeOneWholeRefresh) {
    auto client = std::make_shared<VersionedClient>();
    price_cache::set_market_client(client);
    const std::vector<std::string> symbols = {"A.US", "B.US", "C.US"};
    ASSERT_TRUE(price_cache::fetch_and_save(symbols, D(2022, 1, 1)));

    std::atomic<bool> done{false};
    std::atomic<int> loads{0};
    std::vector<std::string> problems;
    std::mutex problems_lock;
    auto reader = [&] {
        while (!done.load()) {
            const auto [prices, fx] = price_cache::load();
            ++loads;
            if (prices.column_count() == 0 || prices.rows() == 0) {
                std::lock_guard lock(problems_lock);
                problems.push_back("empty prices");
                continue;
            }
            // The first cell tells which version this load saw. The checks below hold every other
            // cell and the column count to that version.
            const double v = prices.column_at(0)[0];
            std::string problem;
            if (prices.column_count() != static_cast<std::size_t>(2 + static_cast<int>(v) % 2)) problem = "columns";
            for (std::size_t c = 0; c < prices.column_count(); ++c)
                for (double x : prices.column_at(c))
                    if (x != v) problem = "prices";
            for (std::size_t c = 0; c < fx.column_count(); ++c)
                for (double x : fx.column_at(c))
                    if (x != v) problem = "fx";
            if (!price_cache::is_ready()) problem = "not ready";
            if (!problem.empty()) {
                std::lock_guard lock(problems_lock);
                problems.push_back(problem + " at version " + std::to_string(v));
            }
        }
    };
    std::thread r1(reader), r2(reader);
    for (int v = 1; v <= 12; ++v) {
        client->version = v;
        EXPECT_TRUE(price_cache::fetch_and_save(symbols, D(2022, 1, 1)));
    }
    while (loads.load() < 4) std::this_thread::yield();
    // done is set only after at least four loads in total, so the readers have had a chance to
    // overlap the rewrites.
    done = true;
    r1.join();
    r2.join();
    // gtest streams the message only on failure, so front() is called only when problems is not
    // empty.
    EXPECT_TRUE(problems.empty()) << problems.front();
}

// Answers every asked symbol with a close on each day from the start through 10 January,
// the close of symbol i on day d being 100 * i + d.
class GridClient : public MarketDataClient {
public:
    // Unlike the note above, the close is 100 * i + r, where r is the day's offset from start
    // rather than its date.
    DailyCloses daily_closes(const std::vector<std::string>& symbols, Day start) override {
        DailyCloses t;
        t.symbols = symbols;
        for (Day d = start; d <= D(2024, 1, 10); d += std::chrono::days{1}) t.days.push_back(d);
        t.closes.resize(symbols.size());
        for (std::size_t i = 0; i < symbols.size(); ++i)
            for (std::size_t r = 0; r < t.days.size(); ++r)
                t.closes[i].push_back(100.0 * static_cast<double>(i) + static_cast<double>(r));
        return t;
    }
    std::vector<SymbolMatch> search(const std::string&) override { return {}; }
};

TEST_F(PriceCache, EveryCellIsStoredWhateverTheNumberOfRows) {
    price_cache::set_market_client(std::make_shared<GridClient>());
    struct Case {
        int symbols;
        Day start;
    };
    // 1 row; 64 rows (one full batch); 65; 130; 7 x 37 rows.
    for (const Case& c : {Case{1, D(2024, 1, 10)}, Case{16, D(2024, 1, 7)}, Case{13, D(2024, 1, 6)},
                          Case{26, D(2024, 1, 6)}, Case{37, D(2024, 1, 4)}}) {
        std::vector<std::string> symbols;
        // Numbering from 100 keeps every name three digits long, so the sorted column order
        // matches i.
        for (int i = 0; i < c.symbols; ++i) symbols.push_back("S" + std::to_string(100 + i) + ".AX");
        ASSERT_TRUE(price_cache::fetch_and_save(symbols, c.start));
        const auto days = (D(2024, 1, 10) - c.start).count() + 1;
        const auto rows = days * c.symbols;
        // Sum over i and r of 100 i + r.
        const long long sum = 100LL * days * c.symbols * (c.symbols - 1) / 2 + 1LL * c.symbols * days * (days - 1) / 2;
        EXPECT_THAT(dump("SELECT COUNT(*), COUNT(DISTINCT date || symbol), CAST(SUM(close) AS INTEGER) FROM prices"),
                    ElementsAre(std::to_string(rows) + "|" + std::to_string(rows) + "|" + std::to_string(sum)))
            << c.symbols;
        // Every one of the 12 pairs has one row per day.
        EXPECT_THAT(dump("SELECT COUNT(*) FROM fx"), ElementsAre(std::to_string(days * 12))) << c.symbols;
        const auto [prices, fx] = price_cache::load();
        EXPECT_EQ(prices.column("S100.AX")[0], 0.0);
        // The last column belongs to the last symbol, and its last row to the last day.
        EXPECT_EQ(prices.column_at(prices.column_count() - 1)[static_cast<std::size_t>(days - 1)],
                  100.0 * (c.symbols - 1) + static_cast<double>(days - 1));
    }
}

TEST_F(PriceCache, ProbesWithoutACacheFileAnswerDefaultsAndCreateNothing) {
    EXPECT_FALSE(price_cache::is_ready());
    EXPECT_EQ(price_cache::last_updated(), 0.0);
    EXPECT_FALSE(price_cache::is_fetching());
    // The read-only probes must not create the cache directory or the file.
    EXPECT_FALSE(std::filesystem::exists(price_cache::CACHE_DB()));
    EXPECT_FALSE(std::filesystem::exists(price_cache::CACHE_DIR()));
}

TEST_F(PriceCache, SetupMakesAnEmptyCacheThatLoadsAsEmptyTables) {
    // setup() creates the file with no content, and it reads as not ready with a zero timestamp.
    price_cache::setup();
    ASSERT_TRUE(std::filesystem::exists(price_cache::CACHE_DB()));
    EXPECT_FALSE(price_cache::is_ready());
    EXPECT_EQ(price_cache::last_updated(), 0.0);
    const auto [prices, fx] = price_cache::load();
    EXPECT_EQ(prices.rows(), 0u);
    EXPECT_EQ(prices.column_count(), 0u);
    EXPECT_EQ(fx.rows(), 0u);
    EXPECT_EQ(fx.column_count(), 0u);
}

TEST_F(PriceCache, ACacheFileGetsLargePagesWhicheverWayItIsCreated) {
    serve_week();
    for (bool through_setup : {true, false}) {
        // Removing the whole directory between passes makes each pass create the file anew, once
        // through setup() and once through the first refresh.
        std::filesystem::remove_all(price_cache::CACHE_DIR());
        if (through_setup) price_cache::setup();
        ASSERT_TRUE(price_cache::fetch_and_save({"AAPL.US"}, D(2024, 1, 8)));
        EXPECT_THAT(dump("PRAGMA page_size"), ElementsAre("16384")) << "through setup: " << through_setup;
        EXPECT_THAT(dump("PRAGMA journal_mode"), ElementsAre("wal")) << "through setup: " << through_setup;
    }
}

TEST_F(PriceCache, SetupFailuresAreIgnoredAndTheNextRefreshTriesAgain) {
    // A plain file at the cache directory's path makes directory creation fail.
    const auto blocker = dir_ / "data" / "price_cache";
    { std::ofstream(blocker) << "a file where the folder should be"; }
    EXPECT_NO_THROW(price_cache::setup());
    EXPECT_FALSE(price_cache::is_ready());
    EXPECT_EQ(price_cache::last_updated(), 0.0);
    serve_week();
    LogCapture log;
    EXPECT_FALSE(price_cache::fetch_and_save({"AAPL.US"}, D(2024, 1, 8)));
    EXPECT_THAT(log.text(), HasSubstr("price_cache.fetch_and_save failed"));
    // With the blocker gone, the next refresh creates the cache itself, with no setup() call.
    std::filesystem::remove(blocker);
    EXPECT_TRUE(price_cache::fetch_and_save({"AAPL.US"}, D(2024, 1, 8)));
    EXPECT_TRUE(price_cache::is_ready());
}

TEST_F(PriceCache, LastUpdatedReadsOnlyANumber) {
    price_cache::setup();
    struct Case {
        std::string stored;
        double expected;
    };
    // The stored text must be a finite number in full. Partial, empty, nan and inf all read as
    // 0.0, while the 17-digit value reads back exactly.
    for (const Case& c : {Case{"1704900000.1234567", 1704900000.1234567}, Case{"1700000000", 1700000000.0},
                          Case{"not a number", 0.0}, Case{"", 0.0}, Case{"12abc", 0.0}, Case{"nan", 0.0},
                          Case{"inf", 0.0}}) {
        {
            // A separate connection writes the row directly. It closes at the end of the block,
            // before last_updated() reads.
            SQLite::Database db(price_cache::CACHE_DB().string(), SQLite::OPEN_READWRITE);
            SQLite::Statement put(db, "INSERT OR REPLACE INTO cache_meta (key, value) VALUES ('last_updated', ?)");
            put.bind(1, c.stored);
            put.exec();
        }
        EXPECT_EQ(price_cache::last_updated(), c.expected) << c.stored;
    }
}

TEST(LayOnCalendar, CarriesTheLastPresentCloseAndDropsDaysAfterTheLast) {
    DailyCloses t;
    t.days = {D(2024, 1, 1), D(2024, 1, 3), D(2024, 1, 5), D(2024, 1, 8), D(2024, 1, 12)};
    t.symbols = {"A", "B"};
    const double nan = std::nan("");
    // The calendar runs 2 to 10 January, 9 rows. Row 0 is the 2nd, NaN even though 1 January had
    // 0.5. A's 1.0 on the 3rd carries over the NaN on the 5th to the 7th, 3.0 from the 8th fills
    // the rest, and the 12th falls off.
    t.closes = {{0.5, 1.0, nan, 3.0, 9.0}, {0.5, nan, nan, 30.0, 90.0}};  // 1 January is before the calendar
    const DayTable cal = price_cache::lay_on_calendar(t, {"A", "B", "C"}, D(2024, 1, 2), D(2024, 1, 10));
    ASSERT_EQ(cal.rows(), 9u);
    EXPECT_EQ(cal.column_names(), (std::vector<std::string>{"A", "B"}));  // C was not answered
    const std::vector<double> a = {nan, 1.0, 1.0, 1.0, 1.0, 1.0, 3.0, 3.0, 3.0};
    const std::vector<double> b = {nan, nan, nan, nan, nan, nan, 30.0, 30.0, 30.0};
    for (std::size_t r = 0; r < 9; ++r) {
        EXPECT_TRUE(cal.column("A")[r] == a[r] || (std::isnan(a[r]) && std::isnan(cal.column("A")[r]))) << r;
        EXPECT_TRUE(cal.column("B")[r] == b[r] || (std::isnan(b[r]) && std::isnan(cal.column("B")[r]))) << r;
    }
}

TEST(LayOnCalendar, ASingleAnsweredSeriesStandsForTheSingleName) {
    DailyCloses t;
    t.days = {D(2024, 1, 3)};
    t.symbols = {"Close"};
    t.closes = {{5.0}};
    // An answer with one series named "Close" is renamed to the one requested name. The 4th
    // carries the 3rd's 5.0.
    const DayTable cal = price_cache::lay_on_calendar(t, {"AUDCAD=X"}, D(2024, 1, 3), D(2024, 1, 4));
    EXPECT_EQ(cal.column_names(), (std::vector<std::string>{"AUDCAD=X"}));
    EXPECT_EQ(cal.column("AUDCAD=X")[1], 5.0);
}

TEST(MarketSymbol, DropsOnlyTheUsSuffix) {
    // Only an exact ".US" ending is dropped: "US.AX", "BUS.TO" and ".TWO" stay as they are.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"AAPL.US", "AAPL"}, {"BHP.AX", "BHP.AX"}, {"2330.TW", "2330.TW"}, {"US.AX", "US.AX"},
        {"BUS.TO", "BUS.TO"}, {"6488.TWO", "6488.TWO"}};
    for (const auto& [full, market] : cases) EXPECT_EQ(market_symbol(full), market) << full;
}

}  // namespace
