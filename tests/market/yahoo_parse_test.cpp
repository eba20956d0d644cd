/*
 * Tests for the pure parsing functions used by the market client: parse_chart turns a chart answer
 * into a ChartSeries of (exchange day, close) pairs, combine_series merges several series into one
 * table, and parse_search reads search matches. Recorded answers check real shapes, including null
 * rows, live bars and answers with no data; built answers test time-zone labelling, collapsing
 * several bars of one day, rounding to the price hint and stamps out of range. The tests also tell
 * the no-data case, an empty series with a reason, apart from bodies that cannot be read, which
 * throw MarketDataError. A stub client shows how short_name picks a name from the search matches.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "fake_yahoo.h"
#include "market/yahoo_parse.h"

using namespace quillbrook;
using namespace quillbrook::testing;
using namespace std::chrono;

namespace {

Day D(int y, unsigned m, unsigned d) { return Day{year{y} / month{m} / day{d}}; }

// Parses only the body of a recorded fixture; the status and headers are not used.
ChartSeries parse_recorded(const std::string& file, const std::string& symbol, Day start) {
    return parse_chart(recorded(file).body, symbol, start);
}

// One recorded answer and its expected outcome: the number of rows after the start day, plus the
// first and last day and close.
struct RecordedCase {
    std::string file;
    std::string symbol;
    Day start;
    std::size_t rows;
    Day first_day;
    double first_close;
    Day last_day;
    double last_close;
};

class RecordedCharts : public ::testing::TestWithParam<RecordedCase> {};

// Checks the row count, both ends and that the days are strictly increasing, so no day appears
// twice.
TEST_P(RecordedCharts, LabelsBarsByExchangeDayAndRoundsToPriceHint) {
    const auto& c = GetParam();
    const ChartSeries s = parse_recorded(c.file, c.symbol, c.start);
    ASSERT_TRUE(s.has_data);
    ASSERT_EQ(s.closes.size(), c.rows);
    EXPECT_EQ(s.closes.front().first, c.first_day);
    EXPECT_DOUBLE_EQ(s.closes.front().second, c.first_close);
    EXPECT_EQ(s.closes.back().first, c.last_day);
    EXPECT_DOUBLE_EQ(s.closes.back().second, c.last_close);
    for (std::size_t i = 1; i < s.closes.size(); ++i) EXPECT_LT(s.closes[i - 1].first, s.closes[i].first);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, RecordedCharts,
    ::testing::Values(
        // 13:30Z is 09:30 in New York; closes like 226.2100067 come out as 226.21.
        RecordedCase{"chart_AAPL_1d_10days.raw.json", "AAPL", D(2024, 9, 1), 10, D(2024, 9, 30), 233.0,
                     D(2024, 10, 11), 227.55},
        // The live bar stamped at regularMarketTime (20:00:01Z) is the 29 October close.
        RecordedCase{"chart_AAPL_1d_6mo_live_last_row.raw.json", "AAPL", D(2025, 1, 1), 127, D(2025, 4, 30), 212.5,
                     D(2025, 10, 29), 269.7},
        // A start day inside the data drops the days before it.
        RecordedCase{"chart_AAPL_1d_10days.raw.json", "AAPL", D(2024, 10, 5), 5, D(2024, 10, 7), 221.69,
                     D(2024, 10, 11), 227.55},
        // FX in London at 00:00 local, four decimals.
        RecordedCase{"chart_EURUSDX_1d_2020_fullyear.wrapped.json", "EURUSD=X", D(2020, 1, 1), 264, D(2020, 1, 1),
                     1.1221, D(2021, 1, 4), 1.2251},
        RecordedCase{"chart_0P000071W8.TO_1d_2020_fullyear_toronto.wrapped.json", "0P000071W8.TO", D(2020, 1, 1), 252,
                     D(2020, 1, 2), 73.72, D(2020, 12, 31), 85.26},
        // Four rows of nulls are no closes: 366 days of 2020 plus 4 of 2021, less 4.
        RecordedCase{"chart_BTC-USD_1d_2020_with_null_rows.wrapped.json", "BTC-USD", D(2020, 1, 1), 366, D(2020, 1, 1),
                     7200.17, D(2021, 1, 4), 31971.91}));

// The null rows fall on 17 April and 9 October 2020. They must be left out entirely rather than
// stored as NaN.
TEST(ParseChart, NullRowsOfTheRecordedAnswerAreNoCloses) {
    const ChartSeries s = parse_recorded("chart_BTC-USD_1d_2020_with_null_rows.wrapped.json", "BTC-USD", D(2020, 1, 1));
    for (const auto& [d, v] : s.closes) {
        EXPECT_NE(d, D(2020, 4, 17));
        EXPECT_NE(d, D(2020, 10, 9));
        EXPECT_FALSE(std::isnan(v));
    }
}

struct NoDataCase {
    std::string file;
    std::string reason_part;
};
class AnswersWithoutData : public ::testing::TestWithParam<NoDataCase> {};

// No-data answers, including the service's delisted 404 body, give has_data false, no closes and a
// reason that includes the cause.
TEST_P(AnswersWithoutData, AreAnEmptySeriesNotAnError) {
    const ChartSeries s = parse_recorded(GetParam().file, "X", D(2020, 1, 1));
    EXPECT_FALSE(s.has_data);
    EXPECT_TRUE(s.closes.empty());
    EXPECT_NE(s.reason.find(GetParam().reason_part), std::string::npos) << s.reason;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, AnswersWithoutData,
                         ::testing::Values(NoDataCase{"chart_APS.AX_1d_asx_no_data_2022.wrapped.json", "no daily bars"},
                                           NoDataCase{"chart_no_data_CAPIO.ST.raw.json", "no daily bars"},
                                           NoDataCase{"chart_error_delisted_SIX_404_2024.wrapped.json",
                                                      "No data found, symbol may be delisted"},
                                           NoDataCase{"chart_error_delisted_MDLY_404_2021.wrapped.json",
                                                      "No data found, symbol may be delisted"}));

// None of these bodies can be read: one is not JSON, one lacks the chart, one has an empty result,
// one has meta without a time zone, one has a zone name that does not exist, and one is empty.
// Each must throw instead of returning an empty series.
TEST(ParseChart, UnreadableBodiesThrow) {
    for (const std::string body : {"<html><body>consent</body></html>", "{}", R"({"chart":{"result":[{}]}})",
                                   R"({"chart":{"result":[{"meta":{},"timestamp":[1],"indicators":{"quote":[{"close":[1.0]}]}}]}})",
                                   R"({"chart":{"result":[{"meta":{"exchangeTimezoneName":"Mars/Olympus"},"timestamp":[1],"indicators":{"quote":[{"close":[1.0]}]}}]}})",
                                   ""}) {
        EXPECT_THROW(parse_chart(body, "X", D(2020, 1, 1)), MarketDataError) << body;
    }
}

TEST(ParseChart, UsesTheExchangeZoneOfEachBarNotTheUtcDateOrTheRecordedOffset) {
    // ASX opens at 10:00 Sydney time, 23:00Z the day before in summer; London FX bars at
    // 00:00 local are 23:00Z the day before in summer, while the answer's gmtoffset says 0.
    struct Case {
        std::string zone;
        Day day;
        int hour;
    };
    for (const Case& c : {Case{"Australia/Sydney", D(2024, 1, 8), 10}, Case{"Europe/London", D(2024, 7, 1), 0},
                          Case{"Asia/Taipei", D(2024, 3, 4), 9}, Case{"America/Toronto", D(2024, 3, 11), 9}}) {
        // Builds the UTC instant of the given local hour in the exchange zone, so the bar's UTC
        // date can differ from its exchange day.
        const auto when = stamp(c.day, c.hour, 0, c.zone);
        // The start day equals the bar's day, so the bar is kept only if it is labelled with its
        // exchange day.
        const ChartSeries s = parse_chart(chart_answer("X", c.zone, {{when, 10.0}}).body, "X", c.day);
        ASSERT_EQ(s.closes.size(), 1u) << c.zone;
        EXPECT_EQ(s.closes[0].first, c.day) << c.zone;
    }
}

// Monday has two closes and keeps the later one, 11.0. Tuesday's later bar is null, so its earlier
// 12.0 stays and the null does not replace it.
TEST(ParseChart, SeveralBarsOfOneDayCollapseToTheLastPresentClose) {
    const std::string ny = "America/New_York";
    const Day mon = D(2024, 1, 8), tue = D(2024, 1, 9);
    const auto body = chart_answer("X", ny,
                                   {{stamp(mon, 9, 30, ny), 10.0},
                                    {stamp(mon, 16, 0, ny), 11.0},  // live bar of the same day
                                    {stamp(tue, 9, 30, ny), 12.0},
                                    {stamp(tue, 16, 0, ny), std::nullopt}})
                          .body;
    const ChartSeries s = parse_chart(body, "X", mon);
    ASSERT_EQ(s.closes.size(), 2u);
    EXPECT_EQ(s.closes[0], std::make_pair(mon, 11.0));
    EXPECT_EQ(s.closes[1], std::make_pair(tue, 12.0));
}

// A Saturday start drops Friday the 5th, which lies before it, and keeps Monday the 8th.
TEST(ParseChart, SaturdayStartHasNoFridayClose) {
    const std::string ny = "America/New_York";
    const auto body =
        daily_answer("X", ny, {{D(2024, 1, 5), 1.0}, {D(2024, 1, 8), 2.0}}).body;
    const ChartSeries s = parse_chart(body, "X", D(2024, 1, 6));
    ASSERT_EQ(s.closes.size(), 1u);
    EXPECT_EQ(s.closes[0].first, D(2024, 1, 8));
}

TEST(ParseChart, RoundsToThePriceHint) {
    struct Case {
        int hint;
        double in, out;
    };
    // Rounding to the number of decimals given by the hint: 226.2100067 becomes 226.21 at 2,
    // 1.23456 becomes 1.235 at 3, 41.5 becomes 42 at 0 (the half rounds up), and 0.16999999
    // becomes 0.17 at 4.
    for (const Case& c : {Case{2, 226.2100067138672, 226.21}, Case{3, 1.23456, 1.235}, Case{0, 41.5, 42.0},
                          Case{4, 0.16999999, 0.17}}) {
        const auto body = daily_answer("X", "UTC", {{D(2024, 1, 8), c.in}}, c.hint).body;
        EXPECT_DOUBLE_EQ(parse_chart(body, "X", D(2024, 1, 1)).closes.at(0).second, c.out) << c.hint;
    }
}

TEST(ParseChart, CloseTooLargeToRoundStaysFinite) {
    // Scaling by the price hint once overflowed to infinity, which then passed for a close.
    for (const double big : {1.7e308, -1.7e308, 1e305}) {
        const auto body = daily_answer("X", "UTC", {{D(2024, 1, 8), big}}, 4).body;
        const ChartSeries s = parse_chart(body, "X", D(2024, 1, 1));
        ASSERT_EQ(s.closes.size(), 1u) << big;
        EXPECT_EQ(s.closes[0].second, big);
    }
    EXPECT_EQ(round_to(1.7e308, 12), 1.7e308);
    // The half-way value 2.345 must round up to 2.35 at two decimals.
    EXPECT_DOUBLE_EQ(round_to(2.345, 2), 2.35);
}

TEST(ParseChart, TimeStampsOutsideTheCalendarAreUnreadableNotUndefined) {
    // A stamp beyond the 64-bit range (as a float) or near its end once went into integer
    // arithmetic that overflows; such an answer is not a chart answer we can read.
    const std::string head = R"({"chart":{"result":[{"meta":{"exchangeTimezoneName":"Australia/Sydney"},"timestamp":[)";
    const std::string tail = R"(],"indicators":{"quote":[{"close":[1.5]}]}}]}})";
    // The first group lies outside the 64-bit range, or fits in it but falls outside the calendar
    // the parser accepts. Each must throw with the out-of-range message instead of being read.
    for (const std::string stamp : {"1e30", "-1e30", "9223372036854775807", "-9223372036854775808",
                                    "18446744073709551615", "253402300800", "-62135596801"}) {
        try {
            parse_chart(head + stamp + tail, "X", D(2020, 1, 1));
            ADD_FAILURE() << stamp << " was read";
        } catch (const MarketDataError& e) {
            EXPECT_NE(std::string(e.what()).find("a time stamp is out of range"), std::string::npos) << e.what();
        }
    }
    // Stamps inside the range still read, a whole number written as a float too.
    for (const std::string stamp : {"1704672000", "1704672000.0"}) {
        const ChartSeries s = parse_chart(head + stamp + tail, "X", D(2020, 1, 1));
        ASSERT_EQ(s.closes.size(), 1u) << stamp;
        EXPECT_EQ(s.closes[0].first, D(2024, 1, 8)) << stamp;
    }
}

// A has the 8th and 10th, B has the 9th and 10th, and C has no data. The union gives three days,
// and each symbol's column holds NaN where it has no close, so C's column is all NaN.
TEST(CombineSeries, UnionOfDaysWithMissingWhereASymbolHasNoClose) {
    ChartSeries a, b, none;
    a.has_data = b.has_data = true;
    a.closes = {{D(2024, 1, 8), 1.0}, {D(2024, 1, 10), 3.0}};
    b.closes = {{D(2024, 1, 9), 20.0}, {D(2024, 1, 10), 30.0}};
    const DailyCloses t = combine_series({"A", "B", "C"}, {a, b, none});
    ASSERT_EQ(t.days, (std::vector<Day>{D(2024, 1, 8), D(2024, 1, 9), D(2024, 1, 10)}));
    ASSERT_EQ(t.symbols, (std::vector<std::string>{"A", "B", "C"}));
    // The table is indexed by symbol first, then by day.
    EXPECT_EQ(t.closes[0][0], 1.0);
    EXPECT_TRUE(std::isnan(t.closes[0][1]));
    EXPECT_EQ(t.closes[0][2], 3.0);
    EXPECT_TRUE(std::isnan(t.closes[1][0]));
    EXPECT_EQ(t.closes[1][2], 30.0);
    for (double v : t.closes[2]) EXPECT_TRUE(std::isnan(v));
}

// A client stub whose search parses a fixed body, so short_name's choice among the matches is
// tested without a network.
class SearchOnly : public MarketDataClient {
public:
    explicit SearchOnly(std::string body) : body_(std::move(body)) {}
    // Returns an empty table; only search is used in these tests.
    DailyCloses daily_closes(const std::vector<std::string>&, Day) override { return {}; }
    std::vector<SymbolMatch> search(const std::string&) override { return parse_search(body_); }

private:
    std::string body_;
};

// short_name takes the shortname of the match whose symbol equals the query and trims the spaces
// at its ends. Near matches, entries without a symbol, a match without a shortname and an empty
// list all fall back to the query itself.
TEST(ShortName, ExactSymbolMatchTrimmedOtherwiseTheSymbol) {
    struct Case {
        std::string body, query, expected;
    };
    const std::string aapl = recorded("search_AAPL.wrapped.json").body;
    const std::string apple = recorded("search_apple.raw.json").body;
    for (const Case& c : {
             Case{aapl, "AAPL", "Apple Inc."},
             Case{aapl, "AAPU", "Direxion Daily AAPL Bull 2X Sha"},
             Case{aapl, "AAP", "AAP"},  // only near matches
             Case{apple, "APC.F", "Apple Inc.                    R"},
             Case{apple, "AAPL.VI", "APPLE INC"},
             Case{R"({"quotes":[{"shortname":"No symbol"},{"symbol":"BHP.AX","shortname":"  BHP GROUP   "}]})", "BHP.AX",
                  "BHP GROUP"},
             Case{R"({"quotes":[{"symbol":"BHP.AX"}]})", "BHP.AX", "BHP.AX"},
             Case{R"({"quotes":[]})", "CBA.AX", "CBA.AX"},
         }) {
        SearchOnly client(c.body);
        EXPECT_EQ(client.short_name(c.query), c.expected) << c.query;
    }
}

// HTML, and JSON that has no quotes list, are not search answers and throw.
TEST(ParseSearch, NotASearchAnswerThrows) {
    EXPECT_THROW(parse_search("<html>"), MarketDataError);
    EXPECT_THROW(parse_search(R"({"count":0})"), MarketDataError);
}

}  // namespace
